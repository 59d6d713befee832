"""State dictionaries: their writers, and the readers that validate every state.

A StreamLog's state holds one section per sketch; a single sketch's state is its section with
a "version" entry, so a section of a StreamLog state is read as the sketch's state too.

The readers follow the native readers' order of reads and checks, so the first fault of a
state decides the error; they also read "alpha", "precision", "width" and "depth" a second time
where the native readers do.

Deterministic states. A state whose "deterministic" entry is true was declared by its producer
to need a bit-for-bit replay by this Python engine; the native engine cannot make that promise
and refuses such states. Here `from_dict` validates such a state like any other and accepts it;
the engine it builds remembers the flag (`reset` keeps it), writes it back in `to_dict()`, and a
successful merge of a deterministic engine into another marks the target. An engine built by
the constructor is never deterministic.
"""

from __future__ import annotations

import itertools
from typing import TYPE_CHECKING, Any, TypeVar

from tallyloom._core_constants import (
    COUNT_MIN_SKETCH_COLUMN_COUNT_MISMATCH,
    COUNT_MIN_SKETCH_DIMENSIONS_TOO_LARGE,
    COUNT_MIN_SKETCH_ROW_COUNT_MISMATCH,
    DD_SKETCH_BUCKET_KEY_INVALID,
    DD_SKETCH_BUCKET_KEY_NOT_CANONICAL,
    DD_SKETCH_BUCKET_KEY_TYPE,
    DD_SKETCH_STORE_SIZE_INVALID,
    FROM_DICT_NOT_A_DICT,
    HYPER_LOG_LOG_REGISTER_COUNT_MISMATCH,
    HYPER_LOG_LOG_REGISTER_VALUE_OUT_RANGE,
    MAX_RESTORED_CELLS,
    STATE_SECTION_TOO_MANY_ENTRIES,
    STREAM_LOG_TOTALS_DISAGREE,
)
from tallyloom._python.bounded_store import DEFAULT_BIN_LIMIT
from tallyloom._python.conversion import (
    I32,
    I64,
    U8,
    U64,
    U64_MAX,
    as_bool,
    as_bytes,
    as_double,
    as_integer,
    cast,
    plain_ints_within,
)
from tallyloom._python.store_state import EMPTY_STORE, DDSketchState, StoreState

if TYPE_CHECKING:
    from tallyloom._python.count_min_sketch import CountMinSketch
    from tallyloom._python.ddsketch import DDSketch
    from tallyloom._python.hyperloglog import HyperLogLog
    from tallyloom._python.stream_log import StreamLog

_L = TypeVar("_L", bound="StreamLog")
_D = TypeVar("_D", bound="DDSketch")
_H = TypeVar("_H", bound="HyperLogLog")
_C = TypeVar("_C", bound="CountMinSketch")

_STATE_VERSION = 1


# --- Writing ----------------------------------------------------------------------


def _bins_dict(store: StoreState) -> dict[str, int]:
    if not store.counts or min(store.counts) > 0:  # a sketch's own bins, all of them written
        return dict(zip(map(str, store.indexes), store.counts))
    return {str(index): count for index, count in zip(store.indexes, store.counts) if count > 0}


def latency_section(latency: DDSketchState, bin_limit: int) -> dict[str, Any]:
    """One DDSketch as a state's "latency" section; other states that hold sketches use it too."""
    has_latencies = latency.count != 0
    section: dict[str, Any] = {
        "alpha": latency.alpha,
        "zero_count": latency.zero_count,
        "count": latency.count,
        "min": latency.min if has_latencies else None,
        "max": latency.max if has_latencies else None,
        "positive": _bins_dict(latency.positive),
        "negative": _bins_dict(latency.negative),
    }
    # Only a limit the user chose is written, so states of default logs stay as they always were.
    if bin_limit != DEFAULT_BIN_LIMIT:
        section["bin_limit"] = bin_limit
    return section


def _uniques_section(uniques: HyperLogLog) -> dict[str, Any]:
    precision, registers = uniques.export_state()
    return {"precision": precision, "registers": registers}


def _events_section(events: CountMinSketch) -> dict[str, Any]:
    width, depth, total, cells = events.export_state()
    return {
        "width": width,
        "depth": depth,
        "total": total,
        "table": [cells[start : start + width] for start in range(0, len(cells), width)],
    }


def stream_log_to_dict(log: StreamLog) -> dict[str, Any]:
    return {
        "version": _STATE_VERSION,
        "total": log._total_events,
        "deterministic": log._deterministic,
        "latency": latency_section(log._latency.export_state(), log._latency.bin_limit),
        "uniques": _uniques_section(log._uniques),
        "events": _events_section(log._events),
    }


# A sketch's own state is its section of a StreamLog state, with the version in front.


def ddsketch_to_dict(sketch: DDSketch) -> dict[str, Any]:
    return {
        "version": _STATE_VERSION,
        **latency_section(sketch.export_state(), sketch.bin_limit),
    }


def hyperloglog_to_dict(sketch: HyperLogLog) -> dict[str, Any]:
    return {"version": _STATE_VERSION, **_uniques_section(sketch)}


def count_min_sketch_to_dict(sketch: CountMinSketch) -> dict[str, Any]:
    return {"version": _STATE_VERSION, **_events_section(sketch)}


# --- Reading ----------------------------------------------------------------------


# More pairs than any section or store can hold, so reading stops well before memory runs out.
_MAX_SECTION_PAIRS = 1 << 17


def _as_section(value: Any) -> dict[Any, Any]:
    """A section as dict() would take it, without materialising a huge one first.

    dict() turns each item into a whole sequence before it checks for a pair, and reads every
    item before anything else is checked; here both are bounded, with dict()'s own errors.
    """
    if isinstance(value, dict):
        return value
    if hasattr(value, "keys"):
        return dict(value)
    section = {}
    for position, item in enumerate(iter(value)):
        if position == _MAX_SECTION_PAIRS:
            raise ValueError(STATE_SECTION_TOO_MANY_ENTRIES)
        try:
            pair = list(itertools.islice(iter(item), 3))
        except TypeError:
            raise TypeError(
                f"cannot convert dictionary update sequence element #{position} to a sequence"
            ) from None
        if len(pair) != 2:
            length = len(pair) if len(pair) < 3 else len(item) if hasattr(item, "__len__") else 3
            raise ValueError(
                f"dictionary update sequence element #{position} has length {length}; 2 is required"
            )
        section[pair[0]] = pair[1]
    return section


def _sized_sequence(value: Any, expected: int, mismatch: str) -> list[Any]:
    """A sequence of exactly `expected` items (a list, or any iterable), else `mismatch`.

    At most one item past `expected` is read, so a huge or endless sequence is refused unread.
    """
    items = value if isinstance(value, list) else list(itertools.islice(value, expected + 1))
    if len(items) != expected:
        raise ValueError(mismatch)
    return items


def _read(section: dict[Any, Any], key: str, convert: Any, *bounds: int) -> Any:
    return cast(convert, section[key], *bounds)


def parse_bucket_key(key: Any) -> int:
    """The bin index named by a bins-dictionary key: an int, or its canonical decimal text."""
    if isinstance(key, int):
        return cast(as_integer, key, *I32)
    if not isinstance(key, str):
        raise ValueError(DD_SKETCH_BUCKET_KEY_TYPE)
    text = cast(as_bytes, key)
    index, end = _parse_index_prefix(text)
    if index is None:
        raise ValueError(DD_SKETCH_BUCKET_KEY_INVALID)
    if end != len(text) or str(index).encode() != text:
        raise ValueError(DD_SKETCH_BUCKET_KEY_NOT_CANONICAL)
    return index


def _parse_index_prefix(text: bytes) -> tuple[int | None, int]:
    """Parses bytes as the C library's base-10 conversion does: blanks, a sign, digits.

    Returns the signed 32-bit number, or None when no digit was read or the
    number is out of range, and the position where parsing stopped.
    """
    position = 0
    while position < len(text) and text[position] in b" \t\n\v\f\r":
        position += 1
    negative = text[position : position + 1] == b"-"
    if text[position : position + 1] in (b"+", b"-"):
        position += 1
    first_digit = position
    while position < len(text) and text[position] in b"0123456789":
        position += 1
    digits = text[first_digit:position]
    significant = digits.lstrip(b"0")
    # Eleven significant digits are out of range already, and int() limits long texts.
    if not digits or len(significant) > 10:
        return None, position
    number = -int(digits) if negative else int(digits)
    return (number if I32[0] <= number <= I32[1] else None), position


def _dict_argument(state: Any) -> dict[Any, Any]:
    if not isinstance(state, dict):
        raise TypeError(FROM_DICT_NOT_A_DICT)
    return state


def _bounded_dimensions(events: dict[Any, Any]) -> tuple[int, int]:
    """The table's width and depth, bounded before anything is allocated."""
    width = _read(events, "width", as_integer, *U64)
    depth = _read(events, "depth", as_integer, *U64)
    check_restored_cells(width, depth)
    return width, depth


def check_restored_cells(width: int, depth: int) -> None:
    if depth == 0 or width == 0 or width > MAX_RESTORED_CELLS // depth:
        raise ValueError(COUNT_MIN_SKETCH_DIMENSIONS_TOO_LARGE)


def _bin_limit(latency: dict[Any, Any]) -> int:
    limit: int = DEFAULT_BIN_LIMIT
    if "bin_limit" in latency:
        limit = _read(latency, "bin_limit", as_integer, *U64)
    return limit


def stream_log_from_dict(cls: type[_L], state: Any) -> _L:
    deterministic = _read(_dict_argument(state), "deterministic", as_bool)
    latency = _as_section(state["latency"])
    uniques = _as_section(state["uniques"])
    events = _as_section(state["events"])

    width, depth = _bounded_dimensions(events)
    precision = _read(uniques, "precision", as_integer, *U8)
    alpha = _read(latency, "alpha", as_double)
    bin_limit = _bin_limit(latency)
    log = cls(alpha, precision, width, depth, bin_limit=bin_limit)

    log._latency.restore_state(_read_latency_state(latency, bin_limit))
    log._uniques.restore_state(*_read_uniques_state(uniques))
    log._events.restore_state(*_read_events_state(events, width, depth))

    restore_stream_totals(log, _read(state, "total", as_integer, *U64), deterministic)
    return log


def restore_stream_totals(log: StreamLog, total: int, deterministic: bool) -> None:
    """Sets the total once the sketches are restored, which it must be the sum of."""
    expected = log._latency.count() + log._events.total_count()
    # A negative event total was refused with the table.
    if expected > U64_MAX or total != expected:
        raise ValueError(STREAM_LOG_TOTALS_DISAGREE)
    log._total_events = total
    log._deterministic = deterministic


# A sketch's own state is read as its section of a StreamLog state is, in the same order.


def ddsketch_from_dict(cls: type[_D], state: Any) -> _D:
    alpha = _read(_dict_argument(state), "alpha", as_double)
    bin_limit = _bin_limit(state)
    sketch = cls(alpha, bin_limit=bin_limit)
    sketch.restore_state(_read_latency_state(state, bin_limit))
    return sketch


def hyperloglog_from_dict(cls: type[_H], state: Any) -> _H:
    sketch = cls(_read(_dict_argument(state), "precision", as_integer, *U8))
    sketch.restore_state(*_read_uniques_state(state))
    return sketch


def count_min_sketch_from_dict(cls: type[_C], state: Any) -> _C:
    width, depth = _bounded_dimensions(_dict_argument(state))
    sketch = cls(width, depth)
    sketch.restore_state(*_read_events_state(state, width, depth))
    return sketch


def _read_latency_state(latency: dict[Any, Any], bin_limit: int) -> DDSketchState:
    alpha = _read(latency, "alpha", as_double)
    zero_count = _read(latency, "zero_count", as_integer, *I64)
    count = _read(latency, "count", as_integer, *U64)
    minimum = maximum = 0.0
    if count != 0:
        minimum = _read(latency, "min", as_double)
        maximum = _read(latency, "max", as_double)
    positive = _read_store_state(latency["positive"], bin_limit)
    negative = _read_store_state(latency["negative"], bin_limit)
    return DDSketchState(alpha, zero_count, count, minimum, maximum, positive, negative)


def _read_store_state(bins: Any, bin_limit: int) -> StoreState:
    section = _as_section(bins)
    # Refused before its bins are converted one by one. A dict subclass is read through its
    # own data, as the native engine reads it, never through an override of len() or items().
    check_store_size(dict.__len__(section), bin_limit)
    pairs = _canonical_bins(section)
    if pairs is None:
        pairs = []
        for key, value in dict.items(section):
            count = cast(as_integer, value, *I64)
            pairs.append((parse_bucket_key(key), count))
    if not pairs:
        return EMPTY_STORE
    # By index, then count: equal indexes end up side by side, where the restore
    # refuses them, in an order that does not depend on the dictionary's.
    pairs.sort()
    indexes = [index for index, _ in pairs]
    counts = [count for _, count in pairs]
    return StoreState(indexes, counts, indexes[0], indexes[-1], False)


def check_store_size(size: int, bin_limit: int) -> None:
    if size > bin_limit:
        raise ValueError(DD_SKETCH_STORE_SIZE_INVALID)


def _canonical_bins(section: dict[Any, Any]) -> list[tuple[int, int]] | None:
    """The bins of the usual stored store, read at once: canonical str keys, plain int counts.

    None for any other store, which is then read a bin at a time, for the error of its first
    fault.
    """
    keys = list(dict.keys(section))
    counts = list(dict.values(section))
    if not plain_ints_within(counts, *I64) or not set(map(type, keys)) <= {str}:
        return None
    try:
        indexes = list(map(int, keys))
    except ValueError:
        return None
    if list(map(str, indexes)) != keys or not plain_ints_within(indexes, *I32):
        return None
    return list(zip(indexes, counts))


def _read_uniques_state(uniques: dict[Any, Any]) -> tuple[int, list[int]]:
    """Checks the register count before any register is converted."""
    precision = _read(uniques, "precision", as_integer, *U8)
    registers = _sized_sequence(
        uniques["registers"], 2**precision, HYPER_LOG_LOG_REGISTER_COUNT_MISMATCH
    )
    largest = 65 - precision
    if plain_ints_within(registers, 0, largest):
        return precision, list(registers)
    values = []
    for register in registers:
        value = cast(as_integer, register, *I32)
        check_register(value, largest)
        values.append(value)
    return precision, values


def check_register(value: int, largest: int) -> None:
    if not 0 <= value <= largest:
        raise ValueError(HYPER_LOG_LOG_REGISTER_VALUE_OUT_RANGE)


def _read_events_state(
    events: dict[Any, Any], width: int, depth: int
) -> tuple[int, int, int, list[int]]:
    """Checks the row count, and each row's length before that row's counters are converted."""
    restored_width = _read(events, "width", as_integer, *U64)
    restored_depth = _read(events, "depth", as_integer, *U64)
    total = _read(events, "total", as_integer, *I64)
    table = _sized_sequence(events["table"], depth, COUNT_MIN_SKETCH_ROW_COUNT_MISMATCH)
    cells: list[int] = []
    for row in table:
        row_values = _sized_sequence(row, width, COUNT_MIN_SKETCH_COLUMN_COUNT_MISMATCH)
        if plain_ints_within(row_values, *I64):
            cells.extend(row_values)
        else:
            cells.extend(cast(as_integer, counter, *I64) for counter in row_values)
    return restored_width, restored_depth, total, cells
