"""Distinct-count estimator with 2 ** precision one-byte registers."""

import math
from typing import Any

from tallyloom._python.conversion import (
    U8,
    U64,
    U64_MAX,
    argument,
    as_bytes,
    as_integer,
    native_calls,
    same_kind,
)
from tallyloom._python.hash import int_item_hash, item_hash
from tallyloom._python.lifecycle import EngineObject
from tallyloom._python.locking import synchronized

# 2 ** -rank for every possible rank, exact powers of two.
_INVERSE_POWERS = [math.ldexp(1.0, -rank) for rank in range(66)]


def check_precision(precision: int) -> None:
    if not 4 <= precision <= 18:
        raise ValueError("HyperLogLog: precision must be in [4, 18]")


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
    def estimate(self) -> float:
        m = len(self._registers)
        alpha = {16: 0.673, 32: 0.697, 64: 0.709}.get(m) or 0.7213 / (1.0 + 1.079 / m)
        # A plain running sum in index order: sum() compensates on newer Pythons.
        inverse_sum = 0.0
        for rank in self._registers:
            inverse_sum += _INVERSE_POWERS[rank]
        zeros = self._registers.count(0)
        raw = alpha * m * m / inverse_sum
        if raw <= 2.5 * m and zeros > 0:
            return m * math.log(m / zeros)
        return raw

    @synchronized
    def memory_bytes(self) -> int:
        return len(self._registers)

    def precision(self) -> int:
        return self._precision

    def merge(self, other: Any) -> None:
        snapshot = same_kind("merge", other, HyperLogLog).clone()
        with self._lock:
            self.merge_from(snapshot)

    @synchronized
    def reset(self) -> None:
        self._registers[:] = bytes(len(self._registers))

    # --- The engine, for StreamLog and the state reader --------------------------

    @synchronized
    def clone(self) -> HyperLogLog:
        twin = HyperLogLog(self._precision)
        twin._registers[:] = self._registers
        return twin

    @synchronized
    def add_hash(self, digest: int) -> None:
        index = digest >> (64 - self._precision)
        rest = (digest << self._precision) & U64_MAX
        rank = 65 - rest.bit_length() if rest else 65 - self._precision
        if rank > self._registers[index]:
            self._registers[index] = rank

    @synchronized
    def merge_from(self, other: HyperLogLog) -> None:
        if other._precision != self._precision:
            raise ValueError("HyperLogLog::merge: precision mismatch")
        self._registers[:] = bytes(map(max, self._registers, other._registers))

    @synchronized
    def export_state(self) -> tuple[int, list[int]]:
        return self._precision, list(self._registers)

    @synchronized
    def restore_state(self, precision: int, values: list[int]) -> None:
        if precision != self._precision:
            raise ValueError("Cannot restore state with mismatched precision")
        if len(values) != len(self._registers):
            raise ValueError("Cannot restore state with mismatched register count")
        if max(values) > 65 - self._precision:
            raise ValueError("Cannot restore state with invalid register values")
        self._registers[:] = bytes(values)
