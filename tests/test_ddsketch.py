"""DDSketch: construction, mapping, insertion, quantiles, merge, reset and memory."""

import math

import pytest

from _tallyloom_cpp import DDSketch
from tallyloom.facade import _DDSketch

CAPACITY = 1024


def filled(*values, accuracy=0.01, kind=DDSketch):
    sketch = kind(accuracy)
    for value in values:
        sketch.add(value)
    return sketch


def snapshot(sketch):
    quantiles = tuple(sketch.quantile(q) for q in (0.0, 0.1, 0.5, 0.9, 1.0))
    return sketch.count(), sketch.min(), sketch.max(), sketch.memory_bytes(), quantiles


def doubled(sketch, times):
    for _ in range(times):
        sketch.merge(sketch)
    return sketch


def distinct_keys(count, start=0):
    # 1.03 is wider than one key at the default accuracy, so every value gets its own key.
    return [1.03**i for i in range(start, start + count)]


def test_new_sketch_is_empty():
    sketch = DDSketch()
    assert (sketch.count(), sketch.min(), sketch.max(), sketch.memory_bytes()) == (0, 0.0, 0.0, 120)


@pytest.mark.parametrize("accuracy", [1e-6, 0.01, 0.999999])
def test_accepted_accuracies(accuracy):
    DDSketch(accuracy).add(1.5)


@pytest.mark.parametrize("accuracy", [1.0, 0.0, 9.99e-7, -0.01, math.nan, math.inf])
def test_rejected_accuracies(accuracy):
    with pytest.raises(
        ValueError, match=r"^DDSketch: relative_accuracy must be in \[1e-6, 1\.0\)$"
    ):
        DDSketch(accuracy)


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_non_finite_values_are_ignored(value):
    sketch = filled(3.0)
    assert sketch.add(value) is None
    assert snapshot(sketch) == snapshot(filled(3.0))


def test_zeros_are_counted_without_bins_and_keep_their_sign_as_extrema():
    sketch = filled(-0.0)
    assert sketch.count() == 1 and sketch.memory_bytes() == 120
    assert math.copysign(1.0, sketch.min()) == -1.0 and math.copysign(1.0, sketch.max()) == -1.0
    assert math.copysign(1.0, sketch.quantile(0.5)) == 1.0  # the walk answers +0.0


def test_first_observation_sets_both_extrema():
    sketch = filled(5.0)
    assert (sketch.min(), sketch.max()) == (5.0, 5.0)


@pytest.mark.parametrize("value, key", [(1.0, 0), (100.0, 231), (0.5, -34), (2.0, 35), (1.98, 35)])
def test_index_mapping(value, key):
    # Every key k answers the representative 2 * gamma**k / (gamma + 1) at the median.
    gamma = 1.01 / 0.99
    assert filled(value).quantile(0.5) == (2.0 / (gamma + 1.0)) * gamma**key


def test_positive_and_negative_values_share_keys_in_separate_stores():
    sketch = filled(2.0, -2.0)
    assert sketch.memory_bytes() == 200
    assert sketch.quantile(0.25) == -filled(2.0).quantile(0.5)


def test_accuracy_check_refuses_values_whose_representative_is_too_far():
    sketch = filled(3.0, accuracy=0.05)
    with pytest.raises(
        ValueError, match="^DDSketch: value magnitude too small to satisfy relative accuracy$"
    ):
        sketch.add(1.0)
    assert snapshot(sketch) == snapshot(filled(3.0, accuracy=0.05))
    filled(1.0)  # the default accuracy accepts it


@pytest.mark.parametrize("value", [3e-322, -7e-322])
def test_accuracy_check_among_subnormal_values(value):
    # gamma**key loses precision down here, so these keys' representatives miss the bound.
    with pytest.raises(ValueError, match="relative accuracy"):
        DDSketch().add(value)
    DDSketch().add(value * 1e10)


def test_store_capacity_is_per_sign():
    sketch = filled(*distinct_keys(CAPACITY))
    before = snapshot(sketch)
    with pytest.raises(
        ValueError, match="^DDSketch: value range exceeds the bounded dense-store capacity$"
    ):
        sketch.add(1.03**CAPACITY)
    assert snapshot(sketch) == before
    for accepted in (1.0, 0.0, -1.0, -(1.03**CAPACITY)):
        sketch.add(accepted)
    assert sketch.count() == CAPACITY + 4


def test_empty_sketch_answers_zero_for_every_finite_q():
    sketch = DDSketch()
    assert [sketch.quantile(q) for q in (-1.0, 0.0, 0.5, 1.0, 2.0)] == [0.0] * 5


@pytest.mark.parametrize("q", [math.nan, math.inf, -math.inf])
def test_quantile_refuses_non_finite_q(q):
    for sketch in (DDSketch(), filled(1.0)):
        with pytest.raises(ValueError, match=r"^Quantile must be in \[0, 1\]$"):
            sketch.quantile(q)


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
@pytest.mark.parametrize("kind", [DDSketch, _DDSketch], ids=["native", "python"])
def test_quantile_walk(values, q, expected, kind):
    assert filled(*values, kind=kind).quantile(q) == expected


def test_quantiles_stay_within_relative_accuracy():
    values = [1.1**i for i in range(-200, 200)] + [-(1.07**i) for i in range(300)]
    sketch = filled(*values)
    ordered = sorted(values)
    for q in (0.01, 0.2, 0.5, 0.77, 0.99):
        exact = ordered[math.ceil(len(values) * q) - 1]
        assert abs(sketch.quantile(q) - exact) <= 0.01 * abs(exact)


def test_memory_counts_bins_only():
    sketch = DDSketch()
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
def test_merge_refuses_different_accuracies_even_when_empty(first, second):
    for target, source in (
        (DDSketch(first), DDSketch(second)),
        (filled(1.5, accuracy=first), DDSketch(second)),
    ):
        before = snapshot(target)
        with pytest.raises(ValueError, match="^DDSketch::merge: relative_accuracy mismatch$"):
            target.merge(source)
        assert snapshot(target) == before


def test_merge_combines_counts_and_extrema():
    target = filled(5.0, 6.0)
    target.merge(DDSketch())
    assert snapshot(target) == snapshot(filled(5.0, 6.0))
    target.merge(filled(-3.0, 0.0, 10.0))
    assert snapshot(target) == snapshot(filled(5.0, 6.0, -3.0, 0.0, 10.0))
    empty = DDSketch()
    empty.merge(filled(2.0, 4.0))
    assert (empty.count(), empty.min(), empty.max()) == (2, 2.0, 4.0)


def test_self_merge_doubles_counts_and_keeps_answers():
    sketch = filled(-2.0, 0.0, 1.0, 3.0, 3.0)
    before = snapshot(sketch)
    sketch.merge(sketch)
    assert sketch.count() == 10
    assert snapshot(sketch)[1:] == before[1:]


def test_merge_refuses_too_many_bins_and_changes_nothing():
    target = filled(*distinct_keys(600))
    before = snapshot(target)
    with pytest.raises(
        ValueError, match="^DDSketch: occupied bucket count exceeds bounded sparse-store capacity$"
    ):
        target.merge(filled(*distinct_keys(600, start=500)))
    assert snapshot(target) == before


@pytest.mark.parametrize(
    "values, message",
    [
        ((1.0,), "DDSketch: bin count overflow"),
        ((0.0,), "DDSketch: zero count overflow"),
        ((0.0, 1.0, 2.0), "DDSketch: total count overflow"),
    ],
)
def test_merge_overflow_is_checked_and_changes_nothing(values, message):
    sketch = doubled(filled(*values), 62)  # each count is now 2**62
    before = snapshot(sketch)
    with pytest.raises(OverflowError, match=f"^{message}$"):
        sketch.merge(sketch)
    assert snapshot(sketch) == before


def test_reset_returns_to_a_new_sketch():
    sketch = filled(-1.0, 0.0, 4.0)
    sketch.reset()
    assert snapshot(sketch) == snapshot(DDSketch())
    sketch.merge(filled(2.0))
    assert sketch.count() == 1


def test_members_are_registered_in_order():
    members = [name for name in vars(DDSketch) if not name.startswith("_")]
    assert members == [
        "add", "add_batch", "quantile", "min", "max", "count", "memory_bytes", "merge", "reset"
    ]  # fmt: skip
    assert DDSketch.add.__doc__.rstrip().endswith("Add a single observation.")
    assert DDSketch.add_batch.__doc__.rstrip().endswith(
        "Bulk-add values from an iterable (fast path for numpy arrays)."
    )
