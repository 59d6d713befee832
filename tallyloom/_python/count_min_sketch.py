"""Frequency estimator over a depth x width table of counters, row-major."""

from __future__ import annotations

import math
import sys
from collections.abc import Callable
from typing import Any

from tallyloom._core_constants import (
    COUNT_MIN_SKETCH_DIMENSIONS_NOT_POSITIVE,
    COUNT_MIN_SKETCH_MERGE_DIMENSIONS_MISMATCH,
    COUNT_MIN_SKETCH_MERGE_TOTAL_OVERFLOW,
    COUNT_MIN_SKETCH_SIZE_OVERFLOW,
    COUNT_MIN_SKETCH_TOTAL_OVERFLOW,
    EVENT_COUNT_NOT_POSITIVE,
    RESTORE_CMS_ROW_SUMS_DIFFER_TOTAL,
    RESTORE_COUNT_MIN_SKETCH_DIFFERENT_DIMENSIONS,
    RESTORE_NEGATIVE_COUNTS_CMS_TABLE,
    RESTORE_NEGATIVE_TOTAL_COUNT,
    RESTORE_OVERFLOWING_CMS_ROW,
    RESTORE_TABLE_SIZE_MISMATCH,
)
from tallyloom._python.conversion import (
    I64,
    I64_MAX,
    U64,
    U64_MAX,
    argument,
    as_bytes,
    as_double,
    as_integer,
    batch_counts,
    batch_keys,
    native_calls,
    overloaded_item,
)
from tallyloom._python.error_bounds import checked_confidence
from tallyloom._python.hash import fmix64, fnv1a64, row_seeds
from tallyloom._python.lifecycle import EngineObject
from tallyloom._python.locking import Guarded, synchronized
from tallyloom._python.state_bytes import count_min_sketch_from_bytes, count_min_sketch_to_bytes
from tallyloom._python.state_dict import count_min_sketch_from_dict, count_min_sketch_to_dict


def key_of_int(value: int) -> int:
    """An int event key is its own key."""
    return value


def event_batch(method: str, keys: Any, counts: Any) -> tuple[list[int], list[int] | None]:
    """The keys of a batch of events and their counts (None for 1 each), all read at once."""
    values, _ = batch_keys(method, keys, fnv1a64, key_of_int)
    return values, batch_counts(method, counts, len(values))


def no_check(_total: int, _count: int) -> None:
    """No limit of an owner's own on the counts."""


def check_dimensions(width: int, depth: int) -> None:
    if width == 0 or depth == 0:
        raise ValueError(COUNT_MIN_SKETCH_DIMENSIONS_NOT_POSITIVE)
    if width > U64_MAX // depth:
        raise ValueError(COUNT_MIN_SKETCH_SIZE_OVERFLOW)


@native_calls
class CountMinSketch(EngineObject):
    """Probabilistic frequency estimator. Never underestimates."""

    def __init__(self, width: Any = 2048, depth: Any = 5) -> None:
        super().__init__()
        width = argument("__init__", as_integer, width, *U64)
        depth = argument("__init__", as_integer, depth, *U64)
        check_dimensions(width, depth)
        if width * depth > sys.maxsize:
            raise MemoryError  # no Python list can be that long
        self._width: int = width
        self._depth: int = depth
        self._total_count = 0
        self._table = [0] * (width * depth)
        self._seeds = row_seeds(depth)

    # --- What callers of either engine see --------------------------------------

    def add_string(self, item: Any, count: Any = 1) -> None:
        key = fnv1a64(argument("add_string", as_bytes, item))
        self.add_key(key, argument("add_string", as_integer, count, *I64))

    def add_int(self, key: Any, count: Any = 1) -> None:
        key = argument("add_int", as_integer, key, *U64)
        self.add_key(key, argument("add_int", as_integer, count, *I64))

    @synchronized
    def add_batch(self, keys: Any, counts: Any = None) -> None:
        """Add many keys at once, each with its count: as add_string or add_int does.

        The keys and counts are those StreamLog.add_events takes; all or nothing likewise.
        """
        values, given = event_batch("add_batch", keys, counts)
        self.add_checked(values, given, self.checked_total(given, len(values), no_check))

    def estimate_string(self, item: Any) -> int:
        return self.estimate_key(fnv1a64(argument("estimate_string", as_bytes, item)))

    def estimate_int(self, key: Any) -> int:
        return self.estimate_key(argument("estimate_int", as_integer, key, *U64))

    @synchronized
    def total_count(self) -> int:
        return self._total_count

    def width(self) -> int:
        return self._width

    def depth(self) -> int:
        return self._depth

    def memory_bytes(self) -> int:
        return 8 * (self._width * self._depth + self._depth) + 72

    @synchronized
    def reset(self) -> None:
        self._table = [0] * len(self._table)
        self._total_count = 0

    @synchronized
    def to_dict(self) -> dict[str, Any]:
        """The state as plain data: the "events" section of a StreamLog state and a version."""
        return count_min_sketch_to_dict(self)

    @synchronized
    def error_bound(self, confidence: Any = 0.95) -> float:
        """How far an estimate may exceed the true count, with the given probability.

        A row's excess has mean at most total / width, so by Markov's inequality it exceeds k
        times that with probability at most 1/k, and all `depth` independent rows do with at most
        k^-depth: k = (1 - confidence)^(-1/depth). At confidence 1 - e^-depth this is the classic
        ε·total with ε = e / width.
        """
        confidence = checked_confidence(argument("error_bound", as_double, confidence))
        return (
            float(self._total_count)
            / float(self._width)
            * math.pow(1.0 - confidence, -1.0 / float(self._depth))
        )

    def count_bounds(
        self, given: Any = None, /, confidence: Any = 0.95, *, item: Any = None, key: Any = None
    ) -> tuple[int, int]:
        """The counts an item or key may truly have, with the given probability.

        The estimate never undercounts, and exceeds the count by at most error_bound().
        """
        found = overloaded_item("count_bounds", given, item, key)
        confidence = argument("count_bounds", as_double, confidence)
        return self.key_bounds(fnv1a64(found) if isinstance(found, bytes) else found, confidence)

    @synchronized
    def __repr__(self) -> str:
        return (
            f"CountMinSketch(width={self._width}, depth={self._depth}, total={self._total_count})"
        )

    @staticmethod
    def _built(state: Any) -> CountMinSketch:
        return count_min_sketch_from_dict(CountMinSketch, state)

    @synchronized
    def to_bytes(self) -> bytes:
        """The state as compact bytes, for from_bytes(), files and pickles."""
        return count_min_sketch_to_bytes(self)

    @staticmethod
    def _built_from_bytes(data: Any) -> CountMinSketch:
        return count_min_sketch_from_bytes(CountMinSketch, data)

    # --- The engine, for StreamLog and the state reader --------------------------

    @synchronized
    def clone(self) -> CountMinSketch:
        twin = CountMinSketch.__new__(CountMinSketch)
        Guarded.__init__(twin)
        twin._width, twin._depth, twin._seeds = self._width, self._depth, self._seeds
        twin._total_count = self._total_count
        twin._table = list(self._table)
        return twin

    def _cells_of(self, key: int) -> list[int]:
        return [
            row * self._width + fmix64(key ^ seed) % self._width
            for row, seed in enumerate(self._seeds)
        ]

    @synchronized
    def add_key(self, key: int, count: int) -> None:
        if count <= 0:
            raise ValueError(EVENT_COUNT_NOT_POSITIVE)
        # No cell exceeds the total, so a total that stays in range keeps every cell in range.
        if I64_MAX - self._total_count < count:
            raise OverflowError(COUNT_MIN_SKETCH_TOTAL_OVERFLOW)
        for cell in self._cells_of(key):
            self._table[cell] += count
        self._total_count += count

    @synchronized
    def checked_total(
        self, counts: list[int] | None, n: int, check: Callable[[int, int], None]
    ) -> int:
        """The sum of n counts (1 each without counts), refused as add_key refuses each.

        `check(sum so far, count)` runs after a count is found positive, for an owner's own limit.
        """
        total = 0
        for i in range(n):
            count = 1 if counts is None else counts[i]
            if count <= 0:
                raise ValueError(EVENT_COUNT_NOT_POSITIVE)
            check(total, count)
            if I64_MAX - self._total_count - total < count:
                raise OverflowError(COUNT_MIN_SKETCH_TOTAL_OVERFLOW)
            total += count
        return total

    @synchronized
    def add_checked(self, keys: list[int], counts: list[int] | None, total: int) -> None:
        """Adds keys whose counts checked_total summed to `total`."""
        for i, key in enumerate(keys):
            count = 1 if counts is None else counts[i]
            for cell in self._cells_of(key):
                self._table[cell] += count
        self._total_count += total

    @synchronized
    def estimate_key(self, key: int) -> int:
        return min(self._table[cell] for cell in self._cells_of(key))

    @synchronized
    def key_bounds(self, key: int, confidence: float) -> tuple[int, int]:
        slack = math.floor(self.error_bound(confidence))
        estimate = self.estimate_key(key)
        return max(0, estimate - slack), estimate

    @synchronized
    def merge_from(self, other: CountMinSketch) -> None:
        if (other._width, other._depth) != (self._width, self._depth):
            raise ValueError(COUNT_MIN_SKETCH_MERGE_DIMENSIONS_MISMATCH)
        if I64_MAX - self._total_count < other._total_count:
            raise OverflowError(COUNT_MIN_SKETCH_MERGE_TOTAL_OVERFLOW)
        self._table = [mine + theirs for mine, theirs in zip(self._table, other._table)]
        self._total_count += other._total_count

    @synchronized
    def export_state(self) -> tuple[int, int, int, list[int]]:
        return self._width, self._depth, self._total_count, list(self._table)

    @synchronized
    def restore_state(self, width: int, depth: int, total: int, cells: list[int]) -> None:
        if (width, depth) != (self._width, self._depth):
            raise ValueError(RESTORE_COUNT_MIN_SKETCH_DIFFERENT_DIMENSIONS)
        if len(cells) != len(self._table):
            raise ValueError(RESTORE_TABLE_SIZE_MISMATCH)
        if total < 0:
            raise ValueError(RESTORE_NEGATIVE_TOTAL_COUNT)
        for start in range(0, len(cells), self._width):
            row = cells[start : start + self._width]
            row_sum = sum(row)
            if min(row) < 0 or row_sum > I64_MAX:
                _check_row_cell_by_cell(row)
            if row_sum != total:
                raise ValueError(RESTORE_CMS_ROW_SUMS_DIFFER_TOTAL)
        self._table = list(cells)
        self._total_count = total


def _check_row_cell_by_cell(row: list[int]) -> None:
    """Finds, in cell order, the first counter that is negative or that overflows the row."""
    row_sum = 0
    for cell in row:
        if cell < 0:
            raise ValueError(RESTORE_NEGATIVE_COUNTS_CMS_TABLE)
        if cell > I64_MAX - row_sum:
            raise ValueError(RESTORE_OVERFLOWING_CMS_ROW)
        row_sum += cell
