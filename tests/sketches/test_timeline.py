"""Timeline on both engines.

Per-interval figures against the exact truth, coarsening (doubling and round widths), requests
without a latency, ranges, merges, limits and the state dictionary.
"""

import collections
import copy
import json
import math
import pickle
import random
import re

import numpy as np
import pytest

import tallyloom._native
import tallyloom._python
from support import (
    I64_MAX,
    U64_MAX,
    answer_or_error,
    assert_merged_across_processes_alike,
    assert_refused,
)
from tallyloom import _core_constants as core

# A representative is within alpha of its values, give or take the rounding the sketch forgives.
SLACK = 16 * np.finfo(float).eps
ACCURACY_ERROR = core.DD_SKETCH_RELATIVE_ACCURACY_RANGE
TOO_FAR = core.TIMELINE_TIMESTAMP_RANGE
LENGTHS = core.TIMELINE_BATCH_LENGTHS
SPARSE_CAPACITY = core.DD_SKETCH_SPARSE_CAPACITY
ROUND_INTERVAL = core.TIMELINE_INTERVAL_NOT_ROUND
MIXED_MODES = core.TIMELINE_MERGE_ROUND_WIDTHS_MISMATCH


def observations(seed, n, start, span, untimed=0.0):
    """Shuffled timestamps over [start, start + span), log-normal latencies, 5 % errors.

    A share `untimed` of the latencies are NaN: requests logged without one.
    """
    rng = np.random.default_rng(seed)
    times = rng.uniform(start, start + span, n)
    latencies = rng.lognormal(3.0, 1.0, n)
    latencies[rng.random(n) < untimed] = math.nan
    errors = rng.random(n) < 0.05
    return times, latencies, errors


def timeline_of(kind, data, *config, **options):
    timeline = kind(*config, **options)
    timeline.add_batch(*data)
    return timeline


def exact_quantile(values, q):
    ordered = np.sort(values)
    return float(ordered[max(math.ceil(len(ordered) * q), 1) - 1])


def assert_close(answer, exact, alpha):
    assert abs(answer - exact) <= (alpha + SLACK) * abs(exact), (answer, exact)


def assert_rows_exact(timeline, data, alpha):
    """Each row against the observations of its interval, at the timeline's current width."""
    times, latencies, errors = data
    width = timeline.current_interval()
    groups = collections.defaultdict(list)
    for time, latency, error in zip(times.tolist(), latencies.tolist(), errors.tolist()):
        groups[math.floor(time / width)].append((latency, error))
    rows = timeline.rows()
    assert [row[0] for row in rows] == [index * width for index in sorted(groups)]
    for (_, requests, failed, p50, p95, p99, largest, timed), index in zip(rows, sorted(groups)):
        group = groups[index]
        values = np.array([latency for latency, _ in group if not math.isnan(latency)])
        assert (requests, failed, timed) == (len(group), sum(e for _, e in group), len(values))
        if not len(values):
            assert all(math.isnan(answer) for answer in (p50, p95, p99, largest))
            continue
        for answer, q in ((p50, 0.5), (p95, 0.95), (p99, 0.99)):
            assert_close(answer, exact_quantile(values, q), alpha)
        assert largest == values.max()
    assert timeline.count() == len(times)


def view(timeline):
    return timeline.to_dict(), timeline.rows(), repr(timeline)


# --- Rows, coarsening, ranges ----------------------------------------------------------------


@pytest.mark.parametrize("alpha", [0.01, 0.05])
def test_rows_match_the_exact_figures_of_each_interval(engine, alpha):
    data = observations(1, 30_000, 1_700_000_040.0, 3_600.0)  # 60 whole intervals
    timeline = timeline_of(engine.Timeline, data, 60.0, 1440, alpha)
    assert timeline.current_interval() == 60.0
    assert len(timeline.rows()) == 60
    assert_rows_exact(timeline, data, alpha)


@pytest.mark.parametrize(
    "start, span, max_intervals, width",
    [
        (0.0, 1_000.0, 16, 64.0),  # 1,000 one-second intervals need a width of 64 to fit in 16
        (-3_000.0, 10.0, 2, 8.0),  # -3000 / 8 and -2990 / 8 fall in neighbouring intervals
        (1.7e9, 365 * 86_400.0, 1440, 32_768.0),  # a year at one-second resolution
    ],
)
def test_coarsening_doubles_the_interval_until_the_span_fits(
    engine, start, span, max_intervals, width
):
    data = observations(2, 20_000, start, span)
    timeline = timeline_of(engine.Timeline, data, 1.0, max_intervals)
    assert timeline.current_interval() == width
    assert len(timeline.rows()) <= max_intervals
    assert_rows_exact(timeline, data, 0.01)
    assert repr(timeline).startswith("Timeline(interval=1.0, ")


ROUND_WIDTHS = [1, 5, 15, 30, 60, 300, 900, 1800, 3600, 7200, 21600, 43200, 86400]


@pytest.mark.parametrize(
    "start, span, interval, max_intervals, width",
    [
        (1.7e9 + 0.5, 3 * 86_400.0, 1.0, 1440, 300.0),  # three days of seconds in 864 intervals
        (1.7e9, 365 * 86_400.0, 60.0, 1440, 43_200.0),  # a year of minutes in half days
        (1.7e9, 10 * 365 * 86_400.0, 60.0, 1440, 4 * 86_400.0),  # then days doubling
        (1.7e9 - 18_000.0, 86_400.0, 60.0, 30, 3_600.0),  # doubling: 3,840 s from 16:32
        (1.7e9 - 100.0, 10_000.0, 5.0, 8, 1_800.0),  # doubling: 2,560 s
        (-50_000.0, 1_000.0, 15.0, 2, 900.0),  # before the epoch too
    ],
)
def test_round_widths_coarsen_to_round_utc_boundaries(
    engine, start, span, interval, max_intervals, width
):
    data = observations(12, 20_000, start, span, 0.1)
    timeline = timeline_of(engine.Timeline, data, interval, max_intervals, round_widths=True)
    assert timeline.current_interval() == width
    days = width / 86_400
    assert width in ROUND_WIDTHS or (days.is_integer() and int(days).bit_count() == 1)
    assert all(row[0] % width == 0 for row in timeline.rows())
    assert_rows_exact(timeline, data, 0.01)
    assert timeline == engine.Timeline.from_dict(timeline.to_dict())
    assert repr(timeline).endswith("count=20000, round_widths=True)")


@pytest.mark.parametrize(
    "interval, message",
    [
        (1.0, None),
        (43_200.0, None),
        (86_400.0 * 2**40, None),
        (7.0, ROUND_INTERVAL),
        (0.5, ROUND_INTERVAL),
        (120.0, ROUND_INTERVAL),
        (3 * 86_400.0, ROUND_INTERVAL),
        (math.inf, core.TIMELINE_INTERVAL_RANGE),
    ],
)
def test_round_widths_start_at_a_round_interval(engine, interval, message):
    if message is None:
        assert engine.Timeline(interval, round_widths=True).current_interval() == interval
    else:
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            engine.Timeline(interval, round_widths=True)
    assert engine.Timeline(7.0, round_widths=False).current_interval() == 7.0


def test_earlier_and_later_timestamps_widen_the_range_alike(engine):
    timeline = engine.Timeline(10.0, 4)
    timeline.add(100.0, 1.0)
    timeline.add(139.0, 2.0)  # intervals 10..13 at width 10
    assert timeline.current_interval() == 10.0
    timeline.add(99.0, 3.0)  # interval 9 makes five: 20 wide, intervals 4..6
    assert timeline.current_interval() == 20.0
    timeline.add(180.0, 4.0, True)  # interval 9 at width 20 makes six: 40 wide, 2..4
    assert timeline.current_interval() == 40.0
    assert [row[:3] for row in timeline.rows()] == [(80.0, 2, 0), (120.0, 1, 0), (160.0, 1, 1)]


@pytest.mark.parametrize("round_widths, width", [(False, 128.0), (True, 300.0)])
def test_any_order_and_any_partition_give_the_same_state(engine, round_widths, width):
    times, latencies, errors = observations(3, 4_000, 0.0, 5_000.0, 0.1)
    config = (1.0, 50)
    mode = {"round_widths": round_widths}
    whole = timeline_of(engine.Timeline, (times, latencies, errors), *config, **mode)
    assert whole.current_interval() == width
    order = np.argsort(-times)  # latest first: every batch starts before the covered range
    backwards = engine.Timeline(*config, **mode)
    for chunk in np.array_split(order, 40):
        backwards.add_batch(times[chunk], latencies[chunk], errors[chunk])
    one_by_one = engine.Timeline(*config, **mode)
    for time, latency, error in zip(times.tolist(), latencies.tolist(), errors.tolist()):
        one_by_one.add(time, latency, error)
    merged = engine.Timeline(*config, **mode)
    for part in np.array_split(np.argsort(times), 4):  # a narrower width each, then merged
        part_data = (times[part], latencies[part], errors[part])
        merged.merge(timeline_of(engine.Timeline, part_data, *config, **mode))
    assert backwards == whole
    assert one_by_one == whole
    assert merged == whole
    assert merged.to_dict() == whole.to_dict()


def test_quantiles_over_ranges_of_whole_intervals(engine):
    data = observations(4, 20_000, 0.0, 600.0)
    timeline = timeline_of(engine.Timeline, data, 60.0)
    times, latencies, _ = data
    for start, end in [(None, None), (0.0, 60.0), (59.0, 61.0), (120.0, None), (None, 300.5)]:
        low = -math.inf if start is None else math.floor(start / 60.0) * 60.0
        high = math.inf if end is None else math.ceil(end / 60.0) * 60.0
        chosen = latencies[(times >= low) & (times < high)]
        for q in (0.0, 0.1, 0.5, 0.99, 1.0):
            assert_close(timeline.quantile(q, start, end), exact_quantile(chosen, q), 0.01)
    assert timeline.quantile(0.5, 700.0, 800.0) == 0.0
    assert timeline.quantile(0.5, start=300.0, end=120.0) == 0.0
    with pytest.raises(ValueError, match=r"^Quantile must be in \[0, 1\]$"):
        timeline.quantile(math.nan)
    with pytest.raises(ValueError, match=r"^Timeline: start and end must not be NaN$"):
        timeline.quantile(0.5, math.nan)


def test_non_finite_timestamps_are_skipped_and_latencies_left_out(engine):
    timeline = engine.Timeline()
    timeline.add_batch(
        [math.nan, 10.0, math.inf, 20.0, 70.0],
        [1.0, math.nan, 2.0, 3.0, -math.inf],
        [True, True, True, False, True],
    )
    timeline.add(-math.inf, 1.0, True)
    first, second = timeline.rows()
    assert first[:3] + first[6:] == (0.0, 2, 1, 3.0, 1)
    assert second[:3] + second[7:] == (60.0, 1, 1, 0)
    assert all(math.isnan(value) for value in second[3:7])
    assert timeline.count() == 3
    assert timeline.quantile(0.5, 60.0) == 0.0


@pytest.mark.parametrize("untimed", [0.3, 1.0])
def test_requests_without_a_latency_count_in_their_rows(engine, untimed):
    data = observations(11, 20_000, 0.0, 7_200.0, untimed)
    timeline = timeline_of(engine.Timeline, data, 1.0, 100)
    assert timeline.current_interval() == 128.0
    assert_rows_exact(timeline, data, 0.01)
    finite = data[1][~np.isnan(data[1])]
    expected = exact_quantile(finite, 0.9) if len(finite) else 0.0
    assert_close(timeline.quantile(0.9), expected, 0.01)


# --- Merges ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "widths, round_widths",
    [
        ((60.0, 120.0), False),
        ((120.0, 60.0), False),
        ((30.0, 240.0), False),
        ((60.0, 900.0), True),
        ((3_600.0, 5.0), True),
        ((15.0, 172_800.0), True),
    ],
)
def test_merging_coarsens_to_the_wider_interval(engine, widths, round_widths):
    first = observations(5, 3_000, 0.0, 7_200.0, 0.2)
    second = observations(6, 3_000, 3_600.0, 7_200.0)
    mode = {"round_widths": round_widths}
    merged = timeline_of(engine.Timeline, first, widths[0], **mode)
    merged.merge(timeline_of(engine.Timeline, second, widths[1], **mode))
    wider = max(widths)
    expected = timeline_of(engine.Timeline, first, wider, **mode)
    expected.add_batch(*second)
    assert merged.current_interval() == wider
    assert merged.rows() == expected.rows()
    assert merged.count() == 6_000


def test_merging_keeps_max_intervals_and_itself(engine):
    timeline = timeline_of(engine.Timeline, observations(7, 500, 0.0, 100.0), 1.0, 128)
    far = timeline_of(engine.Timeline, observations(8, 500, 1_000.0, 100.0), 1.0, 1440)
    timeline.merge(far)
    assert timeline.current_interval() == 16.0
    assert len(timeline.rows()) <= 128
    rows = timeline.rows()
    timeline.merge(timeline)
    assert [row[1:3] for row in timeline.rows()] == [(2 * n, 2 * e) for _, n, e, *_ in rows]


REFUSALS = [
    (lambda t: t.add(1e300, 1.0), ValueError, TOO_FAR),
    (lambda t: t.add_batch([1.0, -1e18], [1.0, 2.0]), ValueError, TOO_FAR),
    (lambda t: t.add_batch([1.0, 2.0], [1.0]), ValueError, LENGTHS),
    (lambda t: t.add_batch([1.0, 2.0], [1.0, 2.0], [True]), ValueError, LENGTHS),
    (lambda t: t.add_batch(np.ones((2, 2)), [1.0, 2.0]), ValueError, None),
    (lambda t: t.add_batch([1.0, "x"], [1.0, 2.0]), RuntimeError, None),
    # one interval holding more than 1,024 bins of one sign
    (
        lambda t: t.add_batch(np.zeros(1_500), np.geomspace(1e-3, 1e9, 1_500)),
        ValueError,
        core.DD_SKETCH_DENSE_CAPACITY,
    ),
    (
        lambda t: t.merge(type(t)(90.0)),
        ValueError,
        core.TIMELINE_MERGE_INTERVALS_NOT_POWER_OF_TWO,
    ),
    (
        lambda t: t.merge(type(t)(60.0, 1440, 0.02)),
        ValueError,
        core.TIMELINE_MERGE_ACCURACY_MISMATCH,
    ),
    (lambda t: t.merge(type(t)(60.0, round_widths=True)), ValueError, MIXED_MODES),
    (lambda t: type(t)(60.0, round_widths=True).merge(t), ValueError, MIXED_MODES),
    (lambda t: t.merge(None), TypeError, None),
    (lambda t: t.add("now", 1.0), TypeError, None),
]


@pytest.mark.parametrize("action, kind, message", REFUSALS)
def test_refused_calls_change_nothing(engine, action, kind, message):
    timeline = engine.Timeline(60.0, 4)
    timeline.add_batch(np.arange(0.0, 240.0, 30.0), np.geomspace(1e-3, 1e3, 8), [1, 0] * 4)
    timeline.add(45.0, 1e3)
    assert_refused(timeline, action, kind, message, view=view)


def test_an_unordered_batch_raises_the_first_refusal_in_its_order(engine):
    # Interleaved, so the batch is taken as unordered and gathered by interval. Interval 1 runs
    # out of bins half-way; interval 0, gathered first, holds a refused latency at the end.
    timeline = engine.Timeline(60.0, 4)
    timeline.add(30.0, 2.0)
    times = np.tile([30.0, 90.0], 2_000)
    latencies = np.ones(4_000)
    latencies[1::2] = np.geomspace(1e-3, 1e9, 2_000)
    latencies[-2] = 1e-320
    assert_refused(
        timeline,
        lambda t: t.add_batch(times, latencies),
        ValueError,
        core.DD_SKETCH_DENSE_CAPACITY,
        view=view,
    )


def test_a_coarsening_that_cannot_merge_changes_nothing(engine):
    # Two intervals that fit apart, but not once coarsening pairs them.
    timeline = engine.Timeline(60.0, 4)
    timeline.add_batch(np.zeros(600), np.geomspace(1e-3, 1e3, 600))
    timeline.add_batch(np.full(600, 60.0), np.geomspace(1e4, 1e10, 600))
    far = engine.Timeline(60.0, 4)
    far.add(1e4, 1.0)
    for action in (lambda t: t.add(1e4, 1.0), lambda t: t.merge(far)):
        assert_refused(timeline, action, ValueError, SPARSE_CAPACITY, view=view)


def test_counts_are_checked_never_wrapped(engine):
    full = engine.Timeline.from_dict(row_state(count_bins={"0": I64_MAX, "1": I64_MAX}))
    assert full.count() == U64_MAX - 1
    full.add(10.0, 1.5)  # a bin of its own
    assert full.count() == U64_MAX
    for action, kind, message in [
        (lambda t: t.add(10.0, 1.0), OverflowError, core.TIMELINE_TOTAL_OVERFLOW),
        (lambda t: t.merge(t), OverflowError, core.TIMELINE_MERGE_TOTAL_OVERFLOW),
    ]:
        assert_refused(full, action, kind, message, view=view)


@pytest.mark.parametrize(
    "config, message",
    [
        ((0.0,), core.TIMELINE_INTERVAL_RANGE),
        ((math.inf,), core.TIMELINE_INTERVAL_RANGE),
        ((math.nan,), core.TIMELINE_INTERVAL_RANGE),
        ((60.0, 1), core.TIMELINE_MAX_INTERVALS_RANGE),
        ((60.0, 2**20 + 1), core.TIMELINE_MAX_INTERVALS_RANGE),
        ((60.0, 10, 0.0), ACCURACY_ERROR),
    ],
)
def test_configuration_is_checked(engine, config, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        engine.Timeline(*config)


def test_memory_counts_each_interval_and_its_sketch(engine):
    timeline = engine.Timeline(1.0, 4)
    empty = timeline.memory_bytes()
    timeline.add(0.5, 1.0)
    one = timeline.memory_bytes()
    timeline.add(0.6, 1.0)  # the same bin of the same interval
    assert timeline.memory_bytes() == one
    timeline.add(1.5, 1.0)
    assert timeline.memory_bytes() - one == one - empty
    timeline.add(1.6, 1000.0)
    sketch = engine.DDSketch()
    sketch.add_batch([1.0, 1000.0])
    assert timeline.memory_bytes() == one + 56 + sketch.memory_bytes()
    timeline.reset()
    assert timeline.memory_bytes() == empty


def test_reset_returns_to_the_configured_interval(engine):
    timeline = timeline_of(engine.Timeline, observations(9, 100, 0.0, 1e5), 1.0, 10)
    assert timeline.current_interval() > 1.0
    timeline.reset()
    assert timeline == engine.Timeline(1.0, 10)
    assert (timeline.rows(), timeline.count(), timeline.current_interval()) == ([], 0, 1.0)


# --- State ----------------------------------------------------------------------------------


def test_state_dictionary_format(engine):
    timeline = engine.Timeline(60.0, 4, round_widths=True)
    timeline.add(30.0, 2.0, True)
    timeline.add(45.0, math.nan)
    timeline.add(-1.0, 1.0)
    assert timeline.to_dict() == {
        "version": 2,
        "interval": 60.0,
        "max_intervals": 4,
        "relative_accuracy": 0.01,
        "round_widths": True,
        "coarsenings": 0,
        "rows": [
            {"index": -1, "requests": 1, "errors": 0, "latency": latency_section(1.0, {"0": 1})},
            {"index": 0, "requests": 2, "errors": 1, "latency": latency_section(2.0, {"35": 1})},
        ],
    }


def test_states_before_requests_without_latency_read_as_all_with_latency(engine):
    old = {
        "version": 1,
        "interval": 1.0,
        "max_intervals": 4,
        "relative_accuracy": 0.01,
        "coarsenings": 3,
        "rows": [
            {"index": -2, "errors": 1, "latency": latency_section(1.0, {"0": 2})},
            {"index": 1, "errors": 0, "latency": latency_section(1.0, {"0": 1})},
        ],
    }
    timeline = engine.Timeline.from_dict(old)
    assert [row[:3] + row[6:] for row in timeline.rows()] == [
        (-16.0, 2, 1, 1.0, 2),
        (8.0, 1, 0, 1.0, 1),
    ]
    assert timeline.to_dict() == dict(
        old,
        version=2,
        round_widths=False,
        rows=[dict(row, requests=n) for row, n in zip(old["rows"], [2, 1])],
    )
    assert timeline.count() == 3
    timeline.add(20.0, 1.0)  # goes on coarsening from the stored width
    assert timeline.current_interval() == 16.0


def latency_section(value, bins):
    return {
        "alpha": 0.01,
        "zero_count": 0,
        "count": sum(bins.values()),
        "min": value,
        "max": value,
        "positive": bins,
        "negative": {},
    }


def test_states_round_trip_through_json_pickle_and_copies(engine):
    timeline = timeline_of(engine.Timeline, observations(10, 2_000, 0.0, 1e4), 1.0, 100)
    restored = [
        engine.Timeline.from_dict(json.loads(json.dumps(timeline.to_dict()))),
        copy.copy(timeline),
        copy.deepcopy(timeline),
        *(pickle.loads(pickle.dumps(timeline, protocol)) for protocol in range(6)),
    ]
    for twin in restored:
        assert type(twin) is engine.Timeline
        assert twin == timeline
        assert twin is not timeline
        twin.add(5e4, 1.0)  # each goes on exactly like the original, and alone
        assert twin != timeline
    original = copy.deepcopy(timeline)
    original.add(5e4, 1.0)
    assert all(twin == original for twin in restored)
    assert repr(timeline) == (
        "Timeline(interval=1.0, max_intervals=100, relative_accuracy=0.01, "
        "current_interval=128.0, intervals=79, count=2000)"
    )


def row_state(index=0, errors=0, count_bins=None, coarsenings=0, requests=None):
    """A one-row state of Timeline(60.0, 4); the row holds 1.0 once, or the given bins.

    Its requests are those latencies unless given.
    """
    bins = {"0": 1} if count_bins is None else count_bins
    requests = sum(bins.values()) if requests is None else requests
    latency = latency_section(1.0, bins)
    return {
        "version": 2,
        "interval": 60.0,
        "max_intervals": 4,
        "relative_accuracy": 0.01,
        "round_widths": False,
        "coarsenings": coarsenings,
        "rows": [{"index": index, "requests": requests, "errors": errors, "latency": latency}],
    }


def with_rows(*indexes):
    state = row_state()
    state["rows"] = [copy.deepcopy(dict(state["rows"][0], index=index)) for index in indexes]
    return state


def past_the_total():
    state = with_rows(0, 1)
    state["rows"][0]["requests"] = 2
    state["rows"][1]["requests"] = U64_MAX
    return state


def changed(change, state=None):
    state = row_state() if state is None else state
    change(state)
    return state


STATE_REFUSALS = [
    (changed(lambda s: s.pop("rows")), "Timeline state: missing 'rows'"),
    (changed(lambda s: s["rows"][0].pop("errors")), "Timeline state: missing 'errors'"),
    (dict(row_state(), version=0), core.TIMELINE_STATE_UNSUPPORTED_VERSION),
    (dict(row_state(), version=3), core.TIMELINE_STATE_UNSUPPORTED_VERSION),
    (changed(lambda s: s.pop("round_widths")), "Timeline state: missing 'round_widths'"),
    (dict(row_state(), round_widths=1), core.TIMELINE_STATE_ROUND_WIDTHS_TRUE_OR_FALSE),
    (dict(row_state(), round_widths=True, interval=90.0), ROUND_INTERVAL),
    (
        dict(row_state(), round_widths=True, coarsenings=1_100),
        core.TIMELINE_INTERVAL_OVERFLOW,
    ),
    (changed(lambda s: s["rows"][0].pop("requests")), "Timeline state: missing 'requests'"),
    (
        row_state(requests=2**64),
        core.TIMELINE_STATE_ROW_REQUESTS_INTEGER,
    ),
    (dict(row_state(), interval="60"), core.TIMELINE_STATE_INTERVAL_NUMBER),
    (dict(row_state(), interval=-60.0), core.TIMELINE_INTERVAL_RANGE),
    (
        dict(row_state(), max_intervals=1),
        core.TIMELINE_STATE_MAX_INTERVALS_INTEGER,
    ),
    (
        dict(row_state(), relative_accuracy=None),
        core.TIMELINE_STATE_RELATIVE_ACCURACY_NUMBER,
    ),
    (dict(row_state(), relative_accuracy=2), ACCURACY_ERROR),
    (
        dict(row_state(), coarsenings=-1),
        core.TIMELINE_STATE_COARSENINGS_INTEGER,
    ),
    (row_state(coarsenings=2101), core.TIMELINE_STATE_INTERVAL_OVERFLOWS),
    (row_state(coarsenings=1020), core.TIMELINE_INTERVAL_OVERFLOW),
    (dict(row_state(), rows={}), core.TIMELINE_STATE_ROWS_LIST),
    (with_rows(0, 1, 2, 3, 4), core.TIMELINE_STATE_MORE_ROWS_MAX_INTERVALS),
    (changed(lambda s: s["rows"].__setitem__(0, [0])), core.TIMELINE_STATE_EACH_ROW_DICT),
    (row_state(index=2**63), core.TIMELINE_STATE_ROW_INDEX_TYPE),
    (row_state(index=2**53 + 2), core.TIMELINE_STATE_ROW_INDEX_OUT_RANGE),
    (row_state(errors=-1), core.TIMELINE_STATE_ROW_ERRORS_INTEGER),
    (
        changed(lambda s: s["rows"][0].update(latency=[])),
        core.TIMELINE_STATE_ROW_LATENCY_DICT,
    ),
    (with_rows(1, 1), core.TIMELINE_STATE_ROW_INDEXES_STRICTLY_INCREASING),
    (with_rows(2, 1), core.TIMELINE_STATE_ROW_INDEXES_STRICTLY_INCREASING),
    (with_rows(0, 4), core.TIMELINE_STATE_ROWS_SPAN_MORE_MAX_INTERVALS),
    (row_state(count_bins={}), core.TIMELINE_STATE_ROW_HOLDS_NO_OBSERVATIONS),
    (row_state(requests=0), core.TIMELINE_STATE_ROW_HOLDS_NO_OBSERVATIONS),
    (
        dict(row_state(count_bins={}, requests=5), version=1),  # its requests are its latencies
        core.TIMELINE_STATE_ROW_HOLDS_NO_OBSERVATIONS,
    ),
    (
        row_state(requests=1, count_bins={"0": 2}),
        core.TIMELINE_STATE_ROW_HAS_MORE_LATENCIES_REQUESTS,
    ),
    (row_state(errors=2), core.TIMELINE_STATE_ROW_HAS_MORE_ERRORS_OBSERVATIONS),
    (row_state(count_bins={"0": 0}), core.DD_SKETCH_RESTORED_BIN_COUNTS_POSITIVE),
    (
        changed(lambda s: s["rows"][0]["latency"].update(alpha=0.02)),
        core.RESTORE_MISMATCHED_ALPHA,
    ),
    (
        changed(lambda s: s["rows"][0]["latency"].update(count=2)),
        core.DD_SKETCH_RESTORED_BINS_SUM_COUNT,
    ),
    (past_the_total(), core.TIMELINE_STATE_TOTAL_COUNT_OVERFLOWS),
]


@pytest.mark.parametrize("state, message", STATE_REFUSALS)
def test_hostile_states_are_refused_with_their_reason(engine, state, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        engine.Timeline.from_dict(copy.deepcopy(state))


def test_a_valid_stored_row_reads_back(engine):
    state = with_rows(-2, 1)
    untimed = row_state(index=1, errors=3, count_bins={}, requests=3)["rows"][0]
    state["rows"][1] = dict(untimed, latency=dict(untimed["latency"], min=None, max=None))
    assert engine.Timeline.from_dict(state).to_dict() == state
    first, second = engine.Timeline.from_dict(state).rows()
    assert first[:3] + first[6:] == (-120.0, 1, 0, 1.0, 1)
    assert second[:3] + second[7:] == (60.0, 3, 3, 0)


@pytest.mark.parametrize("state", [None, [], "state"])
def test_states_must_be_dictionaries(engine, state):
    with pytest.raises(TypeError):
        engine.Timeline.from_dict(state)


def timeline_of_part(kind, part):
    return timeline_of(kind, observations(part, 5_000, part * 3_000.0, 5_000.0), 1.0, 64)


def test_merging_across_processes_gives_the_one_process_state(engine):
    assert_merged_across_processes_alike(
        timeline_of_part, engine.Timeline, lambda: engine.Timeline(1.0, 64)
    )


# --- The engines agree -----------------------------------------------------------------------


def random_observation(rng):
    time = rng.choice([rng.uniform(-500.0, 5_000.0)] * 4 + [math.nan, 1e300, 59.999999, 60.0])
    latency = rng.choice(
        [rng.lognormvariate(3.0, 1.0)] * 4 + [0.0, -2.0, math.inf, math.nan, 1e-320]
    )
    return time, latency, rng.random() < 0.3


@pytest.mark.native_only
@pytest.mark.parametrize("seed", range(6))
def test_engines_agree_on_long_batches(seed):
    # Runs of one interval's observations, long and short, broken by skipped ones, in batches
    # that widen the range until it coarsens.
    rng = random.Random(seed)
    engines = (tallyloom._native.Timeline(10.0, 8), tallyloom._python.Timeline(10.0, 8))
    for _ in range(3):
        start = rng.uniform(0.0, 500.0)
        times = sorted(start + rng.uniform(0.0, 200.0) for _ in range(3000))
        if seed % 2:
            middle = times[1000:1500]
            rng.shuffle(middle)
            times[1000:1500] = middle
        latencies = [rng.lognormvariate(-3.0, 1.0) for _ in times]
        for i in rng.sample(range(len(times)), 40):
            times[i] = math.nan
        for i in rng.sample(range(len(times)), 40):
            latencies[i] = rng.choice([math.nan, math.inf])
        errors = [rng.random() < 0.05 for _ in times]
        for timeline in engines:
            timeline.add_batch(times, latencies, errors)
        assert engines[0].to_dict() == engines[1].to_dict()


def without_wording(outcome):
    """An argument error's type alone: each engine words them its own way."""
    return TypeError if isinstance(outcome, tuple) and outcome[0] is TypeError else outcome


@pytest.mark.native_only
@pytest.mark.parametrize("width", [0.1, 0.3, 7.0, 60.0])
def test_timestamps_beside_interval_ends_fall_where_their_division_puts_them(width):
    ends = np.arange(-40, 40) * width
    times = np.sort(np.concatenate([ends, np.nextafter(ends, -np.inf), np.nextafter(ends, np.inf)]))
    engines = [
        kind(width, 100) for kind in (tallyloom._native.Timeline, tallyloom._python.Timeline)
    ]
    for timeline in engines:
        timeline.add_batch(times, np.arange(1.0, len(times) + 1.0))
        for time in times.tolist():
            timeline.add(time, 1.0)
    assert view(engines[0]) == view(engines[1])


ADD_ARGUMENTS = [
    ((75.0, 2.5), {}),
    ((75.0, 2.5, True), {}),
    ((75.0, 2.5, False), {}),
    ((75.0, 2.5), {"error": True}),
    ((75, 2), {}),
    ((np.float64(75.0), 2.5, np.True_), {}),
    ((75.0, 2.5, 1), {}),
    ((math.nan, 2.5, True), {}),
    ((75.0, math.nan, True), {}),
    ((75.0, 1e-320), {}),
    ((1e300, 2.5), {}),
    ((1e4, 2.5), {}),  # coarsens
    ((75.0, "2.5"), {}),
    ((75.0,), {}),
    ((75.0, 2.5, True, 1), {}),
]


@pytest.mark.native_only
@pytest.mark.parametrize("args, keywords", ADD_ARGUMENTS)
def test_single_adds_do_and_raise_what_the_python_engine_does(args, keywords):
    engines = []
    for kind in (tallyloom._native.Timeline, tallyloom._python.Timeline):
        timeline = kind(60.0, 8)
        timeline.add_batch([10.0, 70.0, 130.0], [1.0, 2.0, 3.0], [0, 1, 0])
        engines.append(timeline)
    outcomes = [
        without_wording(answer_or_error(lambda t=t: t.add(*args, **keywords))) for t in engines
    ]
    assert outcomes[0] == outcomes[1]
    assert view(engines[0]) == view(engines[1])


@pytest.mark.native_only
def test_single_adds_after_rows_are_replaced_go_to_the_rows_then_live():
    # Each step replaces or moves the rows that the single adds before it went to.
    steps = [
        lambda t: t.merge(t),
        lambda t: t.add_batch([70.0, 75.0], [1.0, 2.0]),
        lambda t: t.add(1e3, 4.0),  # coarsens
        lambda t: t.merge(type(t)(120.0, 8)),
        lambda t: t.reset(),
    ]
    engines = [kind(60.0, 8) for kind in (tallyloom._native.Timeline, tallyloom._python.Timeline)]
    for step in steps:
        for timeline in engines:
            timeline.add(61.0, 1.0)
            timeline.add(62.0, 2.0, True)
            step(timeline)
            timeline.add(63.0, 3.0)
            timeline.add(64.0, 3.0)
        assert view(engines[0]) == view(engines[1])
    copied = copy.copy(engines[0])
    copied.add(65.0, 5.0)
    engines[1].add(65.0, 5.0)
    assert view(copied) == view(engines[1])


@pytest.mark.native_only
@pytest.mark.parametrize("seed", range(40))
def test_engines_agree_on_random_operations(seed):
    rng = random.Random(seed)
    mode = {"round_widths": seed % 2 == 1}
    intervals = [1.0, 5.0, 60.0] if mode["round_widths"] else [1.0, 7.5, 60.0]
    config = (rng.choice(intervals), rng.choice([2, 3, 50]), rng.choice([0.01, 0.05]))
    engines = (
        tallyloom._native.Timeline(*config, **mode),
        tallyloom._python.Timeline(*config, **mode),
    )
    for _ in range(30):
        kind = rng.randrange(4)
        if kind == 0:
            name, args = "add", random_observation(rng)
        elif kind == 1:
            batch = [random_observation(rng) for _ in range(rng.randrange(30))]
            name, args = "add_batch", tuple(map(list, zip(*batch))) if batch else ([], [], [])
        elif kind == 2:
            bounds = [None, 0.0, 100.0, -1.0, math.nan]
            name, args = "quantile", (rng.random(), rng.choice(bounds), rng.choice(bounds))
        else:
            if mode["round_widths"]:
                width = rng.choice([1.0, 5.0, 15.0, 60.0, 300.0])
            else:
                width = config[0] * rng.choice([0.5, 1.0, 2.0, 3.0])
            other = [cls(width, 2, config[2], **mode) for cls in map(type, engines)]
            for observation in [random_observation(rng) for _ in range(rng.randrange(10))]:
                for timeline in other:
                    answer_or_error(lambda t=timeline: t.add(*observation))
            answers = [answer_or_error(lambda t=t, o=o: t.merge(o)) for t, o in zip(engines, other)]
            assert answers[0] == answers[1]
            continue
        answers = [answer_or_error(lambda t=t: getattr(t, name)(*args)) for t in engines]
        assert answers[0] == answers[1], (name, args)
        assert engines[0].to_dict() == engines[1].to_dict()
        assert repr(engines[0].rows()) == repr(engines[1].rows())  # NaN where no latency
        assert repr(engines[0]) == repr(engines[1])
        assert engines[0].memory_bytes() == engines[1].memory_bytes()
