"""Error bounds and the unbiased distinct count, against the exact truth of seeded random streams.

A bound that promises a confidence must hold at least that often, beyond three binomial
standard errors of the streams measured; DDSketch's bounds promise always. The pure-Python
engine runs fewer streams: the differential tests show it gives the same answers bit for bit.
"""

import functools
import importlib
import math
import re
import statistics

import numpy as np
import pytest

from support import add_items
from tallyloom import _core_constants as core

CONFIDENCES = (0.8, 0.95, 0.99)
CONFIDENCE_ERROR = core.CONFIDENCE_RANGE
# Streams per precision, on the native engine and on the pure-Python one: many where the
# registers are few and the bias of a small constant would show, few where a stream is long and
# one estimate's standard error already dwarfs any bias. The pure-Python engine runs fewer: the
# differential tests show it gives the same answers bit for bit.
STREAMS = {
    4: (4000, 200), 5: (2000, 0), 6: (1000, 20), 7: (400, 0), 8: (200, 4), 9: (100, 0),
    10: (120, 1), 11: (25, 0), 12: (12, 0), 13: (6, 0), 14: (3, 0), 15: (2, 0), 16: (1, 0),
    17: (1, 0), 18: (1, 0),
}  # fmt: skip


def covered(hits, trials, confidence):
    """Whether hits out of trials is no worse than the confidence, beyond sampling noise."""
    return hits / trials >= confidence - 3 * math.sqrt(confidence * (1 - confidence) / trials)


def checkpoints(m):
    """Stream lengths from 1 to 100m, log-spaced, dense where estimate() switches to raw."""
    spaced = np.geomspace(1, 100 * m, 17).round().astype(int).tolist()
    return sorted({*spaced, *(round(fraction * m) for fraction in (2.3, 2.5, 2.7, 3, 3.5, 4))})


@functools.cache
def hyperloglog_streams(engine_name, precision):
    """{n: [(estimate, estimate_unbiased, bounds at each confidence) per stream]}.

    Stream s adds the distinct ids s * 2**40, s * 2**40 + 1, ..., which the item hash scatters
    as it scatters any ids.
    """
    engine = importlib.import_module(engine_name)
    streams = STREAMS[precision][engine_name != "_tallyloom_cpp"]
    lengths = checkpoints(1 << precision)
    records = {n: [] for n in lengths}
    for stream in range(streams):
        ids = np.arange(lengths[-1], dtype=np.uint64) + np.uint64(stream << 40)
        sketch = engine.HyperLogLog(precision)
        added = 0
        for n in lengths:
            sketch.add_batch(ids[added:n])
            added = n
            bounds = [sketch.estimate_bounds(confidence) for confidence in CONFIDENCES]
            records[n].append((sketch.estimate(), sketch.estimate_unbiased(), bounds))
    return records


def precisions_with_streams(engine_name):
    return [p for p, counts in STREAMS.items() if counts[engine_name != "_tallyloom_cpp"]]


def engine_precisions():
    return [
        pytest.param(name, p, marks=[pytest.mark.native_only] if name == "_tallyloom_cpp" else [])
        for name in ("_tallyloom_cpp", "tallyloom._python")
        for p in precisions_with_streams(name)
    ]


def bias_allowance(precision, errors):
    """How far the mean relative error of the streams may stray from 0.

    A fifth of one estimate's standard error 1.04/sqrt(m), plus three standard errors of the
    mean of the streams measured. The spread of a few streams is taken as at least linear
    counting's, 1/sqrt(2m): with few items a stream that sees no collision reads n + n^2/(2m),
    one that sees a collision a whole item less, and a few streams may see none.
    """
    m = 1 << precision
    spread = max(statistics.pstdev(errors), 1 / math.sqrt(2 * m))
    return 0.2 * 1.04 / math.sqrt(m) + 3 * spread / math.sqrt(len(errors))


@pytest.mark.parametrize("engine_name, precision", engine_precisions())
def test_unbiased_estimate_has_no_bias_from_1_to_100m(engine_name, precision):
    records = hyperloglog_streams(engine_name, precision)
    for n, found in records.items():
        errors = [unbiased / n - 1 for _, unbiased, _ in found]
        assert abs(statistics.fmean(errors)) <= bias_allowance(precision, errors), n


@pytest.mark.native_only
@pytest.mark.parametrize("precision", [10, 12])
def test_estimate_is_biased_past_its_switch(precision):
    """The same measure finds the bias estimate_unbiased() removes."""
    records = hyperloglog_streams("_tallyloom_cpp", precision)
    m = 1 << precision
    excess = []
    for n in (n for n in records if 2.5 * m <= n <= 4 * m):
        errors = [estimate / n - 1 for estimate, _, _ in records[n]]
        excess.append(statistics.fmean(errors) / bias_allowance(precision, errors))
    assert max(excess) > 1


@pytest.mark.parametrize("engine_name, precision", engine_precisions())
def test_distinct_count_bounds_hold_as_often_as_they_say(engine_name, precision):
    records = hyperloglog_streams(engine_name, precision)
    # A few streams say little about one length: theirs are pooled over every length.
    lengths = [[n] for n in records] if len(records[1]) >= 100 else [list(records)]
    for pooled in lengths:
        for index, confidence in enumerate(CONFIDENCES):
            hits = [bounds[index][0] <= n <= bounds[index][1]
                    for n in pooled for *_, bounds in records[n]]  # fmt: skip
            assert covered(sum(hits), len(hits), confidence), (pooled, confidence)


@pytest.mark.parametrize(
    "registers, unbiased, bounds, counts",
    [
        ([0] * 16, 0.0, (0.0, 0.0), (0, (0, 0))),
        # Every register at the largest rank: past any count, saturated.
        ([61] * 16, math.inf, (math.inf, math.inf), (2**64 - 1, (2**64 - 1, 2**64 - 1))),
    ],
    ids=["empty", "saturated"],
)
def test_distinct_counts_at_the_ends(engine, registers, unbiased, bounds, counts):
    sketch = engine.HyperLogLog.from_dict({"precision": 4, "registers": registers})
    assert (sketch.estimate_unbiased(), sketch.estimate_bounds()) == (unbiased, bounds)
    log = engine.StreamLog(0.01, 4)
    state = log.to_dict()
    state["uniques"]["registers"] = registers
    log = engine.StreamLog.from_dict(state)
    assert (log.unique_count_unbiased(), log.unique_count_bounds()) == counts


def test_one_item_is_counted_exactly_from_below(engine):
    sketch = add_items(engine.HyperLogLog(14), ["only"])
    low, high = sketch.estimate_bounds(0.99)
    assert low == 1.0
    assert 1.0 < high < 2.5


def zipf_stream(seed, events, keys):
    """(key, count) pairs whose keys follow a Zipf law over `keys` keys, and the true counts."""
    rng = np.random.default_rng(seed)
    drawn = (rng.zipf(1.2, events) - 1) % keys
    counts = rng.integers(1, 4, events)
    truth = np.bincount(drawn, weights=counts, minlength=keys).astype(np.int64)
    return list(zip(drawn.tolist(), counts.tolist())), truth.tolist()


@pytest.mark.parametrize("width, depth", [(64, 1), (64, 2), (256, 4), (2048, 5)])
def test_count_bounds_hold_as_often_as_they_say(engine, width, depth):
    stream, truth = zipf_stream(width + depth, 20_000, 5_000)
    sketch = engine.CountMinSketch(width, depth)
    for key, count in stream:
        sketch.add_int(key, count)
    for confidence in (0.5, *CONFIDENCES):
        # Every key of the universe, those never added (true count 0) too.
        bounds = [sketch.count_bounds(key, confidence) for key in range(len(truth))]
        hits = sum(low <= true <= high for (low, high), true in zip(bounds, truth))
        assert covered(hits, len(truth), confidence), confidence
        assert all(high == sketch.estimate_int(key) for key, (_, high) in enumerate(bounds))


@pytest.mark.parametrize("depth", [1, 5, 20])
def test_error_bound_is_the_classic_one_at_its_confidence(engine, depth):
    sketch = engine.CountMinSketch(100, depth)
    sketch.add_int(1, 1_000)
    assert sketch.error_bound(1 - math.exp(-depth)) == pytest.approx(math.e * 1_000 / 100)
    assert sketch.error_bound(0.5) < sketch.error_bound(0.9) < sketch.error_bound(0.999)


def test_count_bounds_of_names_and_of_an_empty_sketch(engine):
    sketch = engine.CountMinSketch(16, 3)
    assert (sketch.error_bound(), sketch.count_bounds("login")) == (0.0, (0, 0))
    sketch.add_string("login", 40)
    sketch.add_int(7, 2)
    low, high = sketch.count_bounds("login", 0.9)
    assert (low, high) == (max(0, 40 - math.floor(sketch.error_bound(0.9))), 40)
    assert sketch.count_bounds(b"login") == sketch.count_bounds(item="login")
    assert sketch.count_bounds(7) == sketch.count_bounds(key=7, confidence=0.95)


def signed_values(rng, n):
    """Values of both signs over many orders of magnitude, zeros and ties among them."""
    values = rng.lognormal(0.0, 3.0, n) * rng.choice([-1.0, 1.0, 1.0], n)
    values[rng.random(n) < 0.05] = 0.0
    values[rng.random(n) < 0.05] = 42.0
    return values


@pytest.mark.parametrize("alpha", [0.001, 0.01, 0.05, 0.3])
@pytest.mark.parametrize(
    "distribution",
    [
        lambda rng, n: rng.lognormal(3.0, 1.0, n),
        lambda rng, n: rng.pareto(1.1, n) + 1e-3,
        lambda rng, n: rng.uniform(-10.0, 10.0, n),
        signed_values,
    ],
    ids=["lognormal", "pareto", "uniform", "signed"],
)
def test_quantile_bounds_always_hold(engine, alpha, distribution):
    rng = np.random.default_rng(round(alpha * 1000))
    values = distribution(rng, 3_000)
    whole, halves, other = (engine.DDSketch(alpha, bin_limit=65_536) for _ in range(3))
    whole.add_batch(values)
    halves.add_batch(values[:1_000])
    other.add_batch(values[1_000:])
    halves.merge(other)
    ordered = np.sort(values).tolist()
    for q in [0.0, 1e-9, 0.001, 0.5, 0.999, 1.0, *rng.random(100).tolist()]:
        true = ordered[max(math.ceil(q * len(ordered)), 1) - 1]
        for sketch in (whole, halves):
            low, high = sketch.quantile_bounds(q)
            assert low <= true <= high, q
            # The estimate keeps to the accuracy, not to the bounds.
            assert abs(sketch.quantile(q) - true) <= alpha * 1.000001 * abs(true), q
            # No wider than the bin's own relative spread.
            assert high - low <= 2.0001 * alpha / (1 - alpha) * max(abs(low), abs(high))


@pytest.mark.parametrize(
    "values, q, true",
    [
        ([12.5, 1.25], 0.99, 12.5),  # above max()
        ([-12.5, -1.25], 0.01, -12.5),  # below min()
        ([100.0, 100.0, 100.0, 1.0], 0.5, 100.0),
    ],
)
def test_the_estimate_may_lie_outside_the_bounds_that_hold_the_truth(engine, values, q, true):
    sketch, log = engine.DDSketch(0.01), engine.StreamLog(0.01)
    sketch.add_batch(values)
    log.add_batch(values)
    for estimate, (low, high) in [
        (sketch.quantile(q), sketch.quantile_bounds(q)),
        (log.percentile(q), log.percentile_bounds(q)),
    ]:
        assert low <= true <= high
        assert abs(estimate - true) <= 0.01 * abs(true)
        assert not low <= estimate <= high
        assert not sketch.min() <= estimate <= sketch.max()


def test_quantile_bounds_of_exact_answers(engine):
    sketch = engine.DDSketch()
    assert sketch.quantile_bounds(0.5) == (0.0, 0.0)
    sketch.add_batch([-3.0, 0.0, 0.0, 2.0])
    assert [sketch.quantile_bounds(q) for q in (-1.0, 0.0, 0.5, 1.0, 2.0)] == [
        (-3.0, -3.0),
        (-3.0, -3.0),
        (0.0, 0.0),
        (2.0, 2.0),
        (2.0, 2.0),
    ]
    # The largest value, alone in its bin: the bounds are the bin's, cut at the maximum.
    low, high = sketch.quantile_bounds(0.9)
    assert 2.0 / 1.0203 < low < 2.0 == high
    with pytest.raises(ValueError, match=r"^Quantile must be in \[0, 1\]$"):
        sketch.quantile_bounds(math.nan)


def test_stream_log_bounds_are_its_sketches(engine):
    rng = np.random.default_rng(5)
    latencies = rng.lognormal(2.0, 1.0, 2_000).tolist()
    stream, _ = zipf_stream(6, 2_000, 300)
    log = engine.StreamLog(0.02, 8, 128, 3)
    latency, events, uniques = (
        engine.DDSketch(0.02),
        engine.CountMinSketch(128, 3),
        engine.HyperLogLog(8),
    )
    log.add_batch(latencies)
    latency.add_batch(latencies)
    for key, count in stream:
        log.add_event(key, count)
        events.add_int(key, count)
        log.add_unique(key)
        uniques.add_int(key)
    for q in (0.1, 0.5, 0.99):
        assert log.percentile_bounds(q) == latency.quantile_bounds(q)
    for key in range(20):
        assert log.event_count_bounds(key, 0.9) == events.count_bounds(key, 0.9)
    assert log.event_count_bounds("x") == log.event_count_bounds(name="x", confidence=0.95)
    assert log.unique_count_unbiased() == int(uniques.estimate_unbiased() + 0.5)
    for confidence in CONFIDENCES:
        low, high = uniques.estimate_bounds(confidence)
        # The whole numbers the interval holds.
        assert log.unique_count_bounds(confidence) == (math.ceil(low), math.floor(high))


@pytest.mark.parametrize(
    "call",
    [
        lambda e: e.HyperLogLog().estimate_bounds,
        lambda e: e.CountMinSketch().error_bound,
        lambda e: lambda c: e.CountMinSketch().count_bounds("x", c),
        lambda e: e.StreamLog().unique_count_bounds,
        lambda e: lambda c: e.StreamLog().event_count_bounds(7, c),
    ],
)
def test_confidences_outside_the_open_unit_interval_are_refused(engine, call):
    bounded = call(engine)
    for confidence in (0.0, 1.0, -0.5, 1.5, math.nan, math.inf):
        with pytest.raises(ValueError, match=rf"^{re.escape(CONFIDENCE_ERROR)}$"):
            bounded(confidence)
    with pytest.raises(TypeError, match=r"incompatible function arguments"):
        bounded("0.9")


@pytest.mark.python_only
@pytest.mark.parametrize(
    "confidence", [1e-300, 1e-6, 0.1, 0.5, 0.8, 0.85, 0.95, 0.99, 1 - 1e-9, 1 - 2**-53]
)
def test_confidence_becomes_the_normal_quantile(confidence):
    from tallyloom._python.error_bounds import two_sided_z

    expected = -statistics.NormalDist().inv_cdf((1 - confidence) / 2)
    assert two_sided_z(confidence) == pytest.approx(expected, rel=1e-14, abs=1e-300)
