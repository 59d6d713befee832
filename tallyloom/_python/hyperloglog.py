"""Distinct-count estimator with 2 ** precision one-byte registers."""

from __future__ import annotations

import math
from typing import Any

from tallyloom._core_constants import (
    HYPER_LOG_LOG_MERGE_PRECISION_MISMATCH,
    HYPER_LOG_LOG_PRECISION_RANGE,
    RESTORE_INVALID_REGISTER_VALUES,
    RESTORE_MISMATCHED_PRECISION,
    RESTORE_MISMATCHED_REGISTER_COUNT,
)
from tallyloom._python.conversion import (
    U8,
    U64,
    U64_MAX,
    argument,
    as_bytes,
    as_double,
    as_integer,
    batch_keys,
    native_calls,
)
from tallyloom._python.error_bounds import two_sided_z
from tallyloom._python.hash import int_item_hash, item_hash
from tallyloom._python.lifecycle import EngineObject
from tallyloom._python.locking import synchronized
from tallyloom._python.state_bytes import hyperloglog_from_bytes, hyperloglog_to_bytes
from tallyloom._python.state_dict import hyperloglog_from_dict, hyperloglog_to_dict

# 2 ** -rank for every possible rank, exact powers of two.
_INVERSE_POWERS = [math.ldexp(1.0, -rank) for rank in range(66)]


def item_hashes(method: str, items: Any) -> list[int]:
    """The register hash of every item of a batch, all read before any is added."""
    values, as_given = batch_keys(method, items, item_hash, int_item_hash)
    return [int_item_hash(value) for value in values] if as_given else values


def check_precision(precision: int) -> None:
    if not 4 <= precision <= 18:
        raise ValueError(HYPER_LOG_LOG_PRECISION_RANGE)


def as_count(estimate: float) -> int:
    """A non-negative estimate as a count, truncated; saturating past the 64-bit range."""
    return U64_MAX if estimate >= 2.0**64 else int(estimate)


def _alpha(m: int) -> float:
    """The bias correction of the raw estimate for m registers; tabulated for the smallest m."""
    return {16: 0.673, 32: 0.697, 64: 0.709}.get(m) or 0.7213 / (1.0 + 1.079 / m)


def _ertl_sigma(x: float) -> float:
    """Ertl's sigma(x) = x + sum over k >= 1 of x^(2^k) 2^(k-1).

    x is the share of empty registers.
    """
    if x == 1.0:
        return math.inf
    y = 1.0
    z = x
    while True:
        x *= x
        previous = z
        z += x * y
        y += y
        if z == previous:
            return z


def _ertl_tau(x: float) -> float:
    """Ertl's tau(x) = (1 - x - sum over k >= 1 of (1 - x^(2^-k))^2 2^-k) / 3.

    x is the share of registers below the largest rank.
    """
    if x in (0.0, 1.0):
        return 0.0
    y = 1.0
    z = 1.0 - x
    while True:
        x = math.sqrt(x)
        previous = z
        y *= 0.5
        gap = 1.0 - x
        z -= gap * gap * y
        if z == previous:
            return z / 3.0


@native_calls
class HyperLogLog(EngineObject):
    """Probabilistic cardinality estimator. O(1) memory."""

    def __init__(self, precision: Any = 14) -> None:
        super().__init__()
        precision = argument("__init__", as_integer, precision, *U8)
        check_precision(precision)
        self._precision: int = precision
        self._registers = bytearray(1 << precision)

    # --- What callers of either engine see --------------------------------------

    @synchronized
    def add_string(self, item: Any) -> None:
        """Add a string item."""
        self.add_hash(item_hash(argument("add_string", as_bytes, item)))

    @synchronized
    def add_int(self, id: Any) -> None:  # noqa: A002 - the native keyword
        """Add a uint64 item."""
        self.add_hash(int_item_hash(argument("add_int", as_integer, id, *U64)))

    @synchronized
    def add_batch(self, items: Any) -> None:
        """Add many items at once: as add_string for each text item and add_int for each int.

        items: a NumPy integer array (read in place when int64 or uint64) or any iterable of
        str, bytes, bytearray or int items, ints in [0, 2**64).
        All or nothing: a refused item raises before anything is added.
        """
        self.add_hashes(item_hashes("add_batch", items))

    @synchronized
    def estimate(self) -> float:
        m = len(self._registers)
        # A plain running sum in index order: sum() compensates on newer Pythons.
        inverse_sum = 0.0
        for rank in self._registers:
            inverse_sum += _INVERSE_POWERS[rank]
        zeros = self._registers.count(0)
        raw = _alpha(m) * m * m / inverse_sum
        if raw <= 2.5 * m and zeros > 0:
            return m * math.log(m / zeros)
        return raw

    @synchronized
    def estimate_unbiased(self) -> float:
        """Ertl's improved estimate (2017): no bias where estimate() switches, no tables.

        The histogram of the registers goes through his series tau and sigma, which take the
        place of the switch to linear counting and of its bias just past the switch. His constant
        1/(2 ln 2) is the limit for many registers and overcounts by about 1.08/m (+7 % at
        m = 16), so the raw estimate's alpha of m takes its place. Infinite only when every
        register holds the largest rank.
        """
        return self._unbiased_estimate(self._register_histogram())

    def _register_histogram(self) -> list[int]:
        """How many registers hold each rank."""
        return [self._registers.count(rank) for rank in range(66 - self._precision)]

    def _unbiased_estimate(self, histogram: list[int]) -> float:
        m = len(self._registers)
        top = 65 - self._precision
        z = m * _ertl_tau(1.0 - histogram[top] / m)
        for rank in range(top - 1, 0, -1):
            z = 0.5 * (z + histogram[rank])
        z += m * _ertl_sigma(histogram[0] / m)
        return _alpha(m) * m * m / z if z != 0.0 else math.inf

    @synchronized
    def memory_bytes(self) -> int:
        return len(self._registers)

    def precision(self) -> int:
        return self._precision

    @synchronized
    def reset(self) -> None:
        self._registers[:] = bytes(len(self._registers))

    @synchronized
    def to_dict(self) -> dict[str, Any]:
        """The state as plain data: the "uniques" section of a StreamLog state and a version."""
        return hyperloglog_to_dict(self)

    @synchronized
    def estimate_bounds(self, confidence: Any = 0.95) -> tuple[float, float]:
        """An interval holding the number of distinct items with the given probability.

        n / estimate_unbiased() - 1 has the standard error 1.04 / sqrt(m); with few registers its
        distribution is skewed and heavy-tailed, so the normal z is widened by z^3 / (2m). Each
        end gets one item of slack for the small range, where the estimate moves an item at a
        time, and no fewer items were added than there are registers set.
        """
        z = two_sided_z(argument("estimate_bounds", as_double, confidence))
        histogram = self._register_histogram()
        occupied = float(len(self._registers) - histogram[0])
        if occupied == 0.0:
            return 0.0, 0.0
        m = float(len(self._registers))
        width = (z + z * z * z / (2.0 * m)) * (1.04 / math.sqrt(m))
        estimate = self._unbiased_estimate(histogram)
        shrink = 1.0 - width
        low = estimate * shrink - 1.0 if shrink > 0.0 else 0.0
        return max(low, occupied), estimate * (1.0 + width) + 1.0

    @synchronized
    def __repr__(self) -> str:
        estimate = as_count(self.estimate() + 0.5)
        return f"HyperLogLog(precision={self._precision}, estimate={estimate})"

    @staticmethod
    def _built(state: Any) -> HyperLogLog:
        return hyperloglog_from_dict(HyperLogLog, state)

    @synchronized
    def to_bytes(self) -> bytes:
        """The state as compact bytes, for from_bytes(), files and pickles."""
        return hyperloglog_to_bytes(self)

    @staticmethod
    def _built_from_bytes(data: Any) -> HyperLogLog:
        return hyperloglog_from_bytes(HyperLogLog, data)

    # --- The engine, for StreamLog and the state reader --------------------------

    @synchronized
    def clone(self) -> HyperLogLog:
        twin = HyperLogLog(self._precision)
        twin._registers[:] = self._registers
        return twin

    @synchronized
    def add_hash(self, digest: int) -> None:
        self._raise_register(digest)

    @synchronized
    def add_hashes(self, digests: list[int]) -> None:
        for digest in digests:
            self._raise_register(digest)

    def _raise_register(self, digest: int) -> None:
        # The caller holds the lock.
        index = digest >> (64 - self._precision)
        rest = (digest << self._precision) & U64_MAX
        rank = 65 - rest.bit_length() if rest else 65 - self._precision
        if rank > self._registers[index]:
            self._registers[index] = rank

    @synchronized
    def merge_from(self, other: HyperLogLog) -> None:
        if other._precision != self._precision:
            raise ValueError(HYPER_LOG_LOG_MERGE_PRECISION_MISMATCH)
        self._registers[:] = bytes(map(max, self._registers, other._registers))

    @synchronized
    def export_state(self) -> tuple[int, list[int]]:
        return self._precision, list(self._registers)

    @synchronized
    def restore_state(self, precision: int, values: list[int]) -> None:
        if precision != self._precision:
            raise ValueError(RESTORE_MISMATCHED_PRECISION)
        if len(values) != len(self._registers):
            raise ValueError(RESTORE_MISMATCHED_REGISTER_COUNT)
        if max(values) > 65 - self._precision:
            raise ValueError(RESTORE_INVALID_REGISTER_VALUES)
        self._registers[:] = bytes(values)
