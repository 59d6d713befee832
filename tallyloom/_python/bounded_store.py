"""Counts per logarithmic key for one sign of a DDSketch, capped at a fixed number of bins."""

from __future__ import annotations

import bisect
from collections.abc import Iterator

from tallyloom._core_constants import (
    DD_SKETCH_BIN_COUNT_OVERFLOW,
    DD_SKETCH_BIN_TOTALS_OVERFLOW,
    DD_SKETCH_EMPTY_STORE_HAS_BINS,
    DD_SKETCH_EXTREMA_INDEXES_NOT_BINS,
    DD_SKETCH_RESTORED_BIN_COUNTS_POSITIVE,
    DD_SKETCH_RESTORED_INDEXES_STRICTLY_INCREASING,
    DD_SKETCH_SPARSE_CAPACITY,
    DD_SKETCH_STORE_SIZE_INVALID,
    RESTORE_MIN_INDEX_ABOVE_MAX,
)
from tallyloom._python.conversion import I64_MAX, U64_MAX
from tallyloom._python.store_state import StoreState

DEFAULT_BIN_LIMIT = 1024
MAX_BIN_LIMIT = 65536


class BoundedStore:
    """Counts by signed key, at most `capacity` keys, walked in key order."""

    def __init__(self, capacity: int = DEFAULT_BIN_LIMIT) -> None:
        self.capacity = capacity
        self._counts: dict[int, int] = {}
        self._keys: list[int] = []  # ascending, because every query walks in key order

    def clear(self) -> None:
        self._counts = {}
        self._keys = []

    def clone(self) -> BoundedStore:
        twin = BoundedStore(self.capacity)
        twin._counts = dict(self._counts)
        twin._keys = list(self._keys)
        return twin

    def __len__(self) -> int:
        return len(self._keys)

    def ascending(self) -> Iterator[tuple[int, int]]:
        return ((key, self._counts[key]) for key in self._keys)

    def descending(self) -> Iterator[tuple[int, int]]:
        return ((key, self._counts[key]) for key in reversed(self._keys))

    def total(self) -> int:
        return sum(self._counts.values())

    def has_capacity_for(self, key: int) -> bool:
        return key in self._counts or len(self._keys) < self.capacity

    def can_increment(self, key: int) -> bool:
        return self._counts.get(key, 0) < I64_MAX

    def add_count(self, key: int, n: int) -> None:
        current = self._counts.get(key)
        if current is None:
            if len(self._keys) >= self.capacity:
                raise ValueError(DD_SKETCH_SPARSE_CAPACITY)
            bisect.insort(self._keys, key)
            current = 0
        elif I64_MAX - current < n:
            raise OverflowError(DD_SKETCH_BIN_COUNT_OVERFLOW)
        self._counts[key] = current + n

    def merge_from(self, source: BoundedStore) -> None:
        # Stops at the first failure; callers merge into a working copy.
        for key, n in source.ascending():
            self.add_count(key, n)

    def export_state(self) -> StoreState:
        keys = list(self._keys)
        if not keys:
            return StoreState([], [], 0, 0, True)
        return StoreState(keys, [self._counts[key] for key in keys], keys[0], keys[-1], False)

    def restore(self, state: StoreState) -> None:
        """Replaces the bins by a snapshot that `validated_sum` accepted."""
        self._keys = list(state.indexes)
        self._counts = dict(zip(state.indexes, state.counts))


def validated_sum(state: StoreState, capacity: int) -> int:
    """Checks one restored store and returns the sum of its counts."""
    if state.empty:
        if state.indexes or state.counts:
            raise ValueError(DD_SKETCH_EMPTY_STORE_HAS_BINS)
        return 0
    if (
        not state.counts
        or len(state.counts) != len(state.indexes)
        or (len(state.counts) > capacity)
    ):
        raise ValueError(DD_SKETCH_STORE_SIZE_INVALID)
    if state.min_index > state.max_index:
        raise ValueError(RESTORE_MIN_INDEX_ABOVE_MAX)
    if state.min_index != state.indexes[0] or state.max_index != state.indexes[-1]:
        raise ValueError(DD_SKETCH_EXTREMA_INDEXES_NOT_BINS)
    # The usual store passes at once; any other is walked for the error of its first fault.
    indexes, counts = state.indexes, state.counts
    if min(counts) > 0 and len(set(indexes)) == len(indexes) and indexes == sorted(indexes):
        total = sum(counts)
        if total <= U64_MAX:
            return total
    total = 0
    for position, (index, count) in enumerate(zip(state.indexes, state.counts)):
        if position > 0 and state.indexes[position - 1] >= index:
            raise ValueError(DD_SKETCH_RESTORED_INDEXES_STRICTLY_INCREASING)
        if count <= 0:
            raise ValueError(DD_SKETCH_RESTORED_BIN_COUNTS_POSITIVE)
        if count > U64_MAX - total:
            raise ValueError(DD_SKETCH_BIN_TOTALS_OVERFLOW)
        total += count
    return total
