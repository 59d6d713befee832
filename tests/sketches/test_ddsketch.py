"""DDSketch: construction, mapping, insertion, quantiles, merge, reset and memory."""

import math

import pytest

from support import (
    ACCURACY_CHECK_ERROR,
    ALPHA_MISMATCH,
    DENSE_CAPACITY_ERROR,
    QUANTILE_ERROR,
    RELATIVE_ACCURACY_ERROR,
    SPARSE_CAPACITY_ERROR,
    assert_argument_refused,
    assert_refused,
    distinct_latencies,
    exactly,
)
from tallyloom import _core_constants as core

CAPACITY = 1024


def snapshot(sketch):
    quantiles = tuple(sketch.quantile(q) for q in (0.0, 0.1, 0.5, 0.9, 1.0))
    return sketch.count(), sketch.min(), sketch.max(), sketch.memory_bytes(), quantiles


@pytest.fixture
def filled(engine):
    def fill(*values, accuracy=0.01):
        sketch = engine.DDSketch(accuracy)
        for value in values:
            sketch.add(value)
        return sketch

    return fill


def doubled(sketch, times):
    for _ in range(times):
        sketch.merge(sketch)
    return sketch


def test_new_sketch_is_empty(engine):
    sketch = engine.DDSketch()
    assert (sketch.count(), sketch.min(), sketch.max(), sketch.memory_bytes()) == (0, 0.0, 0.0, 120)


@pytest.mark.parametrize("accuracy", [1e-6, 0.01, 0.999999])
def test_accepted_accuracies(engine, accuracy):
    engine.DDSketch(accuracy).add(1.5)


@pytest.mark.parametrize("accuracy", [1.0, 0.0, 9.99e-7, -0.01, math.nan, math.inf])
def test_rejected_accuracies(engine, accuracy):
    with pytest.raises(ValueError, match=exactly(RELATIVE_ACCURACY_ERROR)):
        engine.DDSketch(accuracy)


class Floaty:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize("value, expected", [(3, 3.0), (True, 1.0), (Floaty(), 2.5)])
def test_float_parameters_accept_numbers(engine, value, expected):
    sketch = engine.DDSketch()
    sketch.add(value)
    assert sketch.max() == expected


@pytest.mark.parametrize(
    "call",
    [
        lambda sketch: sketch.add("3.0"),
        lambda sketch: sketch.add(None),
        lambda sketch: sketch.add(10**400),
        lambda sketch: sketch.add(object()),
        lambda sketch: sketch.add(b"1"),
        lambda sketch: sketch.quantile("0.5"),
        lambda sketch: sketch.merge(None),
        lambda sketch: sketch.merge(1.0),
        lambda sketch: sketch.merge("sketch"),
    ],
)
def test_arguments_that_do_not_convert(filled, call):
    sketch = filled(2.0)
    assert_argument_refused(lambda: call(sketch))
    assert snapshot(sketch) == snapshot(filled(2.0))


def test_keyword_and_positional_arguments_are_the_same(engine, filled):
    by_keyword = engine.DDSketch(relative_accuracy=0.05)
    by_keyword.add(value=2.0)
    by_keyword.merge(other=filled(3.0, accuracy=0.05))  # only equal accuracies merge
    assert by_keyword.quantile(q=0.5) == filled(2.0, 3.0, accuracy=0.05).quantile(0.5)
    assert_argument_refused(lambda: engine.DDSketch(accuracy=0.05))


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_non_finite_values_are_ignored(filled, value):
    sketch = filled(3.0)
    assert sketch.add(value) is None
    assert snapshot(sketch) == snapshot(filled(3.0))


def test_zeros_are_counted_without_bins_and_keep_their_sign_as_extrema(filled):
    sketch = filled(-0.0)
    assert sketch.count() == 1
    assert sketch.memory_bytes() == 120
    assert math.copysign(1.0, sketch.min()) == -1.0
    assert math.copysign(1.0, sketch.max()) == -1.0
    assert math.copysign(1.0, sketch.quantile(0.5)) == 1.0  # the walk answers +0.0


def test_first_observation_sets_both_extrema(filled):
    sketch = filled(5.0)
    assert (sketch.min(), sketch.max()) == (5.0, 5.0)


@pytest.mark.parametrize("value, key", [(1.0, 0), (100.0, 231), (0.5, -34), (2.0, 35), (1.98, 35)])
def test_index_mapping(filled, value, key):
    # Every key k answers the representative 2 * gamma**k / (gamma + 1) at the median.
    gamma = 1.01 / 0.99
    assert filled(value).quantile(0.5) == (2.0 / (gamma + 1.0)) * gamma**key


def test_positive_and_negative_values_share_keys_in_separate_stores(filled):
    sketch = filled(2.0, -2.0)
    assert sketch.memory_bytes() == 200
    assert sketch.quantile(0.25) == -filled(2.0).quantile(0.5)


@pytest.mark.parametrize("value", [3e-322, -7e-322])
def test_accuracy_check_refuses_subnormal_values(filled, value):
    # gamma**key loses precision down here, so these keys' representatives miss the bound.
    sketch = filled(3.0)
    assert_refused(sketch, lambda s: s.add(value), ValueError, ACCURACY_CHECK_ERROR, snapshot)
    sketch.add(value * 1e10)
    assert sketch.count() == 2


def test_store_capacity_is_per_sign(filled):
    sketch = filled(*distinct_latencies(CAPACITY))
    assert_refused(
        sketch, lambda s: s.add(1.03**CAPACITY), ValueError, DENSE_CAPACITY_ERROR, snapshot
    )
    for accepted in (1.0, 0.0, -1.0, -(1.03**CAPACITY)):
        sketch.add(accepted)
    assert sketch.count() == CAPACITY + 4


def test_empty_sketch_answers_zero_for_every_finite_q(engine):
    sketch = engine.DDSketch()
    assert [sketch.quantile(q) for q in (-1.0, 0.0, 0.5, 1.0, 2.0)] == [0.0] * 5


@pytest.mark.parametrize("q", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("values", [(), (1.0,)])
def test_quantile_refuses_non_finite_q(filled, values, q):
    with pytest.raises(ValueError, match=exactly(QUANTILE_ERROR)):
        filled(*values).quantile(q)


@pytest.mark.parametrize(
    "values, q, expected",
    [
        ((), -1.0, 0.0),
        ((), 2.0, 0.0),
        ((1.0,), 0.5, 0.9900000000000001),
        ((1.0,), 0.0, 1.0),
        ((1.0,), 1.0, 1.0),
        ((-1.0,), 0.5, -0.9900000000000001),
        ((-1.0, 0.0, 1.0), 0.3, -0.9900000000000001),
        ((-1.0, 0.0, 1.0), 0.5, 0.0),
        ((-1.0, 0.0, 1.0), 0.9, 0.9900000000000001),
        ((1.0, 2.0), 0.5, 0.9900000000000001),  # target exactly 0 stops at the current bin
        ((3.0, 7.0), -0.5, 3.0),
        ((3.0, 7.0), 1.5, 7.0),
    ],
)
def test_quantile_walk(filled, values, q, expected):
    assert filled(*values).quantile(q) == expected


def test_quantiles_stay_within_relative_accuracy(filled):
    values = [1.1**i for i in range(-200, 200)] + [-(1.07**i) for i in range(300)]
    sketch = filled(*values)
    ordered = sorted(values)
    for q in (0.01, 0.2, 0.5, 0.77, 0.99):
        exact = ordered[math.ceil(len(values) * q) - 1]
        assert abs(sketch.quantile(q) - exact) <= 0.01 * abs(exact)


def test_memory_counts_bins_only(engine):
    sketch = engine.DDSketch()
    figures = []
    for value in (1.0, 1.0, -1.0, 0.0):
        sketch.add(value)
        figures.append(sketch.memory_bytes())
    assert figures == [160, 160, 200, 200]
    sketch.reset()
    assert sketch.memory_bytes() == 120


@pytest.mark.parametrize(
    "first, second", [(0.01, 0.02), (0.01, 0.010000000000000002), (0.02, 0.01)]
)
def test_merge_refuses_different_accuracies_even_when_empty(engine, filled, first, second):
    for target, source in (
        (engine.DDSketch(first), engine.DDSketch(second)),
        (filled(1.5, accuracy=first), engine.DDSketch(second)),
    ):
        assert_refused(target, lambda t: t.merge(source), ValueError, ALPHA_MISMATCH, snapshot)


def test_merge_combines_counts_and_extrema(engine, filled):
    target = filled(5.0, 6.0)
    target.merge(engine.DDSketch())
    assert snapshot(target) == snapshot(filled(5.0, 6.0))
    target.merge(filled(-3.0, 0.0, 10.0))
    assert snapshot(target) == snapshot(filled(5.0, 6.0, -3.0, 0.0, 10.0))
    empty = engine.DDSketch()
    empty.merge(filled(2.0, 4.0))
    assert (empty.count(), empty.min(), empty.max()) == (2, 2.0, 4.0)


def test_self_merge_doubles_counts_and_keeps_answers(filled):
    sketch = filled(-2.0, 0.0, 1.0, 3.0, 3.0)
    before = snapshot(sketch)
    sketch.merge(sketch)
    assert sketch.count() == 10
    assert snapshot(sketch)[1:] == before[1:]


def test_merge_refuses_too_many_bins_and_changes_nothing(filled):
    other = filled(*distinct_latencies(600, start=500))
    assert_refused(
        filled(*distinct_latencies(600)),
        lambda target: target.merge(other),
        ValueError,
        SPARSE_CAPACITY_ERROR,
        snapshot,
    )


@pytest.mark.parametrize(
    "values, message",
    [
        ((1.0,), core.DD_SKETCH_BIN_COUNT_OVERFLOW),
        ((0.0,), core.DD_SKETCH_ZERO_COUNT_OVERFLOW),
        ((0.0, 1.0, 2.0), core.DD_SKETCH_TOTAL_COUNT_OVERFLOW),
    ],
)
def test_merge_overflow_is_checked_and_changes_nothing(filled, values, message):
    sketch = doubled(filled(*values), 62)  # each count is now 2**62
    assert_refused(sketch, lambda s: s.merge(s), OverflowError, message, snapshot)


def test_reset_returns_to_a_new_sketch(engine, filled):
    sketch = filled(-1.0, 0.0, 4.0)
    sketch.reset()
    assert snapshot(sketch) == snapshot(engine.DDSketch())
    sketch.merge(filled(2.0))
    assert sketch.count() == 1
