"""State dictionaries of TopK and Timeline: reading their fields.

Every refusal of a field is a ValueError naming the field, raised before anything is built
from it. Values are read as the native reader reads them, through the built-in types' own
methods, so a subclass that overrides them reads the same on both engines.
"""

from typing import Any

from tallyloom._core_constants import STATE_FIELD_MISSING

_MISSING = object()


def field(state: dict[Any, Any], owner: str, name: str) -> Any:
    """The entry, or the refusal STATE_FIELD_MISSING names it in."""
    value = dict.get(state, name, _MISSING)
    if value is _MISSING:
        raise ValueError(STATE_FIELD_MISSING.format(owner=owner, name=name))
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


def bool_field(value: Any, message: str) -> bool:
    """True or False; anything else is refused with `message`."""
    if value is not True and value is not False:
        raise ValueError(message)
    return value


def list_field(value: Any, most: int, type_message: str, length_message: str) -> list[Any]:
    """A list of at most `most` items, checked before any item is read."""
    if not isinstance(value, list):
        raise ValueError(type_message)
    if list.__len__(value) > most:
        raise ValueError(length_message)
    return list(list.__iter__(value))
