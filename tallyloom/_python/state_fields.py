"""State dictionaries: reading their fields, and copies and pickles that go through them.

Every refusal of a field is a ValueError naming the field, raised before anything is built
from it. Values are read as the native reader reads them, through the built-in types' own
methods, so a subclass that overrides them reads the same on both engines.
"""

import copyreg
from typing import TYPE_CHECKING, Any, Self

from tallyloom._python.lifecycle import EngineObject, is_initialised

_MISSING = object()


def field(state: dict[Any, Any], owner: str, name: str) -> Any:
    """The entry, or "<owner> state: missing '<name>'"."""
    value = dict.get(state, name, _MISSING)
    if value is _MISSING:
        raise ValueError(f"{owner} state: missing '{name}'")
    return value


def integer_field(value: Any, low: int, high: int, message: str) -> int:
    """An int, never a bool, within [low, high]; anything else is refused with `message`."""
    if not isinstance(value, int) or isinstance(value, bool):
        raise ValueError(message)
    number = int.__index__(value)
    if not low <= number <= high:
        raise ValueError(message)
    return number


def number_field(value: Any, message: str) -> float:
    """A float, or an int converted as float() converts it; anything else is refused."""
    if isinstance(value, float):
        return float.__float__(value)
    if not isinstance(value, int) or isinstance(value, bool):
        raise ValueError(message)
    return float(int.__index__(value))


def list_field(value: Any, most: int, type_message: str, length_message: str) -> list[Any]:
    """A list of at most `most` items, checked before any item is read."""
    if not isinstance(value, list):
        raise ValueError(type_message)
    if list.__len__(value) > most:
        raise ValueError(length_message)
    return list(list.__iter__(value))


class ThroughState(EngineObject):
    """Equality, copies and pickles through the state, as for the native classes.

    == compares states, and copies and pickles carry the state dictionary: an object made by
    __new__ gets it from __setstate__, once. The class provides to_dict() and _built(state),
    which builds an object of that class from a state.
    """

    if TYPE_CHECKING:

        def to_dict(self) -> dict[str, Any]: ...
        @staticmethod
        def _built(state: Any) -> ThroughState: ...

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, type(self)):
            return NotImplemented
        return self.to_dict() == other.to_dict()

    __hash__ = None  # type: ignore[assignment]

    def __reduce__(self) -> tuple[Any, tuple[type[Self]], dict[str, Any]]:
        return copyreg.__newobj__, (type(self),), self.to_dict()  # type: ignore[attr-defined]

    def __setstate__(self, state: Any) -> None:
        if is_initialised(self):
            raise TypeError(f"{type(self).__name__} is already initialised")
        # Built whole first, so a refused state leaves this object as it was.
        vars(self).update(vars(self._built(state)))

    @classmethod
    def from_dict(cls, state: Any, /) -> Self:
        """Rebuild an object of this class from to_dict()'s dictionary.

        Every field is checked first; a refused state (ValueError) builds nothing. The object is
        made as an unpickled one is, without the class's __init__.
        """
        made = cls.__new__(cls)
        ThroughState.__setstate__(made, state)
        return made
