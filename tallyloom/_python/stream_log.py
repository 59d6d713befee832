"""One engine over three sketches: latencies, weighted events and unique identifiers."""

from __future__ import annotations

import math
from typing import Any

from tallyloom._core_constants import (
    EVENT_COUNT_NOT_POSITIVE,
    STREAM_LOG_MERGE_TOTAL_EVENTS_OVERFLOW,
    STREAM_LOG_TOTAL_EVENTS_OVERFLOW,
)
from tallyloom._python.bounded_store import DEFAULT_BIN_LIMIT
from tallyloom._python.conversion import (
    I64,
    U8,
    U64,
    U64_MAX,
    argument,
    as_double,
    as_integer,
    batch_values,
    finite_count,
    native_calls,
    overloaded_item,
    same_kind,
)
from tallyloom._python.count_min_sketch import CountMinSketch, check_dimensions, event_batch
from tallyloom._python.ddsketch import DDSketch
from tallyloom._python.hash import fnv1a64, int_item_hash, item_hash
from tallyloom._python.hyperloglog import HyperLogLog, as_count, check_precision, item_hashes
from tallyloom._python.lifecycle import EngineObject
from tallyloom._python.locking import synchronized
from tallyloom._python.state_bytes import stream_log_from_bytes, stream_log_to_bytes
from tallyloom._python.state_dict import stream_log_from_dict, stream_log_to_dict


def memory_figure(memory_kb: float) -> str:
    """The memory figure of the text form: hundredths truncated, six characters of "%f"."""
    hundredths = int(memory_kb * 100.0)
    text = f"{float(hundredths) / 100.0:f}"
    whole = text.partition(".")[0]
    return whole if len(whole) > 6 else text[:6]


def _event_key(method: str, given: Any, name: Any, key: Any) -> int:
    """A name's key is its FNV-1a 64; an integer is its own key."""
    item = overloaded_item(method, given, name, key)
    return fnv1a64(item) if isinstance(item, bytes) else item


@native_calls
class StreamLog(EngineObject):
    """Latency percentiles, event counts and distinct identifiers in constant memory."""

    def __init__(
        self,
        relative_accuracy: Any = 0.01,
        hll_precision: Any = 10,
        cms_width: Any = 2048,
        cms_depth: Any = 5,
        *,
        bin_limit: Any = DEFAULT_BIN_LIMIT,
    ) -> None:
        super().__init__()
        relative_accuracy = argument("__init__", as_double, relative_accuracy)
        hll_precision = argument("__init__", as_integer, hll_precision, *U8)
        cms_width = argument("__init__", as_integer, cms_width, *U64)
        cms_depth = argument("__init__", as_integer, cms_depth, *U64)
        # Checked in the order of the sketches, so the first bad value decides the error, and
        # all before any table is allocated.
        self._latency = DDSketch(relative_accuracy, bin_limit=bin_limit)
        check_dimensions(cms_width, cms_depth)
        check_precision(hll_precision)
        self._events = CountMinSketch(cms_width, cms_depth)
        self._uniques = HyperLogLog(hll_precision)
        self._total_events = 0
        self._deterministic = False

    def _check_total_events(self, increase: int) -> None:
        if U64_MAX - self._total_events < increase:
            raise OverflowError(STREAM_LOG_TOTAL_EVENTS_OVERFLOW)

    # Latencies

    @synchronized
    def add_latency(self, value: Any) -> None:
        value = argument("add_latency", as_double, value)
        if not math.isfinite(value):
            return
        self._check_total_events(1)
        self._latency.add_value(value)
        self._total_events += 1

    @synchronized
    def add_batch(self, values: Any) -> None:
        batch = batch_values(values)
        finite = finite_count(batch)
        self._check_total_events(finite)
        self._latency.add_values(batch)
        self._total_events += finite

    def percentile(self, q: Any) -> float:
        return self._latency.quantile_of(argument("percentile", as_double, q))

    def p50(self) -> float:
        return self._latency.quantile_of(0.5)

    def p95(self) -> float:
        return self._latency.quantile_of(0.95)

    def p99(self) -> float:
        return self._latency.quantile_of(0.99)

    def p999(self) -> float:
        return self._latency.quantile_of(0.999)

    def count_greater_than(self, threshold: Any) -> int:
        threshold = argument("count_greater_than", as_double, threshold)
        return self._latency.count_greater_than(threshold)

    def latency_count(self) -> int:
        return self._latency.count()

    # Events and identifiers: a str, bytes or bytearray takes the string form, anything else
    # the unsigned integer form; by keyword, the keyword names the form.

    @synchronized
    def add_event(
        self, given: Any = None, /, count: Any = 1, *, name: Any = None, key: Any = None
    ) -> None:
        event = _event_key("add_event", given, name, key)
        count = argument("add_event", as_integer, count, *I64)
        if count <= 0:
            raise ValueError(EVENT_COUNT_NOT_POSITIVE)
        self._check_total_events(count)
        self._events.add_key(event, count)
        self._total_events += count

    def event_count(self, given: Any = None, /, *, name: Any = None, key: Any = None) -> int:
        return self._events.estimate_key(_event_key("event_count", given, name, key))

    def add_unique(
        self,
        given: Any = None,
        /,
        *,
        item: Any = None,
        id: Any = None,  # noqa: A002 - the native keyword
    ) -> None:
        identifier = overloaded_item("add_unique", given, item, id)
        if isinstance(identifier, bytes):
            self._uniques.add_hash(item_hash(identifier))
        else:
            self._uniques.add_hash(int_item_hash(identifier))

    def unique_count(self) -> int:
        return as_count(self._uniques.estimate() + 0.5)

    @synchronized
    def total_events(self) -> int:
        return self._total_events

    # Memory and summaries

    def memory_bytes(self) -> int:
        return (
            self._latency.memory_bytes()
            + self._events.memory_bytes()
            + self._uniques.memory_bytes()
        )

    def memory_kb(self) -> float:
        return float(self.memory_bytes()) * (1.0 / 1024.0)

    def memory_breakdown(self) -> dict[str, int]:
        return {
            "latency": self._latency.memory_bytes(),
            "events": self._events.memory_bytes(),
            "uniques": self._uniques.memory_bytes(),
            "total": self.memory_bytes(),
        }

    @synchronized
    def stats(self) -> tuple[int, int, float, float, float, float, int]:
        # Without latencies every quantile is 0.0, as the statistics require.
        return (
            self._total_events,
            self.memory_bytes(),
            self.memory_kb(),
            self.p50(),
            self.p99(),
            self.p999(),
            self.unique_count(),
        )

    @synchronized
    def __repr__(self) -> str:
        figure = memory_figure(self.memory_kb())
        return f"StreamLog(events={self._total_events}, memory={figure} KB)"

    @staticmethod
    def _built(state: Any) -> StreamLog:
        return stream_log_from_dict(StreamLog, state)

    @synchronized
    def to_bytes(self) -> bytes:
        """The state as compact bytes, for from_bytes(), files and pickles."""
        return stream_log_to_bytes(self)

    @staticmethod
    def _built_from_bytes(data: Any) -> StreamLog:
        return stream_log_from_bytes(StreamLog, data)

    # Whole-engine operations

    @synchronized
    def reset(self) -> None:
        self._latency.reset()
        self._events.reset()
        self._uniques.reset()
        self._total_events = 0

    def merge(self, other: Any) -> None:
        # All three sketches of the other log are snapshotted together, under its lock.
        with same_kind("merge", other, StreamLog)._lock:
            latency = other._latency.clone()
            events = other._events.clone()
            uniques = other._uniques.clone()
            other_total, other_deterministic = other._total_events, other._deterministic
        with self._lock:
            if U64_MAX - self._total_events < other_total:
                raise OverflowError(STREAM_LOG_MERGE_TOTAL_EVENTS_OVERFLOW)
            merged = self._latency.clone(), self._events.clone(), self._uniques.clone()
            merged[0].merge_from(latency)
            merged[1].merge_from(events)
            merged[2].merge_from(uniques)
            self._latency, self._events, self._uniques = merged
            self._total_events += other_total
            self._deterministic = self._deterministic or other_deterministic

    @synchronized
    def to_dict(self) -> dict[str, Any]:
        return stream_log_to_dict(self)

    # Estimates with their error bounds

    def unique_count_unbiased(self) -> int:
        """Distinct identifiers, without unique_count()'s bias past its linear-counting switch."""
        return as_count(self._uniques.estimate_unbiased() + 0.5)

    def unique_count_bounds(self, confidence: Any = 0.95) -> tuple[int, int]:
        """The distinct identifiers, at least and at most, with the given probability.

        The ends are rounded inwards (as_count truncates), which keeps every whole number that
        the sketch's interval holds.
        """
        confidence = argument("unique_count_bounds", as_double, confidence)
        low, high = self._uniques.estimate_bounds(confidence)
        return as_count(low if math.isinf(low) else math.ceil(low)), as_count(high)

    def event_count_bounds(
        self, given: Any = None, /, confidence: Any = 0.95, *, name: Any = None, key: Any = None
    ) -> tuple[int, int]:
        """The counts an event may truly have, with the given probability."""
        event = _event_key("event_count_bounds", given, name, key)
        confidence = argument("event_count_bounds", as_double, confidence)
        return self._events.key_bounds(event, confidence)

    def percentile_bounds(self, q: Any) -> tuple[float, float]:
        """The interval the true latency of rank ceil(q * latency_count()) lies in."""
        return self._latency.quantile_bounds_of(argument("percentile_bounds", as_double, q))

    @synchronized
    def add_events(self, keys: Any, counts: Any = None) -> None:
        """Add many events at once: as add_event for each key with its count.

        keys: a NumPy integer array (read in place when int64 or uint64) or any iterable of
        str, bytes, bytearray or int keys, ints in [0, 2**64).
        counts: None for 1 each, or as many int counts as keys (an integer array or any
        iterable), each strictly positive.
        All or nothing: a refused key or count raises before anything is added.
        """
        values, given = event_batch("add_events", keys, counts)
        # This log's total is checked before the table's, as in add_event.
        total = self._events.checked_total(
            given, len(values), lambda so_far, count: self._check_total_events(so_far + count)
        )
        self._events.add_checked(values, given, total)
        self._total_events += total

    def add_uniques(self, ids: Any) -> None:
        """Add many unique items at once: as add_unique for each.

        ids: a NumPy integer array (read in place when int64 or uint64) or any iterable of
        str, bytes, bytearray or int items, ints in [0, 2**64).
        All or nothing: a refused item raises before anything is added.
        """
        self._uniques.add_hashes(item_hashes("add_uniques", ids))
