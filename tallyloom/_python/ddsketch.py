"""Relative-error quantile sketch over logarithmic keys."""

from __future__ import annotations

import math
import sys
from typing import Any

from tallyloom._core_constants import (
    DD_SKETCH_BIN_COUNT_OVERFLOW,
    DD_SKETCH_BIN_LIMIT_RANGE,
    DD_SKETCH_DENSE_CAPACITY,
    DD_SKETCH_MERGE_ACCURACY_MISMATCH,
    DD_SKETCH_RELATIVE_ACCURACY_RANGE,
    DD_SKETCH_RESTORED_BINS_SUM_COUNT,
    DD_SKETCH_RESTORED_COUNT_OVERFLOWS,
    DD_SKETCH_RESTORED_EXTREMA_ARE_INVALID,
    DD_SKETCH_RESTORED_EXTREMA_LIE_OUTSIDE,
    DD_SKETCH_TOTAL_COUNT_OVERFLOW,
    DD_SKETCH_VALUE_TOO_SMALL,
    DD_SKETCH_ZERO_COUNT_OVERFLOW,
    QUANTILE_RANGE,
    RESTORE_MISMATCHED_ALPHA,
    RESTORE_NEGATIVE_ZERO_COUNT,
)
from tallyloom._python.bounded_store import (
    DEFAULT_BIN_LIMIT,
    MAX_BIN_LIMIT,
    BoundedStore,
    validated_sum,
)
from tallyloom._python.conversion import (
    I64_MAX,
    U64,
    U64_MAX,
    argument,
    as_double,
    as_integer,
    batch_values,
    native_calls,
)
from tallyloom._python.lifecycle import EngineObject
from tallyloom._python.locking import synchronized
from tallyloom._python.state_bytes import ddsketch_from_bytes, ddsketch_to_bytes
from tallyloom._python.state_dict import ddsketch_from_dict, ddsketch_to_dict
from tallyloom._python.store_state import DDSketchState

_SMALLEST_DOUBLE = 5e-324
_LARGEST_DOUBLE = sys.float_info.max
# A value on a key boundary is exactly α from its representative, so the error as computed
# lands a few rounding steps either side of α. γ, 2/(γ+1), the power and the product each round
# once, which puts the computed relative error within about 8 machine epsilons of the exact one
# (measured: 4.5 at worst over α in [1e-6, 1)). Twice that is forgiven; a representative
# really off by more, as where γ^k overflows or underflows, is still refused.
_ROUNDING_SLACK = 16 * sys.float_info.epsilon


@native_calls
class DDSketch(EngineObject):
    """Logarithmic quantile sketch. O(1) memory for any percentile."""

    def __init__(
        self, relative_accuracy: Any = 0.01, *, bin_limit: Any = DEFAULT_BIN_LIMIT
    ) -> None:
        super().__init__()
        alpha = argument("__init__", as_double, relative_accuracy)
        bin_limit = argument("__init__", as_integer, bin_limit, *U64)
        if not (math.isfinite(alpha) and 1e-6 <= alpha < 1.0):
            raise ValueError(DD_SKETCH_RELATIVE_ACCURACY_RANGE)
        if not 1 <= bin_limit <= MAX_BIN_LIMIT:
            raise ValueError(DD_SKETCH_BIN_LIMIT_RANGE)
        self._alpha = alpha
        self._gamma = (alpha + 1.0) / (1.0 - alpha)
        self._multiplier = 1.0 / math.log(self._gamma)
        self._accepted_error = alpha + _ROUNDING_SLACK
        self._positive = BoundedStore(bin_limit)
        self._negative = BoundedStore(bin_limit)
        self._zero_count = 0
        self._count = 0
        self._min = 0.0
        self._max = 0.0

    # --- What callers of either engine see --------------------------------------

    @synchronized
    def add(self, value: Any) -> None:
        """Add a single observation."""
        self.add_value(argument("add", as_double, value))

    @synchronized
    def add_batch(self, values: Any) -> None:
        """Bulk-add values from an iterable (fast path for numpy arrays)."""
        self.add_values(batch_values(values))

    @synchronized
    def quantile(self, q: Any) -> float:
        return self.quantile_of(argument("quantile", as_double, q))

    @synchronized
    def min(self) -> float:
        return self._min

    @synchronized
    def max(self) -> float:
        return self._max

    @synchronized
    def count(self) -> int:
        return self._count

    @synchronized
    def memory_bytes(self) -> int:
        return 120 + 40 * (len(self._positive) + len(self._negative))

    @synchronized
    def reset(self) -> None:
        self._positive.clear()
        self._negative.clear()
        self._zero_count = 0
        self._count = 0
        self._min = 0.0
        self._max = 0.0

    @synchronized
    def to_dict(self) -> dict[str, Any]:
        """The state as plain data: the "latency" section of a StreamLog state and a version."""
        return ddsketch_to_dict(self)

    def quantile_bounds(self, q: Any) -> tuple[float, float]:
        """The interval the true value of rank ceil(q * count()) lies in, given the accuracy."""
        return self.quantile_bounds_of(argument("quantile_bounds", as_double, q))

    @synchronized
    def __repr__(self) -> str:
        limit = "" if self.bin_limit == DEFAULT_BIN_LIMIT else f", bin_limit={self.bin_limit}"
        bins = len(self._positive) + len(self._negative)
        return (
            f"DDSketch(relative_accuracy={self._alpha!r}{limit}, count={self._count}, bins={bins})"
        )

    @staticmethod
    def _built(state: Any) -> DDSketch:
        return ddsketch_from_dict(DDSketch, state)

    @synchronized
    def to_bytes(self) -> bytes:
        """The state as compact bytes, for from_bytes(), files and pickles."""
        return ddsketch_to_bytes(self)

    @staticmethod
    def _built_from_bytes(data: Any) -> DDSketch:
        return ddsketch_from_bytes(DDSketch, data)

    # --- The engine, for StreamLog and the state reader --------------------------

    @property
    def relative_accuracy(self) -> float:
        return self._alpha

    @property
    def bin_limit(self) -> int:
        return self._positive.capacity

    @synchronized
    def clone(self) -> DDSketch:
        twin = DDSketch(self._alpha, bin_limit=self.bin_limit)
        twin._positive = self._positive.clone()
        twin._negative = self._negative.clone()
        twin._zero_count, twin._count = self._zero_count, self._count
        twin._min, twin._max = self._min, self._max
        return twin

    def _take_over(self, working_copy: DDSketch) -> None:
        self._positive, self._negative = working_copy._positive, working_copy._negative
        self._zero_count, self._count = working_copy._zero_count, working_copy._count
        self._min, self._max = working_copy._min, working_copy._max

    def key_for(self, magnitude: float) -> int:
        return math.ceil(math.log(magnitude) * self._multiplier)

    def representative(self, key: int) -> float:
        try:
            power = self._gamma**key
        except OverflowError:
            power = math.inf  # Python raises where the native pow returns infinity
        value = (2.0 / (self._gamma + 1.0)) * power
        if value == 0.0:
            return _SMALLEST_DOUBLE
        if math.isinf(value):
            return _LARGEST_DOUBLE
        return value

    @synchronized
    def add_value(self, value: float) -> None:
        if not math.isfinite(value):
            return
        key = 0
        if value != 0.0:
            magnitude = abs(value)
            key = self.key_for(magnitude)
            if abs(self.representative(key) - magnitude) / magnitude > self._accepted_error:
                raise ValueError(DD_SKETCH_VALUE_TOO_SMALL)
        if self._count == U64_MAX:
            raise OverflowError(DD_SKETCH_TOTAL_COUNT_OVERFLOW)
        store = self._positive if value > 0 else self._negative if value < 0 else None
        if store is None:
            if self._zero_count == I64_MAX:
                raise OverflowError(DD_SKETCH_ZERO_COUNT_OVERFLOW)
        elif not store.has_capacity_for(key):
            raise ValueError(DD_SKETCH_DENSE_CAPACITY)
        elif not store.can_increment(key):
            raise OverflowError(DD_SKETCH_BIN_COUNT_OVERFLOW)

        if self._count == 0:
            self._min = self._max = value
        elif value < self._min:
            self._min = value
        elif value > self._max:
            self._max = value
        self._count += 1
        if store is None:
            self._zero_count += 1
        else:
            store.add_count(key, 1)

    @synchronized
    def add_values(self, values: list[float]) -> None:
        """All or nothing: the values go into a copy, which replaces this sketch at the end."""
        working_copy = self.clone()
        for value in values:
            working_copy.add_value(value)
        self._take_over(working_copy)

    def quantile_of(self, q: float) -> float:
        return self._ranked(q)[0]

    @synchronized
    def _ranked(self, q: float) -> tuple[float, bool]:
        """What quantile_of(q) answers, and whether that is exactly a value added.

        An extremum or zero is exact; a bin's representative is not.
        """
        if not math.isfinite(q):
            raise ValueError(QUANTILE_RANGE)
        if self._count == 0:
            return 0.0, True
        if q <= 0:
            return self._min, True
        if q >= 1:
            return self._max, True
        target = float(self._count) * q
        for key, n in self._negative.descending():
            target -= float(n)
            if target <= 0:
                return -self.representative(key), False
        target -= float(self._zero_count)
        if target <= 0:
            return 0.0, True
        for key, n in self._positive.ascending():
            target -= float(n)
            if target <= 0:
                return self.representative(key), False
        return self._max, True  # reached only through rounding

    @synchronized
    def quantile_bounds_of(self, q: float) -> tuple[float, float]:
        """The interval that holds the value of rank ceil(q * count).

        Every value lies within α of its bin's representative r, so in [r / (1 + α),
        r / (1 - α)], cut to [min, max]; α gets twice the rounding slack that add forgives.
        """
        value, exact = self._ranked(q)
        if exact:
            return value, value
        error = self._alpha + 2 * _ROUNDING_SLACK
        magnitude = abs(value)
        smallest = magnitude / (1.0 + error)
        shrink = 1.0 - error
        largest = magnitude / shrink if shrink > 0.0 else math.inf
        low, high = (smallest, largest) if value > 0.0 else (-largest, -smallest)
        return max(low, self._min), min(high, self._max)

    @synchronized
    def count_greater_than(self, threshold: float) -> int:
        """Counts whole bins: the threshold's own bin counts as greater."""
        if self._count == 0 or threshold >= self._max:
            return 0
        if threshold < self._min:
            return self._count
        if threshold < 0:
            key = self.key_for(-threshold)
            smaller_magnitudes = sum(n for k, n in self._negative.ascending() if k <= key)
            return smaller_magnitudes + self._zero_count + self._positive.total()
        if threshold > 0:
            key = self.key_for(threshold)
            return sum(n for k, n in self._positive.ascending() if k >= key)
        return self._positive.total()  # zero, and NaN as if below every key

    @synchronized
    def merge_from(self, other: DDSketch) -> None:
        """Merges a sketch no other thread changes meanwhile; all or nothing."""
        if self._alpha != other._alpha:
            raise ValueError(DD_SKETCH_MERGE_ACCURACY_MISMATCH)
        if other._count == 0:
            return
        working_copy = self.clone()
        if U64_MAX - working_copy._count < other._count:
            raise OverflowError(DD_SKETCH_TOTAL_COUNT_OVERFLOW)
        working_copy._count += other._count
        if I64_MAX - working_copy._zero_count < other._zero_count:
            raise OverflowError(DD_SKETCH_ZERO_COUNT_OVERFLOW)
        working_copy._zero_count += other._zero_count
        if self._count == 0:
            working_copy._min, working_copy._max = other._min, other._max
        else:
            working_copy._min = min(self._min, other._min)
            working_copy._max = max(self._max, other._max)
        working_copy._positive.merge_from(other._positive)
        working_copy._negative.merge_from(other._negative)
        self._take_over(working_copy)

    @synchronized
    def export_state(self) -> DDSketchState:
        return DDSketchState(
            self._alpha,
            self._zero_count,
            self._count,
            self._min,
            self._max,
            self._positive.export_state(),
            self._negative.export_state(),
        )

    def _extrema_fit_bins(self, state: DDSketchState) -> bool:
        """Whether the extrema lie in the bins that must hold them.

        The smallest value lies in the outermost negative bin, else is zero, else lies in the
        innermost positive bin; the largest mirrors it. Every written state has its extrema
        there: bins are only ever added, and add_value checks the very representative used here.
        """
        if not state.negative.empty:
            lowest_fits = self._in_bin(-state.min, state.negative.max_index)
        elif state.zero_count > 0:
            lowest_fits = state.min == 0.0
        else:
            lowest_fits = self._in_bin(state.min, state.positive.min_index)
        if not state.positive.empty:
            highest_fits = self._in_bin(state.max, state.positive.max_index)
        elif state.zero_count > 0:
            highest_fits = state.max == 0.0
        else:
            highest_fits = self._in_bin(-state.max, state.negative.min_index)
        return lowest_fits and highest_fits

    def _in_bin(self, magnitude: float, key: int) -> bool:
        """Whether a magnitude lies within one bin of the key's.

        One bin of slack on either side, a relative α, so that rounding never refuses a real
        state.
        """
        stands_for = self.representative(key)
        return magnitude > 0.0 and stands_for / self._gamma <= magnitude <= stands_for * self._gamma

    @synchronized
    def restore_state(self, state: DDSketchState) -> None:
        """Validates the whole snapshot before replacing anything."""
        if abs(self._alpha - state.alpha) > 1e-9:
            raise ValueError(RESTORE_MISMATCHED_ALPHA)
        if state.zero_count < 0:
            raise ValueError(RESTORE_NEGATIVE_ZERO_COUNT)
        positive_sum = validated_sum(state.positive, self.bin_limit)
        negative_sum = validated_sum(state.negative, self.bin_limit)
        total = state.zero_count + positive_sum
        if total > U64_MAX or total + negative_sum > U64_MAX:
            raise ValueError(DD_SKETCH_RESTORED_COUNT_OVERFLOWS)
        if total + negative_sum != state.count:
            raise ValueError(DD_SKETCH_RESTORED_BINS_SUM_COUNT)
        if not (math.isfinite(state.min) and math.isfinite(state.max)):
            raise ValueError(DD_SKETCH_RESTORED_EXTREMA_ARE_INVALID)
        if state.count != 0 and state.min > state.max:
            raise ValueError(DD_SKETCH_RESTORED_EXTREMA_ARE_INVALID)
        if state.count != 0 and not self._extrema_fit_bins(state):
            raise ValueError(DD_SKETCH_RESTORED_EXTREMA_LIE_OUTSIDE)
        self._zero_count, self._count = state.zero_count, state.count
        self._min, self._max = state.min, state.max
        self._positive.restore(state.positive)
        self._negative.restore(state.negative)
