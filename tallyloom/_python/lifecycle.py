"""The life of an engine object, as the native engine enforces it.

`__new__` makes an object without its state, `__init__` or `__setstate__` gives it one, once,
and only then may it be used. Every object travels as its state dictionary: pickles, copies
(always deep) and `from_dict` all rebuild it through its class's reader, and `==` compares
states.
"""

from __future__ import annotations

import copyreg
from typing import TYPE_CHECKING, Any, Self

from tallyloom._python.conversion import native_calls, same_kind
from tallyloom._python.locking import Guarded


def is_initialised(engine_object: Guarded) -> bool:
    # The lock is the first thing every initialisation sets.
    return "_lock" in vars(engine_object)


@native_calls
class EngineObject(Guarded):
    """Refuses a second initialisation and any use before the first; travels as its state."""

    if TYPE_CHECKING:

        def to_dict(self) -> dict[str, Any]: ...

        def clone(self) -> Self: ...

        def merge_from(self, other: Self) -> None:
            """Merges an object no other thread changes meanwhile; all or nothing."""

        @staticmethod
        def _built(state: Any) -> EngineObject:
            """A new object of the engine class, from a state that its reader accepts."""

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

    def __reduce__(self) -> tuple[Any, tuple[type[Self]], dict[str, Any]]:
        # The object is made by __new__ and given its state by __setstate__, as the native
        # engine's objects are.
        return copyreg.__newobj__, (type(self),), self.to_dict()  # type: ignore[attr-defined]

    def __setstate__(self, state: Any) -> None:
        if is_initialised(self):
            raise TypeError(f"{type(self).__name__} is already initialised")
        # Built whole first, so a refused state leaves this object as it was.
        vars(self).update(vars(self._built(state)))

    @classmethod
    def from_dict(cls, state: Any, /) -> Self:
        """Rebuild an object from what `to_dict()` returned.

        The object is of the class this is called on, made as an unpickled one is: by
        `__new__` and the engine class's `__setstate__`, without the class's `__init__`.
        """
        made = cls.__new__(cls)
        EngineObject.__setstate__(made, state)
        return made
