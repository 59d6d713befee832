"""Requests, errors and latency over time in fixed memory.

Per interval a request count, an error count and a DDSketch of the latencies, coarsened when
the timestamps span more than max_intervals intervals: the interval doubles, or with round
widths steps along _ROUND_WIDTHS.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

from tallyloom._core_constants import (
    FROM_DICT_NOT_A_DICT,
    TIMELINE_BATCH_LENGTHS,
    TIMELINE_INTERVAL_NOT_ROUND,
    TIMELINE_INTERVAL_OVERFLOW,
    TIMELINE_INTERVAL_RANGE,
    TIMELINE_MAX_INTERVALS_RANGE,
    TIMELINE_MERGE_ACCURACY_MISMATCH,
    TIMELINE_MERGE_BIN_LIMIT_MISMATCH,
    TIMELINE_MERGE_INTERVALS_NOT_POWER_OF_TWO,
    TIMELINE_MERGE_ROUND_WIDTHS_MISMATCH,
    TIMELINE_MERGE_TOTAL_OVERFLOW,
    TIMELINE_RANGE_NOT_A_NUMBER,
    TIMELINE_STATE_BIN_LIMIT_INTEGER,
    TIMELINE_STATE_COARSENINGS_INTEGER,
    TIMELINE_STATE_EACH_ROW_DICT,
    TIMELINE_STATE_INTERVAL_NUMBER,
    TIMELINE_STATE_INTERVAL_OVERFLOWS,
    TIMELINE_STATE_MAX_INTERVALS_INTEGER,
    TIMELINE_STATE_MORE_ROWS_MAX_INTERVALS,
    TIMELINE_STATE_RELATIVE_ACCURACY_NUMBER,
    TIMELINE_STATE_ROUND_WIDTHS_TRUE_OR_FALSE,
    TIMELINE_STATE_ROW_ERRORS_INTEGER,
    TIMELINE_STATE_ROW_HAS_MORE_ERRORS_OBSERVATIONS,
    TIMELINE_STATE_ROW_HAS_MORE_LATENCIES_REQUESTS,
    TIMELINE_STATE_ROW_HOLDS_NO_OBSERVATIONS,
    TIMELINE_STATE_ROW_INDEX_OUT_RANGE,
    TIMELINE_STATE_ROW_INDEX_TYPE,
    TIMELINE_STATE_ROW_INDEXES_STRICTLY_INCREASING,
    TIMELINE_STATE_ROW_LATENCY_DICT,
    TIMELINE_STATE_ROW_REQUESTS_INTEGER,
    TIMELINE_STATE_ROWS_LIST,
    TIMELINE_STATE_ROWS_SPAN_MORE_MAX_INTERVALS,
    TIMELINE_STATE_TOTAL_COUNT_OVERFLOWS,
    TIMELINE_STATE_UNSUPPORTED_VERSION,
    TIMELINE_TIMESTAMP_RANGE,
    TIMELINE_TOTAL_OVERFLOW,
)
from tallyloom._python.bounded_store import DEFAULT_BIN_LIMIT, MAX_BIN_LIMIT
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
from tallyloom._python.state_bytes import Reader, Writer
from tallyloom._python.state_dict import _read_latency_state, latency_section
from tallyloom._python.state_fields import (
    bool_field,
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
_STATE_VERSION = 2  # version 1 had neither round widths nor requests without a latency
_I64 = (-(2**63), 2**63 - 1)
# Seconds; each a whole multiple of the one before, so coarsening merges whole intervals and every
# start (index * width since the epoch) is a round UTC time. Past a day they double.
_ROUND_WIDTHS = (
    *(1.0, 5.0, 15.0, 30.0),  # seconds
    *(60.0, 300.0, 900.0, 1800.0),  # minutes
    *(3600.0, 7200.0, 21600.0, 43200.0, 86400.0),  # hours and a day
)


@dataclass(slots=True)
class _Row:
    latency: DDSketch  # of the requests with a latency
    requests: int
    errors: int

    def clone(self) -> _Row:
        return _Row(self.latency.clone(), self.requests, self.errors)


@dataclass(frozen=True, slots=True)
class _RowState:
    index: int
    # None in states written before requests without a latency were counted: every request then
    # had its latency in the sketch.
    requests: int | None
    errors: int
    latency: DDSketchState


def _round_step_of(interval: float) -> int:
    """The place of a round interval among the round widths."""
    if interval in _ROUND_WIDTHS:
        return _ROUND_WIDTHS.index(interval)
    step = len(_ROUND_WIDTHS) - 1
    width = _ROUND_WIDTHS[-1]
    while width < interval:
        width *= 2.0
        step += 1
    if width != interval:
        raise ValueError(TIMELINE_INTERVAL_NOT_ROUND)
    return step


def _bounded(index: float) -> float:
    return max(-_INDEX_BOUND, min(_INDEX_BOUND, index))


def _merge_row(rows: dict[int, _Row], at: int, row: _Row) -> None:
    target = rows.get(at)
    if target is None:
        rows[at] = row.clone()
        return
    target.latency.merge_from(row.latency)
    target.requests += row.requests
    target.errors += row.errors


def _coarsened(rows: dict[int, _Row], divisor: int) -> dict[int, _Row]:
    """Neighbouring rows merged into one per `divisor`.

    In index order, so the first failing merge is the same on every engine.
    """
    result: dict[int, _Row] = {}
    for index in sorted(rows):
        _merge_row(result, index // divisor, rows[index])
    return result


def _read_row(section: Any, version: int, bin_limit: int) -> _RowState:
    if not isinstance(section, dict):
        raise ValueError(TIMELINE_STATE_EACH_ROW_DICT)
    index = integer_field(
        field(section, "Timeline", "index"),
        *_I64,
        TIMELINE_STATE_ROW_INDEX_TYPE,
    )
    requests = None
    if version >= 2:
        requests = integer_field(
            field(section, "Timeline", "requests"),
            *U64,
            TIMELINE_STATE_ROW_REQUESTS_INTEGER,
        )
    errors = integer_field(
        field(section, "Timeline", "errors"),
        *U64,
        TIMELINE_STATE_ROW_ERRORS_INTEGER,
    )
    latency = field(section, "Timeline", "latency")
    if not isinstance(latency, dict):
        raise ValueError(TIMELINE_STATE_ROW_LATENCY_DICT)
    return _RowState(index, requests, errors, _read_latency_state(latency, bin_limit))


@native_calls
class Timeline(EngineObject):
    """Requests, errors and latency over time, in fixed memory.

    Time is cut into intervals [k * w, (k + 1) * w) of width w (at first `interval`); each
    interval that received observations keeps a count of requests, a count of errors and a
    DDSketch of the latencies (quantiles within `relative_accuracy`). At most `max_intervals`
    intervals are kept: when the timestamps would span more, neighbouring intervals merge and
    the width grows, so a year of data takes the memory of an hour. It doubles; with
    `round_widths` it steps along 1, 5, 15, 30, 60, 300, 900, 1800, 3600, 7200, 21600, 43200
    and 86400 seconds, then doubles, so intervals start on round UTC times. Timestamps may come
    in any order; one before the covered range widens it the same way. Timelines merge when
    their widths differ by a power of two, or when both have round widths (the result has the
    wider one). An observation with a non-finite timestamp is skipped; one with a non-finite
    latency is a request (and maybe an error) with no latency, as DDSketch skips non-finite
    values.
    """

    def __init__(
        self,
        interval: Any = 60.0,
        max_intervals: Any = 1440,
        relative_accuracy: Any = 0.01,
        *,
        round_widths: Any = False,
        bin_limit: Any = DEFAULT_BIN_LIMIT,
    ) -> None:
        """Create an empty timeline.

        `interval` > 0 seconds (or any unit), `max_intervals` in [2, 1048576],
        `relative_accuracy` in [1e-6, 1.0). With `round_widths` the unit is the second and
        `interval` one of the round widths. `bin_limit` bounds each interval's latency sketch,
        as DDSketch's does.
        """
        super().__init__()
        interval = argument("__init__", as_double, interval)
        max_intervals = argument("__init__", as_integer, max_intervals, *U64)
        relative_accuracy = argument("__init__", as_double, relative_accuracy)
        round_widths = argument("__init__", as_bool, round_widths)
        bin_limit = argument("__init__", as_integer, bin_limit, *U64)
        if not (math.isfinite(interval) and interval > 0.0):
            raise ValueError(TIMELINE_INTERVAL_RANGE)
        if not 2 <= max_intervals <= MAX_INTERVALS:
            raise ValueError(TIMELINE_MAX_INTERVALS_RANGE)
        DDSketch(relative_accuracy, bin_limit=bin_limit)  # the rows' sketches check both
        self._interval: float = interval
        self._max_intervals: int = max_intervals
        self._alpha: float = relative_accuracy
        self._bin_limit: int = bin_limit
        self._round_widths: bool = round_widths
        # The place of the constructor's interval among the round widths, or 0.
        self._first_step = _round_step_of(interval) if round_widths else 0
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
            raise ValueError(TIMELINE_BATCH_LENGTHS)
        self._add_values(times, values, flags)

    def merge(self, other: Any) -> None:
        """Add another timeline of the same relative_accuracy into this one, all or nothing.

        The narrower width is coarsened to the wider one; both must have round widths, or neither
        and widths that differ by a power of two. The result keeps this timeline's
        max_intervals, coarsening further if the union spans more.
        """
        snapshot = same_kind("merge", other, Timeline)._clone()
        with self._lock:
            self._merge_from(snapshot)

    @synchronized
    def rows(self) -> list[tuple[float, int, int, float, float, float, float, int]]:
        """One tuple per interval that holds observations, oldest first.

        Each is (start, requests, errors, p50, p95, p99, max, latencies), start being the
        interval's start and latencies how many requests had one; the quantiles and max are NaN
        where none had.
        """
        result = []
        for index in sorted(self._rows):
            row = self._rows[index]
            latency = row.latency
            timed = latency.count() > 0
            result.append(
                (
                    float(index) * self._width,
                    row.requests,
                    row.errors,
                    latency.quantile_of(0.5) if timed else math.nan,
                    latency.quantile_of(0.95) if timed else math.nan,
                    latency.quantile_of(0.99) if timed else math.nan,
                    latency.max() if timed else math.nan,
                    latency.count(),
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
            raise ValueError(TIMELINE_RANGE_NOT_A_NUMBER)
        first = math.floor(_bounded(start / self._width))
        last = math.ceil(_bounded(end / self._width)) - 1
        combined = DDSketch(self._alpha, bin_limit=self._bin_limit)
        for index in sorted(self._rows):
            if first <= index <= last:
                combined.merge_from(self._rows[index].latency)
        return combined.quantile_of(q)

    @synchronized
    def current_interval(self) -> float:
        """The width of the intervals now: `interval`, grown at each coarsening."""
        return self._width

    @synchronized
    def count(self) -> int:
        """The number of requests recorded, with a latency or not."""
        return self._total

    @synchronized
    def memory_bytes(self) -> int:
        """The bytes the native timeline holds.

        112, plus per interval 56 and its latency sketch's memory_bytes().
        """
        return 112 + sum(56 + row.latency.memory_bytes() for row in self._rows.values())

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

        Its fields: version, interval, max_intervals, relative_accuracy, round_widths,
        coarsenings and rows, each {index, requests, errors, latency} with the latency sketch
        in the form of a StreamLog state's latency section.
        """
        return {
            "version": _STATE_VERSION,
            "interval": self._interval,
            "max_intervals": self._max_intervals,
            "relative_accuracy": self._alpha,
            # Only a limit the user chose is written, as a DDSketch section writes its own.
            **({"bin_limit": self._bin_limit} if self._bin_limit != DEFAULT_BIN_LIMIT else {}),
            "round_widths": self._round_widths,
            "coarsenings": self._coarsenings,
            "rows": [
                {
                    "index": index,
                    "requests": self._rows[index].requests,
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
            raise TypeError(FROM_DICT_NOT_A_DICT)
        version = integer_field(
            field(state, "Timeline", "version"),
            1,
            _STATE_VERSION,
            TIMELINE_STATE_UNSUPPORTED_VERSION,
        )
        interval = number_field(
            field(state, "Timeline", "interval"), TIMELINE_STATE_INTERVAL_NUMBER
        )
        max_intervals = integer_field(
            field(state, "Timeline", "max_intervals"),
            2,
            MAX_INTERVALS,
            TIMELINE_STATE_MAX_INTERVALS_INTEGER,
        )
        accuracy = number_field(
            field(state, "Timeline", "relative_accuracy"),
            TIMELINE_STATE_RELATIVE_ACCURACY_NUMBER,
        )
        round_widths = version >= 2 and bool_field(
            field(state, "Timeline", "round_widths"),
            TIMELINE_STATE_ROUND_WIDTHS_TRUE_OR_FALSE,
        )
        bin_limit = DEFAULT_BIN_LIMIT
        if dict.__contains__(state, "bin_limit"):
            bin_limit = integer_field(
                dict.__getitem__(state, "bin_limit"),
                1,
                MAX_BIN_LIMIT,
                TIMELINE_STATE_BIN_LIMIT_INTEGER,
            )
        timeline = Timeline(
            interval, max_intervals, accuracy, round_widths=round_widths, bin_limit=bin_limit
        )
        coarsenings = integer_field(
            field(state, "Timeline", "coarsenings"),
            *U64,
            TIMELINE_STATE_COARSENINGS_INTEGER,
        )
        sections = list_field(
            field(state, "Timeline", "rows"),
            max_intervals,
            TIMELINE_STATE_ROWS_LIST,
            TIMELINE_STATE_MORE_ROWS_MAX_INTERVALS,
        )
        timeline._restore(
            coarsenings, [_read_row(section, version, bin_limit) for section in sections]
        )
        return timeline

    # Binary: interval (f64), max_intervals (u32), relative_accuracy (f64), bin_limit (u32),
    # round_widths (u8), coarsenings (u64), the row count (u32), then per row by index its
    # index (i64), requests and errors (u64 each) and its DDSketch without accuracy and limit.

    @synchronized
    def to_bytes(self) -> bytes:
        """The state as compact bytes, for from_bytes(), files and pickles."""
        writer = Writer("Timeline")
        writer.pack(
            "dIdIBQI",
            self._interval,
            self._max_intervals,
            self._alpha,
            self._bin_limit,
            self._round_widths,
            self._coarsenings,
            len(self._rows),
        )
        for index in sorted(self._rows):
            row = self._rows[index]
            writer.pack("qQQ", index, row.requests, row.errors)
            writer.sketch_core(row.latency.export_state())
        return writer.done()

    @staticmethod
    def _built_from_bytes(data: Any) -> Timeline:
        reader = Reader("Timeline", data)
        interval, max_intervals, accuracy, bin_limit, round_widths, coarsenings, size = reader.take(
            "dIdIBQI"
        )
        # Each row takes 64 bytes at least: a false count runs out of bytes soon.
        rows = []
        for _ in range(size):
            index, requests, errors = reader.take("qQQ")
            rows.append((index, requests, errors, reader.sketch_core(accuracy, bin_limit)))
        reader.end()
        if not 2 <= max_intervals <= MAX_INTERVALS:
            raise ValueError(TIMELINE_STATE_MAX_INTERVALS_INTEGER)
        if round_widths > 1:
            raise ValueError(TIMELINE_STATE_ROUND_WIDTHS_TRUE_OR_FALSE)
        if not 1 <= bin_limit <= MAX_BIN_LIMIT:
            raise ValueError(TIMELINE_STATE_BIN_LIMIT_INTEGER)
        timeline = Timeline(
            interval, max_intervals, accuracy, round_widths=round_widths == 1, bin_limit=bin_limit
        )
        if size > max_intervals:
            raise ValueError(TIMELINE_STATE_MORE_ROWS_MAX_INTERVALS)
        states = [
            _RowState(index, requests, errors, fields.state(bin_limit))
            for index, requests, errors, fields in rows
        ]
        timeline._restore(coarsenings, states)
        return timeline

    @synchronized
    def __repr__(self) -> str:
        return (
            f"Timeline(interval={self._interval!r}, max_intervals={self._max_intervals}, "
            f"relative_accuracy={self._alpha!r}, current_interval={self._width!r}, "
            f"intervals={len(self._rows)}, count={self._total}"
            f"{', round_widths=True' if self._round_widths else ''}"
            f"{f', bin_limit={self._bin_limit}' if self._bin_limit != DEFAULT_BIN_LIMIT else ''})"
        )

    # --- The engine -----------------------------------------------------------------------

    @synchronized
    def _clone(self) -> Timeline:
        twin = Timeline(
            self._interval,
            self._max_intervals,
            self._alpha,
            round_widths=self._round_widths,
            bin_limit=self._bin_limit,
        )
        twin._width, twin._coarsenings, twin._total = self._width, self._coarsenings, self._total
        twin._rows = {index: row.clone() for index, row in self._rows.items()}
        return twin

    def _index_of(self, timestamp: float) -> int:
        index = timestamp / self._width
        # Past 2**52 every double is whole, so this bounds the floor as the native check does.
        if not abs(index) <= _MAX_INDEX:
            raise ValueError(TIMELINE_TIMESTAMP_RANGE)
        return math.floor(index)

    def _step(self) -> int:
        """The place of the current width among all the widths this timeline can take."""
        return self._first_step + self._coarsenings

    def _step_ratio(self, step: int) -> int:
        """How many intervals at a step make one at the next."""
        if not self._round_widths or step + 1 >= len(_ROUND_WIDTHS):
            return 2
        return int(_ROUND_WIDTHS[step + 1] / _ROUND_WIDTHS[step])

    def _widened(self, width: float, step: int, steps: int) -> float:
        """The width `steps` steps on from `step`, refused where it would stop being finite."""
        for i in range(steps):
            width *= float(self._step_ratio(step + i))
            if math.isinf(width):
                raise ValueError(TIMELINE_INTERVAL_OVERFLOW)
        return width

    def _divisor(self, step: int, steps: int) -> int:
        """Of an index, `steps` steps on from `step`."""
        divisor = 1
        for i in range(steps):
            divisor *= self._step_ratio(step + i)
        return divisor

    def _to_fit(self, low: int, high: int, step: int) -> tuple[int, int]:
        """Steps from `step` until the span fits, and their divisor.

        Each divides the span, rounding up, so a span of two stays.
        """
        steps = 0
        divisor = 1
        while high // divisor - low // divisor >= self._max_intervals:
            divisor *= self._step_ratio(step + steps)
            steps += 1
        return steps, divisor

    def _add_values(
        self, times: list[float], values: list[float], flags: list[float] | None
    ) -> None:
        """All or nothing; observations with a non-finite timestamp are skipped."""
        placed = []
        indexes = list(self._rows)
        for position, timestamp in enumerate(times):
            if math.isfinite(timestamp):
                index = self._index_of(timestamp)
                placed.append((position, index))
                indexes.append(index)
        if not placed:
            return
        if U64_MAX - self._total < len(placed):
            raise OverflowError(TIMELINE_TOTAL_OVERFLOW)
        steps, divisor = self._to_fit(min(indexes), max(indexes), self._step())
        width = self._widened(self._width, self._step(), steps)
        # Coarsening rebuilds every row; otherwise only copies of the rows touched are built.
        working = _coarsened(self._rows, divisor) if steps else {}
        for position, index in placed:
            at = index // divisor
            row = working.get(at)
            if row is None:
                live = self._rows.get(at) if steps == 0 else None
                row = (
                    live.clone()
                    if live is not None
                    else _Row(DDSketch(self._alpha, bin_limit=self._bin_limit), 0, 0)
                )
                working[at] = row
            row.latency.add_value(values[position])
            row.requests += 1
            if flags is not None and flags[position] != 0.0:
                row.errors += 1
        self._commit(working, steps > 0, width, steps)
        self._total += len(placed)

    def _merge_from(self, other: Timeline) -> None:
        if self._alpha != other._alpha:
            raise ValueError(TIMELINE_MERGE_ACCURACY_MISMATCH)
        if self._bin_limit != other._bin_limit:
            raise ValueError(TIMELINE_MERGE_BIN_LIMIT_MISMATCH)
        if self._round_widths != other._round_widths:
            raise ValueError(TIMELINE_MERGE_ROUND_WIDTHS_MISMATCH)
        if self._round_widths:
            own_steps = max(0, other._step() - self._step())
            other_steps = max(0, self._step() - other._step())
        else:
            own_mantissa, own_exponent = math.frexp(self._width)
            other_mantissa, other_exponent = math.frexp(other._width)
            if own_mantissa != other_mantissa:
                raise ValueError(TIMELINE_MERGE_INTERVALS_NOT_POWER_OF_TWO)
            own_steps = max(0, other_exponent - own_exponent)
            other_steps = max(0, own_exponent - other_exponent)
        if U64_MAX - self._total < other._total:
            raise OverflowError(TIMELINE_MERGE_TOTAL_OVERFLOW)
        working = _coarsened(self._rows, self._divisor(self._step(), own_steps))
        other_divisor = self._divisor(other._step(), other_steps)
        for index in sorted(other._rows):
            _merge_row(working, index // other_divisor, other._rows[index])
        steps, divisor = (
            self._to_fit(min(working), max(working), self._step() + own_steps)
            if working
            else (0, 1)
        )
        width = self._widened(self._width, self._step(), own_steps + steps)
        if steps:
            working = _coarsened(working, divisor)
        self._commit(working, True, width, own_steps + steps)
        self._total += other._total

    def _commit(self, working: dict[int, _Row], complete: bool, width: float, steps: int) -> None:
        if complete:
            self._rows = working
        else:
            self._rows.update(working)
        self._width = width
        self._coarsenings += steps

    @synchronized
    def _restore(self, coarsenings: int, rows: list[_RowState]) -> None:
        """Validates the whole snapshot before replacing anything, in the native order."""
        if coarsenings > _MAX_COARSENINGS:
            raise ValueError(TIMELINE_STATE_INTERVAL_OVERFLOWS)
        width = self._widened(self._interval, self._first_step, coarsenings)
        restored: dict[int, _Row] = {}
        first = last = 0
        total = 0
        for state in rows:
            if abs(float(state.index)) > _MAX_INDEX:
                raise ValueError(TIMELINE_STATE_ROW_INDEX_OUT_RANGE)
            if restored and state.index <= last:
                raise ValueError(TIMELINE_STATE_ROW_INDEXES_STRICTLY_INCREASING)
            if restored and state.index - first >= self._max_intervals:
                raise ValueError(TIMELINE_STATE_ROWS_SPAN_MORE_MAX_INTERVALS)
            row = _Row(DDSketch(self._alpha, bin_limit=self._bin_limit), 0, state.errors)
            row.latency.restore_state(state.latency)
            latencies = row.latency.count()
            row.requests = latencies if state.requests is None else state.requests
            if row.requests == 0:
                raise ValueError(TIMELINE_STATE_ROW_HOLDS_NO_OBSERVATIONS)
            if latencies > row.requests:
                raise ValueError(TIMELINE_STATE_ROW_HAS_MORE_LATENCIES_REQUESTS)
            if row.errors > row.requests:
                raise ValueError(TIMELINE_STATE_ROW_HAS_MORE_ERRORS_OBSERVATIONS)
            if U64_MAX - total < row.requests:
                raise ValueError(TIMELINE_STATE_TOTAL_COUNT_OVERFLOWS)
            total += row.requests
            if not restored:
                first = state.index
            last = state.index
            restored[state.index] = row
        self._rows = restored
        self._width = width
        self._coarsenings = coarsenings
        self._total = total
