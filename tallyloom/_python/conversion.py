"""Arguments and batches converted as the native binding converts them.

The converters mirror the binding library's converting pass and raise NotConvertibleError;
`argument` turns that into the TypeError of argument matching, and `cast` into the cast error
of a value read from a state dictionary.
"""

import functools
import inspect
import math
import operator
import sys
from collections.abc import Callable
from typing import Any, TypeVar

from tallyloom._core_constants import (
    BATCH_BUFFER_NOT_AN_ARRAY,
    NUMPY_BATCH_NOT_FLOAT64,
    NUMPY_BATCH_NOT_ONE_DIMENSIONAL,
)

_T = TypeVar("_T")
_C = TypeVar("_C", bound=type)

U8 = (0, 2**8 - 1)
I32 = (-(2**31), 2**31 - 1)
I64 = (-(2**63), 2**63 - 1)
U64 = (0, 2**64 - 1)
I64_MAX = I64[1]
U64_MAX = U64[1]

CAST_MESSAGE = (
    "Unable to cast Python instance of type {} to C++ type '?' "
    "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"
)


class NotConvertibleError(Exception):
    """The value has no conversion to the wanted native type."""


def has_number_protocol(value: object) -> bool:
    """Whether Python regards the value as a number (str and bytes are not)."""
    kind = type(value)
    return (
        hasattr(kind, "__index__")
        or hasattr(kind, "__int__")
        or hasattr(kind, "__float__")
        or isinstance(value, complex)
    )


def as_double(value: Any) -> float:
    if isinstance(value, float):
        # The stored value, as the native reader takes it, even from a subclass.
        return float.__float__(value)
    if not has_number_protocol(value):
        raise NotConvertibleError
    try:
        return float(value)
    except Exception:
        raise NotConvertibleError from None


def as_integer(value: Any, low: int, high: int) -> int:
    if isinstance(value, float):
        raise NotConvertibleError  # never truncated
    try:
        number = operator.index(value)
    except TypeError:
        if not has_number_protocol(value):
            raise NotConvertibleError from None
        try:
            number = int(value)
        except Exception:
            raise NotConvertibleError from None
    except Exception:
        raise NotConvertibleError from None
    if not low <= number <= high:
        raise NotConvertibleError  # never wrapped
    return number


def as_bool(value: Any) -> bool:
    """True, False, None as False, or a value whose type has a numeric truth value."""
    if value is True or value is False:
        return value
    if value is None:
        return False
    truth = getattr(type(value), "__bool__", None)
    if truth is None:
        raise NotConvertibleError
    try:
        result = truth(value)
    except Exception:
        raise NotConvertibleError from None
    if result is not True and result is not False:
        raise NotConvertibleError
    return result


def own_bytes(value: str | bytes | bytearray) -> bytes:
    """The bytes of a str (its UTF-8 form), bytes or bytearray, read from the object's own data.

    A subclass's encode() or __bytes__ is never called, as the native engine reads the data
    itself. Raises UnicodeEncodeError for a str with no UTF-8 form (a lone surrogate).
    """
    if isinstance(value, str):
        return str.encode(value, "utf-8")
    if isinstance(value, bytes):
        return bytes.__getitem__(value, slice(None))
    return bytes(bytearray.__getitem__(value, slice(None)))


def as_bytes(value: Any) -> bytes:
    if not isinstance(value, (str, bytes, bytearray)):
        raise NotConvertibleError
    try:
        return own_bytes(value)
    except UnicodeEncodeError:
        raise NotConvertibleError from None


def argument(method: str, convert: Callable[..., _T], value: Any, *bounds: int) -> _T:
    try:
        return convert(value, *bounds)
    except NotConvertibleError:
        raise TypeError(
            f"{method}(): incompatible function arguments: "
            f"{type(value).__name__} cannot be converted"
        ) from None


def cast(convert: Callable[..., _T], value: Any, *bounds: int) -> _T:
    try:
        return convert(value, *bounds)
    except NotConvertibleError:
        raise RuntimeError(CAST_MESSAGE.format(type(value))) from None


def plain_ints_within(values: list[Any], low: int, high: int) -> bool:
    """Whether a sequence holds only plain ints in range.

    That is the usual stored table, which then needs no conversion one by one.
    """
    return not values or (
        set(map(type, values)) == {int} and low <= min(values) and max(values) <= high
    )


def overloaded_item(method: str, given: Any, text: Any, number: Any) -> bytes | int:
    """Selects the string form or the unsigned integer form of an overloaded method.

    The item is `given` by position, or by the keyword of one form: `text` for the string
    form, `number` for the integer form, each refusing the other kind as the native overloads
    do. A str, bytes or bytearray by position takes the string form, anything else the integer
    form. Returns the item's bytes for the string form, an int for the integer form.
    """
    items = [item for item in (given, text, number) if item is not None]
    if len(items) != 1:
        raise TypeError(f"{method}(): incompatible function arguments")
    if text is not None or isinstance(given, (str, bytes, bytearray)):
        return argument(method, as_bytes, items[0])
    return argument(method, as_integer, items[0], *U64)


def same_kind(method: str, other: Any, kind: type[_T]) -> _T:
    """The other operand of a merge, which must be of the receiver's class."""
    if not isinstance(other, kind):
        raise TypeError(
            f"{method}(): incompatible function arguments: a {kind.__name__} is required"
        )
    return other


# --- Batches --------------------------------------------------------------------


# Asks the type, as the native check does: a buffer requested here and again for reading could
# come back different.
if sys.version_info >= (3, 12):

    def exports_buffer(values: object) -> bool:
        return hasattr(type(values), "__buffer__")

else:
    # Before 3.12 the type's slot is not seen from Python; the interpreter's own check reads it.
    import ctypes

    _check_buffer = ctypes.pythonapi.PyObject_CheckBuffer
    _check_buffer.argtypes = (ctypes.py_object,)
    _check_buffer.restype = ctypes.c_int

    def exports_buffer(values: object) -> bool:
        return bool(_check_buffer(values))


_NOT_FLOAT64 = NUMPY_BATCH_NOT_FLOAT64


def _non_real(what: str) -> ValueError:
    # Complex, dates, durations and records would convert by dropping or reinterpreting a part.
    return ValueError(f"{_NOT_FLOAT64}: {what} values are not real numbers")


def _check_one_dimensional(dimensions: int) -> None:
    if dimensions != 1:
        raise ValueError(NUMPY_BATCH_NOT_ONE_DIMENSIONAL)


def _as_array(values: object) -> Any:
    import numpy as np  # only buffer objects need it

    try:
        return np.asarray(values)
    except Exception:
        raise ValueError(BATCH_BUFFER_NOT_AN_ARRAY) from None


def _item_of_object_array(item: Any) -> float:
    try:
        return as_double(item)
    except NotConvertibleError:
        raise _non_real(type(item).__name__) from None


def _array_values(values: object) -> list[float]:
    array = _as_array(values)
    _check_one_dimensional(array.ndim)
    if array.dtype.kind in "cmMV":
        raise _non_real(repr(array.dtype))
    # Masked values are missing values: left out, as non-finite ones are. Without numpy.ma
    # loaded no masked array exists.
    masked = sys.modules.get("numpy.ma")
    if masked is not None and isinstance(values, masked.MaskedArray):
        array = _as_array(values.compressed())
    if array.dtype.kind == "O":
        return [_item_of_object_array(item) for item in array]
    try:
        floats = array.astype("float64", order="C", copy=False)
    except Exception:
        raise ValueError(_NOT_FLOAT64) from None
    # The dimensions of the very array that is read: a masked array subclass could reshape.
    _check_one_dimensional(floats.ndim)
    floats_list: list[float] = floats.tolist()
    return floats_list


def batch_values(values: Any) -> list[float]:
    """Every value of a batch as a float, converted before anything is inserted."""
    if exports_buffer(values):
        return _array_values(values)
    return [cast(as_double, item) for item in values]


def finite_count(values: list[float]) -> int:
    return sum(1 for value in values if math.isfinite(value))


def _out_of_range(method: str, what: str, bounds: str, value: object) -> ValueError:
    return ValueError(f"{method}(): {what} must be in {bounds}, not {value}")


def _is_integer(value: object) -> bool:
    return hasattr(type(value), "__index__")


def batch_keys(
    method: str, batch: Any, text: Callable[[bytes], int], number: Callable[[int], int]
) -> tuple[list[int], bool]:
    """The items of a batch of keys or ids, every one read before anything is added.

    Returns the ints of an integer array as they are (and True), or every item through `text`
    (str as UTF-8, bytes, bytearray) or `number` (ints in [0, 2**64)) (and False).
    """
    if isinstance(batch, (str, bytes, bytearray)):
        raise TypeError(
            f"{method}() takes a sequence or an array of items, not {type(batch).__name__}"
        )
    if exports_buffer(batch):
        array = _as_array(batch)
        _check_one_dimensional(array.ndim)
        kind = array.dtype.kind
        if kind in "iu":
            given: list[int] = array.astype("uint64" if kind == "u" else "int64").tolist()
            negative = next((value for value in given if value < 0), None)
            if negative is not None:
                raise _out_of_range(method, "int items", "[0, 2**64)", negative)
            return given, True
        if kind not in "USO":
            raise TypeError(
                f"{method}(): NumPy input must hold integers or text, not {array.dtype!r}"
            )
        batch = array
    keys = []
    for item in batch:
        if isinstance(item, (str, bytes, bytearray)):
            keys.append(text(own_bytes(item)))
        elif _is_integer(item):
            value = operator.index(item)
            if not U64[0] <= value <= U64[1]:
                raise _out_of_range(method, "int items", "[0, 2**64)", item)
            keys.append(number(value))
        else:
            raise TypeError(
                f"{method}(): items must be str, bytes or int, not {type(item).__name__}"
            )
    return keys, False


def batch_counts(method: str, counts: Any, n: int) -> list[int] | None:
    """The counts that go with n keys: None for 1 each, else exactly n ints within int64."""
    if counts is None:
        return None
    values: list[int] = []
    if not isinstance(counts, (bytes, bytearray)) and exports_buffer(counts):
        array = _as_array(counts)
        _check_one_dimensional(array.ndim)
        kind = array.dtype.kind
        if kind not in "iuO":
            raise TypeError(f"{method}(): NumPy counts must hold integers, not {array.dtype!r}")
        if kind == "i":
            values = array.astype("int64").tolist()
        counts = array
    if not values:
        for item in counts:
            if not _is_integer(item):
                raise TypeError(f"{method}(): counts must be ints, not {type(item).__name__}")
            value = operator.index(item)
            if not I64[0] <= value <= I64[1]:
                raise _out_of_range(method, "counts", "[-2**63, 2**63)", item)
            values.append(value)
    if len(values) != n:
        raise ValueError(f"{method}(): {len(values)} counts for {n} keys")
    return values


# --- Calls ------------------------------------------------------------------------


if sys.version_info >= (3, 14):
    from annotationlib import Format

    def _signature(function: Callable[..., Any]) -> inspect.Signature:
        # Annotations are evaluated lazily, and may name what only type checkers import.
        return inspect.signature(function, annotation_format=Format.FORWARDREF)

else:
    _signature = inspect.signature


def _refusing_unbound_calls(function: Callable[..., Any], name: str) -> Callable[..., Any]:
    @functools.wraps(function)
    def call(*args: Any, **kwargs: Any) -> Any:
        try:
            return function(*args, **kwargs)
        except TypeError:
            # Only on failure: were the arguments the problem, or the body?
            try:
                signature = _signature(function)
                signature.bind(*args, **kwargs)
            except TypeError:
                raise TypeError(f"{name}(): incompatible function arguments") from None
            raise

    return call


def native_calls(cls: _C) -> _C:
    """Arguments that match no parameter are refused as the binding refuses them."""
    for name, member in list(vars(cls).items()):
        if name.startswith("_") and name != "__init__":
            continue
        if isinstance(member, classmethod):
            wrapped = _refusing_unbound_calls(member.__func__, name)
            setattr(cls, name, classmethod(wrapped))
        elif inspect.isfunction(member):
            setattr(cls, name, _refusing_unbound_calls(member, name))
    return cls
