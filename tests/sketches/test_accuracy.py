"""Accuracy against the exact truth, on seeded random data, for both engines.

Each sketch's guarantee is checked on what it answers, never by re-deriving its formulas: the
quantile sketch against the exact order statistics of the data, the distinct counter against
the true number of distinct items over many independent streams, the frequency sketch against
exact counts. The pure-Python engine is about a hundred times slower, so it sees smaller data
sets; the checks are the same.
"""

import math

import numpy as np
import pytest

# Items per test (roughly) for each engine.
BUDGET = {"_tallyloom_cpp": 2_000_000, "tallyloom._python": 150_000}


def budget(engine):
    return BUDGET[engine.__name__]


# --- DDSketch -------------------------------------------------------------------------------

QUANTILES = (
    *np.linspace(0.001, 0.999, 97).tolist(),
    1e-6,
    0.0001,
    0.5,
    0.9,
    0.95,
    0.99,
    0.999,
    0.9999,
    0.999999,
)


def lognormal(rng, n):
    return rng.lognormal(mean=3.0, sigma=1.5, size=n)


def pareto(rng, n):
    # Heavy tail (shape 1.16, the "80/20" law) above a minimum of 5.
    return (rng.pareto(1.16, size=n) + 1.0) * 5.0


def uniform_with_negatives(rng, n):
    return rng.uniform(-1_000.0, 1_000.0, size=n)


def integer_milliseconds(rng, n):
    # Whole milliseconds, 0 and 1 included: exact integers land on every kind of key position.
    return np.floor(rng.lognormal(mean=2.0, sigma=1.3, size=n))


@pytest.mark.parametrize("alpha", [0.01, 0.05])
@pytest.mark.parametrize(
    "distribution", [lognormal, pareto, uniform_with_negatives, integer_milliseconds]
)
def test_quantiles_lie_within_alpha_of_the_exact_order_statistic(engine, alpha, distribution):
    rng = np.random.default_rng(20_240_901)
    data = distribution(rng, budget(engine) // 10)
    sketch = engine.DDSketch(alpha)
    sketch.add_batch(data)
    ordered = np.sort(data)
    n = len(ordered)
    # A representative is within alpha in exact arithmetic; its computation may add a few
    # machine epsilons to the relative error.
    tolerance = alpha + 32 * np.finfo(float).eps
    misses = []
    for q in QUANTILES:
        exact = float(ordered[math.ceil(n * q) - 1])
        answer = sketch.quantile(q)
        if abs(answer - exact) > tolerance * abs(exact):
            misses.append((q, exact, answer))
    assert misses == []
    assert (sketch.count(), sketch.quantile(0.0), sketch.quantile(1.0)) == (
        n,
        ordered[0],
        ordered[-1],
    )


# --- HyperLogLog ----------------------------------------------------------------------------

# Loads (distinct items per register) in each regime: linear counting while many registers are
# still zero, the raw estimate once every register is set.
SMALL_RANGE_LOAD = 0.5
NORMAL_LOAD = 10


def relative_errors(engine, precision, load, seed):
    """Relative errors of the estimate over independent streams of distinct random items."""
    m = 2**precision
    distinct = int(load * m)
    streams = min(1_000, max(50, budget(engine) // distinct))
    rng = np.random.default_rng(seed)
    errors = []
    for _ in range(streams):
        items = rng.integers(0, 2**64, size=distinct, dtype=np.uint64).tolist()
        truth = len(set(items))
        sketch = engine.HyperLogLog(precision)
        for item in items:
            sketch.add_int(item)
        errors.append(sketch.estimate() / truth - 1.0)
    return np.array(errors)


# Precisions 4, 5 and 6 have constants of their own; 7 and up share one formula.
PRECISIONS = {"_tallyloom_cpp": (4, 5, 6, 7, 10, 12), "tallyloom._python": (4, 5, 6, 7)}


@pytest.mark.parametrize("load", [SMALL_RANGE_LOAD, NORMAL_LOAD], ids=["small-range", "normal"])
@pytest.mark.parametrize("precision", sorted({p for ps in PRECISIONS.values() for p in ps}))
def test_distinct_count_error_matches_the_standard_error(engine, precision, load):
    if precision not in PRECISIONS[engine.__name__]:
        pytest.skip("too slow for this engine")
    errors = relative_errors(engine, precision, load, seed=precision * 100 + int(load * 10))
    standard_error = 1.04 / math.sqrt(2**precision)
    measured = math.sqrt(np.mean(errors**2))
    noise = measured / math.sqrt(len(errors))
    print(
        f"p={precision} load={load} streams={len(errors)}: relative standard error "
        f"{measured:.4f}, 1.04/sqrt(m) {standard_error:.4f}, ratio {measured / standard_error:.2f}"
        f", mean error {np.mean(errors):+.4f}"
    )
    assert measured <= 1.5 * standard_error
    # The spread alone hides a wrong bias constant at small m; the mean must be near the truth:
    # at most a quarter of a standard error off, beyond the sampling noise of the mean.
    assert abs(np.mean(errors)) <= 0.25 * standard_error + 3 * noise


# --- CountMinSketch -------------------------------------------------------------------------


def zipf_counts(rng, distinct, total):
    weights = 1.0 / np.arange(1, distinct + 1) ** 1.1
    return rng.multinomial(total, weights / weights.sum())


@pytest.mark.parametrize("width, depth", [(16, 1), (50, 2), (272, 3), (1_000, 5)])
def test_frequency_never_undercounts_and_rarely_overcounts(engine, width, depth):
    rng = np.random.default_rng(width * 10 + depth)
    distinct = budget(engine) // 200
    counts = zipf_counts(rng, distinct, total=100 * distinct)
    sketch = engine.CountMinSketch(width, depth)
    # Half the keys are integers, half strings; the sequential ones are the hash's hard case.
    keys = [index if index % 2 else f"user-{index}" for index in range(distinct + 1_000)]
    for key, count in zip(keys, counts.tolist()):
        if count:
            (sketch.add_int if isinstance(key, int) else sketch.add_string)(key, count)
    total = int(counts.sum())
    assert sketch.total_count() == total
    allowance = math.e / width * total
    over = 0
    for index, key in enumerate(keys):
        truth = counts[index] if index < distinct else 0
        estimate = sketch.estimate_int(key) if isinstance(key, int) else sketch.estimate_string(key)
        assert estimate >= truth, key
        over += estimate > truth + allowance
    bound = math.exp(-depth)
    rate = over / len(keys)
    print(f"w={width} d={depth}: over (e/w)N for {rate:.5f} of keys, bound e^-d {bound:.5f}")
    assert rate <= bound + 3 * math.sqrt(bound * (1 - bound) / len(keys))
