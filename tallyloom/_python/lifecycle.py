"""The life of an engine object, as the native engine enforces it.

`__new__` makes an object without its state, `__init__` or `__setstate__` gives it one, once,
and only then may it be used. Every object travels as its state: pickles and copies (always
deep) carry its bytes and `from_bytes` reads them, `from_dict` reads its state dictionary, each
through its class's reader, and `==` compares states. `__setstate__` takes either, so pickles
that carried the dictionary still load.
"""

from __future__ import annotations

import copyreg
from typing import TYPE_CHECKING, Any, Self

from tallyloom._python.conversion import exports_buffer, native_calls, same_kind
from tallyloom._python.locking import Guarded


def is_initialised(engine_object: Guarded) -> bool:
    # The lock is the first thing every initialisation sets.
    return "_lock" in vars(engine_object)


@native_calls
class EngineObject(Guarded):
    """Refuses a second initialisation and any use before the first; travels as its state."""

    if TYPE_CHECKING:

        def to_dict(self) -> dict[str, Any]: ...

        def to_bytes(self) -> bytes: ...

        def clone(self) -> Self: ...

        def merge_from(self, other: Self) -> None:
            """Merges an object no other thread changes meanwhile; all or nothing."""

        @staticmethod
        def _built(state: Any) -> EngineObject:
            """A new object of the engine class, from a state that its reader accepts."""

        @staticmethod
        def _built_from_bytes(data: Any) -> EngineObject:
            """A new object of the engine class, from bytes that its reader accepts."""

    def __init__(self) -> None:
        if is_initialised(self):
            raise TypeError(f"{type(self).__name__} is already initialised")
        super().__init__()

    def __getattr__(self, name: str) -> Any:
        # Reached only for an attribute the object lacks: its private state, before __init__.
        # Any other name is missing as on every object, as the native engine has it.
        if name.startswith("_") and not name.startswith("__") and not is_initialised(self):
            raise TypeError(f"{type(self).__name__} is not initialised")
        raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")

    def _engine_class(self) -> type[EngineObject]:
        """The engine class this object is of, itself or through a subclass."""
        return next(kind for kind in type(self).__mro__ if "_built" in vars(kind))

    def merge(self, other: Any) -> None:
        # The other object is read through a snapshot taken under its own lock, so two
        # threads merging a pair both ways never wait on each other.
        snapshot = same_kind("merge", other, self._engine_class()).clone()
        with self._lock:
            self.merge_from(snapshot)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, self._engine_class()):
            return NotImplemented
        return self.to_dict() == other.to_dict()

    __hash__ = None  # type: ignore[assignment]

    def __reduce__(self) -> tuple[Any, tuple[type[Self]], bytes]:
        # The object is made by __new__ and given its state by __setstate__, as the native
        # engine's objects are.
        return copyreg.__newobj__, (type(self),), self.to_bytes()  # type: ignore[attr-defined]

    def __setstate__(self, state: Any) -> None:
        from_bytes = not isinstance(state, dict) and exports_buffer(state)
        self._take_state(state, from_bytes)

    def _take_state(self, state: Any, from_bytes: bool) -> None:
        if is_initialised(self):
            raise TypeError(f"{type(self).__name__} is already initialised")
        engine = self._engine_class()
        # Built whole first, so a refused state leaves this object as it was.
        built = engine._built_from_bytes(state) if from_bytes else engine._built(state)
        vars(self).update(vars(built))

    @classmethod
    def from_dict(cls, state: Any, /) -> Self:
        """Rebuild an object from what `to_dict()` returned.

        The object is of the class this is called on, made as an unpickled one is: by
        `__new__` and the engine class's `__setstate__`, without the class's `__init__`.
        """
        made = cls.__new__(cls)
        EngineObject._take_state(made, state, from_bytes=False)
        return made

    @classmethod
    def from_bytes(cls, data: Any, /) -> Self:
        """Rebuild an object from what `to_bytes()` returned, as `from_dict` does."""
        made = cls.__new__(cls)
        EngineObject._take_state(made, data, from_bytes=True)
        return made
