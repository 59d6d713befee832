"""The life of an engine object, as the native engine enforces it.

`__new__` makes an object without its state, `__init__` (or a StreamLog's `__setstate__`) gives
it one, once, and only then may it be used.
"""

from typing import Any

from tallyloom._python.locking import Guarded


def is_initialised(engine_object: Guarded) -> bool:
    # The lock is the first thing every initialisation sets.
    return "_lock" in vars(engine_object)


class EngineObject(Guarded):
    """Refuses a second initialisation, any use before the first, and pickling."""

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

    def __reduce__(self) -> str | tuple[Any, ...]:
        # Only a StreamLog has a state dictionary to travel in.
        raise TypeError(f"cannot pickle {type(self).__name__!r} object")
