"""Latency over time in fixed memory.

Per interval a DDSketch and an error count, coarsened pairwise when the timestamps span more
than max_intervals intervals.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

from tallyloom._python.bounded_store import DEFAULT_BIN_LIMIT
from tallyloom._python.conversion import (
    U64,
    U64_MAX,
    argument,
    as_bool,
    as_double,
    as_integer,
    batch_values,
    native_calls,
    same_kind,
)
from tallyloom._python.ddsketch import DDSketch
from tallyloom._python.lifecycle import EngineObject
from tallyloom._python.locking import synchronized
from tallyloom._python.state_dict import _read_latency_state, latency_section
from tallyloom._python.state_fields import (
    field,
    integer_field,
    list_field,
    number_field,
)
from tallyloom._python.store_state import DDSketchState

MAX_INTERVALS = 1 << 20
_MAX_INDEX = 2.0**53  # indexes stay exact doubles, so interval starts are exact multiples
_MAX_COARSENINGS = 2100  # takes the smallest positive double past the largest
_INDEX_BOUND = 2.0**62  # past every stored index
_STATE_VERSION = 1
_I64 = (-(2**63), 2**63 - 1)


@dataclass(slots=True)
class _Row:
    latency: DDSketch
    errors: int

    def clone(self) -> _Row:
        return _Row(self.latency.clone(), self.errors)


@dataclass(frozen=True, slots=True)
class _RowState:
    index: int
    errors: int
    latency: DDSketchState


def _widened(width: float, doublings: int) -> float:
    """The width after some doublings, refused where it would stop being a finite double."""
    for _ in range(doublings):
        width *= 2.0
        if math.isinf(width):
            raise ValueError("Timeline: the interval overflows")
    return width


def _bounded(index: float) -> float:
    return max(-_INDEX_BOUND, min(_INDEX_BOUND, index))


def _merge_row(rows: dict[int, _Row], at: int, row: _Row) -> None:
    target = rows.get(at)
    if target is None:
        rows[at] = row.clone()
        return
    target.latency.merge_from(row.latency)
    target.errors += row.errors


def _coarsened(rows: dict[int, _Row], shifts: int) -> dict[int, _Row]:
    """Pairs of neighbours merged, `shifts` times over.

    In index order, so the first failing merge is the same on every engine.
    """
    result: dict[int, _Row] = {}
    for index in sorted(rows):
        _merge_row(result, index >> shifts, rows[index])
    return result


def _read_row(section: Any) -> _RowState:
    if not isinstance(section, dict):
        raise ValueError("Timeline state: each row must be a dict")
    index = integer_field(
        field(section, "Timeline", "index"),
        *_I64,
        "Timeline state: a row 'index' must be a 64-bit integer",
    )
    errors = integer_field(
        field(section, "Timeline", "errors"),
        *U64,
        "Timeline state: a row's 'errors' must be an integer in [0, 2**64)",
    )
    latency = field(section, "Timeline", "latency")
    if not isinstance(latency, dict):
        raise ValueError("Timeline state: a row's 'latency' must be a dict")
    return _RowState(index, errors, _read_latency_state(latency, DEFAULT_BIN_LIMIT))


@native_calls
class Timeline(EngineObject):
    """Latency and errors over time, in fixed memory.

    Time is cut into intervals [k * w, (k + 1) * w) of width w (at first `interval`); each
    interval that received observations keeps a DDSketch of their latencies (quantiles within
    `relative_accuracy`) and a count of errors. At most `max_intervals` intervals are kept: when
    the timestamps would span more, neighbouring intervals merge pairwise and the width doubles,
    so a year of data takes the memory of an hour. Timestamps may come in any order; one before
    the covered range widens it the same way. Timelines merge when their widths differ by a
    power of two (the result has the wider one). Observations with a non-finite timestamp or
    latency are skipped, as DDSketch skips non-finite values.
    """

    def __init__(
        self, interval: Any = 60.0, max_intervals: Any = 1440, relative_accuracy: Any = 0.01
    ) -> None:
        """Create an empty timeline.

        `interval` > 0 seconds (or any unit), `max_intervals` in [2, 1048576],
        `relative_accuracy` in [1e-6, 1.0).
        """
        super().__init__()
        interval = argument("__init__", as_double, interval)
        max_intervals = argument("__init__", as_integer, max_intervals, *U64)
        relative_accuracy = argument("__init__", as_double, relative_accuracy)
        if not (math.isfinite(interval) and interval > 0.0):
            raise ValueError("Timeline: interval must be positive and finite")
        if not 2 <= max_intervals <= MAX_INTERVALS:
            raise ValueError("Timeline: max_intervals must be in [2, 1048576]")
        DDSketch(relative_accuracy)  # the rows' sketches check the accuracy
        self._interval: float = interval
        self._max_intervals: int = max_intervals
        self._alpha: float = relative_accuracy
        self._width: float = interval
        self._coarsenings = 0
        self._total = 0
        self._rows: dict[int, _Row] = {}

    # --- What callers of either engine see ----------------------------------------------

    @synchronized
    def add(self, timestamp: Any, latency: Any, error: Any = False) -> None:
        """Record one observation: its timestamp, its latency, and whether it failed.

        Raises ValueError, leaving the timeline unchanged, when the timestamp is too far from
        zero for the width (beyond 2**53 intervals) or the latency cannot enter its interval's
        sketch.
        """
        timestamp = argument("add", as_double, timestamp)
        latency = argument("add", as_double, latency)
        error = argument("add", as_bool, error)
        self._add_values([timestamp], [latency], [1.0 if error else 0.0])

    @synchronized
    def add_batch(self, timestamps: Any, latencies: Any, errors: Any = None) -> None:
        """Record many observations at once, all or nothing.

        Each argument is a NumPy array or an iterable of numbers, all of the same length;
        `errors` is None (no errors) or flags, nonzero for an error. On any error the timeline
        is unchanged.
        """
        times = batch_values(timestamps)
        values = batch_values(latencies)
        flags = None if errors is None else batch_values(errors)
        if len(values) != len(times) or (flags is not None and len(flags) != len(times)):
            raise ValueError("Timeline: timestamps, latencies and errors differ in length")
        self._add_values(times, values, flags)

    def merge(self, other: Any) -> None:
        """Add another timeline of the same relative_accuracy into this one, all or nothing.

        The narrower width is coarsened to the wider one; the widths must differ by a power of
        two. The result keeps this timeline's max_intervals, coarsening further if the union
        spans more.
        """
        snapshot = same_kind("merge", other, Timeline)._clone()
        with self._lock:
            self._merge_from(snapshot)

    @synchronized
    def rows(self) -> list[tuple[float, int, int, float, float, float, float]]:
        """One tuple per interval that holds observations, oldest first.

        Each is (start, count, errors, p50, p95, p99, max), start being the interval's start.
        """
        result = []
        for index in sorted(self._rows):
            row = self._rows[index]
            latency = row.latency
            result.append(
                (
                    float(index) * self._width,
                    latency.count(),
                    row.errors,
                    latency.quantile_of(0.5),
                    latency.quantile_of(0.95),
                    latency.quantile_of(0.99),
                    latency.max(),
                )
            )
        return result

    @synchronized
    def quantile(self, q: Any, start: Any = None, end: Any = None) -> float:
        """The q-quantile of the latencies in every interval that overlaps [start, end).

        None is no bound. Within relative_accuracy; 0.0 when those intervals are empty.
        """
        q = argument("quantile", as_double, q)
        start = -math.inf if start is None else argument("quantile", as_double, start)
        end = math.inf if end is None else argument("quantile", as_double, end)
        if math.isnan(start) or math.isnan(end):
            raise ValueError("Timeline: start and end must not be NaN")
        first = math.floor(_bounded(start / self._width))
        last = math.ceil(_bounded(end / self._width)) - 1
        combined = DDSketch(self._alpha)
        for index in sorted(self._rows):
            if first <= index <= last:
                combined.merge_from(self._rows[index].latency)
        return combined.quantile_of(q)

    @synchronized
    def current_interval(self) -> float:
        """The width of the intervals now: `interval`, doubled at each coarsening."""
        return self._width

    @synchronized
    def count(self) -> int:
        """The number of observations recorded."""
        return self._total

    @synchronized
    def reset(self) -> None:
        """Forget every observation and return to the constructor's interval."""
        self._rows = {}
        self._width = self._interval
        self._coarsenings = 0
        self._total = 0

    @synchronized
    def to_dict(self) -> dict[str, Any]:
        """The state as a plain dictionary (JSON-ready).

        Its fields: version, interval, max_intervals, relative_accuracy, coarsenings and rows,
        each {index, errors, latency} with the latency sketch in the form of a StreamLog
        state's latency section.
        """
        return {
            "version": _STATE_VERSION,
            "interval": self._interval,
            "max_intervals": self._max_intervals,
            "relative_accuracy": self._alpha,
            "coarsenings": self._coarsenings,
            "rows": [
                {
                    "index": index,
                    "errors": self._rows[index].errors,
                    "latency": latency_section(
                        self._rows[index].latency.export_state(), DEFAULT_BIN_LIMIT
                    ),
                }
                for index in sorted(self._rows)
            ],
        }

    @staticmethod
    def _built(state: Any) -> Timeline:
        if not isinstance(state, dict):
            raise TypeError("from_dict(): incompatible function arguments: a dict is required")
        integer_field(
            field(state, "Timeline", "version"), 1, 1, "Timeline state: unsupported version"
        )
        interval = number_field(
            field(state, "Timeline", "interval"), "Timeline state: 'interval' must be a number"
        )
        max_intervals = integer_field(
            field(state, "Timeline", "max_intervals"),
            2,
            MAX_INTERVALS,
            "Timeline state: 'max_intervals' must be an integer in [2, 1048576]",
        )
        accuracy = number_field(
            field(state, "Timeline", "relative_accuracy"),
            "Timeline state: 'relative_accuracy' must be a number",
        )
        timeline = Timeline(interval, max_intervals, accuracy)
        coarsenings = integer_field(
            field(state, "Timeline", "coarsenings"),
            *U64,
            "Timeline state: 'coarsenings' must be an integer in [0, 2**64)",
        )
        sections = list_field(
            field(state, "Timeline", "rows"),
            max_intervals,
            "Timeline state: 'rows' must be a list",
            "Timeline state: more rows than max_intervals",
        )
        timeline._restore(coarsenings, [_read_row(section) for section in sections])
        return timeline

    @synchronized
    def __repr__(self) -> str:
        return (
            f"Timeline(interval={self._interval!r}, max_intervals={self._max_intervals}, "
            f"relative_accuracy={self._alpha!r}, current_interval={self._width!r}, "
            f"intervals={len(self._rows)}, count={self._total})"
        )

    # --- The engine -----------------------------------------------------------------------

    @synchronized
    def _clone(self) -> Timeline:
        twin = Timeline(self._interval, self._max_intervals, self._alpha)
        twin._width, twin._coarsenings, twin._total = self._width, self._coarsenings, self._total
        twin._rows = {index: row.clone() for index, row in self._rows.items()}
        return twin

    def _index_of(self, timestamp: float) -> int:
        index = timestamp / self._width
        # Past 2**52 every double is whole, so this bounds the floor as the native check does.
        if not abs(index) <= _MAX_INDEX:
            raise ValueError("Timeline: timestamp too far from zero for the interval")
        return math.floor(index)

    def _shifts_to_fit(self, low: int, high: int) -> int:
        """Doublings until the span fits: each halves it, rounding up, so a span of two stays."""
        shifts = 0
        while (high >> shifts) - (low >> shifts) >= self._max_intervals:
            shifts += 1
        return shifts

    def _add_values(
        self, times: list[float], values: list[float], flags: list[float] | None
    ) -> None:
        """All or nothing; observations with a non-finite timestamp or latency are skipped."""
        placed = []
        indexes = list(self._rows)
        for position, (timestamp, latency) in enumerate(zip(times, values)):
            if math.isfinite(timestamp) and math.isfinite(latency):
                index = self._index_of(timestamp)
                placed.append((position, index))
                indexes.append(index)
        if not placed:
            return
        if U64_MAX - self._total < len(placed):
            raise OverflowError("Timeline: total count overflow")
        shifts = self._shifts_to_fit(min(indexes), max(indexes))
        width = _widened(self._width, shifts)
        # Coarsening rebuilds every row; otherwise only copies of the rows touched are built.
        working = _coarsened(self._rows, shifts) if shifts else {}
        for position, index in placed:
            at = index >> shifts
            row = working.get(at)
            if row is None:
                live = self._rows.get(at) if shifts == 0 else None
                row = live.clone() if live is not None else _Row(DDSketch(self._alpha), 0)
                working[at] = row
            row.latency.add_value(values[position])
            if flags is not None and flags[position] != 0.0:
                row.errors += 1
        self._commit(working, shifts > 0, width, shifts)
        self._total += len(placed)

    def _merge_from(self, other: Timeline) -> None:
        if self._alpha != other._alpha:
            raise ValueError("Timeline::merge: relative_accuracy mismatch")
        own_mantissa, own_exponent = math.frexp(self._width)
        other_mantissa, other_exponent = math.frexp(other._width)
        if own_mantissa != other_mantissa:
            raise ValueError("Timeline::merge: intervals must differ by a power of two")
        if U64_MAX - self._total < other._total:
            raise OverflowError("Timeline: total count overflow during merge")
        own_shifts = max(0, other_exponent - own_exponent)
        other_shifts = max(0, own_exponent - other_exponent)
        working = _coarsened(self._rows, own_shifts)
        for index in sorted(other._rows):
            _merge_row(working, index >> other_shifts, other._rows[index])
        fit = self._shifts_to_fit(min(working), max(working)) if working else 0
        width = _widened(self._width, own_shifts + fit)
        if fit:
            working = _coarsened(working, fit)
        self._commit(working, True, width, own_shifts + fit)
        self._total += other._total

    def _commit(self, working: dict[int, _Row], complete: bool, width: float, shifts: int) -> None:
        if complete:
            self._rows = working
        else:
            self._rows.update(working)
        self._width = width
        self._coarsenings += shifts

    @synchronized
    def _restore(self, coarsenings: int, rows: list[_RowState]) -> None:
        """Validates the whole snapshot before replacing anything, in the native order."""
        if coarsenings > _MAX_COARSENINGS:
            raise ValueError("Timeline state: the interval overflows")
        width = _widened(self._interval, coarsenings)
        restored: dict[int, _Row] = {}
        first = last = 0
        total = 0
        for state in rows:
            if abs(float(state.index)) > _MAX_INDEX:
                raise ValueError("Timeline state: a row index is out of range")
            if restored and state.index <= last:
                raise ValueError("Timeline state: row indexes must be strictly increasing")
            if restored and state.index - first >= self._max_intervals:
                raise ValueError("Timeline state: rows span more than max_intervals")
            row = _Row(DDSketch(self._alpha), state.errors)
            row.latency.restore_state(state.latency)
            count = row.latency.count()
            if count == 0:
                raise ValueError("Timeline state: a row holds no observations")
            if row.errors > count:
                raise ValueError("Timeline state: a row has more errors than observations")
            if U64_MAX - total < count:
                raise ValueError("Timeline state: the total count overflows")
            total += count
            if not restored:
                first = state.index
            last = state.index
            restored[state.index] = row
        self._rows = restored
        self._width = width
        self._coarsenings = coarsenings
        self._total = total
