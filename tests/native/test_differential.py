"""Both engines driven through the same operations must agree on everything.

Native only by nature: each case compares the compiled module with the pure-Python engine.
"""

import math
import random

import numpy as np
import pytest

import _tallyloom_cpp
import tallyloom._python
from support import U64_MAX, add_items, answers

pytestmark = pytest.mark.native_only
StreamLog = _tallyloom_cpp.StreamLog
_PythonStreamLog = tallyloom._python.StreamLog
ENGINES = (_tallyloom_cpp, tallyloom._python)

CONFIGS = [(0.01, 4, 16, 3), (0.05, 6, 7, 1), (0.001, 8, 64, 5), (0.02, 5, 1, 65)]
NAMES = ["login", "logout", b"login", bytearray(b"x"), "", "caf\u00e9", 0, 1, U64_MAX]


def outcome(call):
    try:
        call()
    except TypeError:
        return TypeError  # the wording of argument errors is each backend's own
    except (ValueError, OverflowError, RuntimeError) as error:
        return type(error), str(error)
    return None


def observe(log):
    return answers(log), outcome(lambda: log.percentile(math.nan))


def random_value(rng):
    kind = rng.random()
    if kind < 0.6:
        return rng.lognormvariate(2.0, 1.5) * rng.choice([1, 1, 1, -1])
    if kind < 0.7:
        return rng.choice([0.0, -0.0, math.nan, math.inf, -math.inf])
    if kind < 0.8:
        return float(rng.randint(-5, 5))
    if kind < 0.9:
        return rng.choice([3e-322, 1e-300, 1.7e308, -1e200, 1.0, 2.0])
    return rng.uniform(-1e4, 1e4)


def random_operation(rng, config):
    """An operation as (name, args), applied the same way to both backends."""
    kind = rng.randrange(12)
    if kind < 3:
        return "add_latency", (random_value(rng),)
    if kind == 3:
        if rng.random() < 0.1:  # wide enough to run into the bin capacity
            return "add_batch", (np.geomspace(1e-3, 1e9, rng.randrange(500, 1500)),)
        values = [random_value(rng) for _ in range(rng.randrange(0, 40))]
        return "add_batch", (values if rng.random() < 0.5 else np.array(values),)
    if kind < 6:
        count = rng.choice([1, 1, 2, 7, 0, -1, 2**62, 2**63 - 1])
        return "add_event", (rng.choice(NAMES), count)
    if kind < 8:
        return "add_unique", (
            rng.choice([*NAMES, str(rng.randrange(10**6)), rng.randrange(2**64)]),
        )
    if kind == 8:
        other = rng.choice(
            [config] * 6
            + [rng.choice(CONFIGS), (config[0], config[1] + 1, *config[2:]), (*config[:2], 3, 2)]
        )
        return "merge", (other, [random_operation(rng, other) for _ in range(rng.randrange(8))])
    if kind == 9:
        return "merge_self", ()
    if kind == 10:
        return "round_trip", ()
    if rng.random() < 0.3:
        return "reset", ()
    return "percentile", (rng.random(),)


def build(make, config, operations):
    log = make(*config)
    for operation in operations:
        outcome(lambda op=operation: apply(log, make, op))
    return log


def apply(log, make, operation):
    name, args = operation
    if name == "merge":
        other_config, other_operations = args
        log.merge(build(make, other_config, [op for op in other_operations if op[0] != "merge"]))
    elif name == "merge_self":
        log.merge(log)
    elif name != "round_trip":
        getattr(log, name)(*args)


@pytest.mark.parametrize("seed", range(40))
def test_backends_agree(seed):
    rng = random.Random(seed)
    config = CONFIGS[seed % len(CONFIGS)]
    native, python = StreamLog(*config), _PythonStreamLog(*config)
    for _ in range(120):
        operation = random_operation(rng, config)
        if operation[0] == "round_trip":
            # Each backend continues from the other's state.
            native, python = (
                StreamLog.from_dict(python.to_dict()),
                _PythonStreamLog.from_dict(native.to_dict()),
            )
            continue
        results = [
            outcome(lambda: apply(native, StreamLog, operation)),
            outcome(lambda: apply(python, _PythonStreamLog, operation)),
        ]
        assert results[0] == results[1], operation
        native_view, python_view = observe(native), observe(python)
        assert native_view == python_view, operation
        assert native.total_events() == native.latency_count() + native.to_dict()["events"]["total"]


# Confidences over the whole open interval, its ends included, and the usual ones.
CONFIDENCES = [5e-324, 1e-300, 1e-9, 0.3, 0.5, 0.8, 0.9, 0.95, 0.99, 0.999, 1 - 1e-9, 1 - 2**-53]


@pytest.mark.parametrize(
    "precision, count",
    [(4, 10), (4, 400), (5, 600), (6, 900), (7, 1500), (10, 300), (10, 20000), (14, 3000)],
)
def test_hyperloglog_estimates_agree(precision, count):
    items = [f"user-{i}" for i in range(count // 2)] + list(range(count - count // 2))
    native, python = (add_items(engine.HyperLogLog(precision), items) for engine in ENGINES)
    assert native.estimate() == python.estimate()
    assert native.estimate_unbiased() == python.estimate_unbiased()
    assert [native.estimate_bounds(c) for c in CONFIDENCES] == [
        python.estimate_bounds(c) for c in CONFIDENCES
    ]
    assert repr(native) == repr(python)


@pytest.mark.parametrize("width, depth", [(7, 3), (1, 4), (16, 64), (16, 65), (2048, 5)])
def test_count_min_estimates_agree(width, depth):
    rng = random.Random(width * 1000 + depth)
    stream = [(rng.randrange(2**64), rng.randrange(1, 50)) for _ in range(300)]
    probes = [key for key, _ in stream] + [rng.randrange(2**64) for _ in range(50)]
    results = []
    for engine in ENGINES:
        sketch = engine.CountMinSketch(width, depth)
        for key, count in stream:
            sketch.add_int(key, count)
        results.append(
            (
                [sketch.estimate_int(key) for key in probes],
                sketch.total_count(),
                [sketch.error_bound(c) for c in CONFIDENCES],
                [sketch.count_bounds(key, c) for key in probes[:20] for c in CONFIDENCES],
                repr(sketch),
            )
        )
    assert results[0] == results[1]


# Accuracies over the whole accepted range, and the usual ones.
ALPHAS = sorted({*np.geomspace(1e-6, 0.999999, 40).tolist(), 1e-5, 1e-4, 0.001, 0.01, 0.05})


@pytest.mark.parametrize("alpha", ALPHAS)
def test_quantile_bounds_and_text_agree(alpha):
    rng = random.Random(alpha)
    values = [random_value(rng) for _ in range(300)]
    results = []
    for engine in ENGINES:
        sketch = engine.DDSketch(alpha, bin_limit=65_536)
        for value in values:
            outcome(lambda sketch=sketch, value=value: sketch.add(value))
        quantiles = [0.0, 1e-9, *(i / 64 for i in range(65)), 1 - 1e-9]
        results.append(([sketch.quantile_bounds(q) for q in quantiles], repr(sketch)))
    assert results[0] == results[1]
    assert f"relative_accuracy={alpha!r}" in results[0][1]
