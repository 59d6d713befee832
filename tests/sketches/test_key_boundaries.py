"""Every value the accuracy guarantee covers is accepted, and answers within that accuracy."""

import contextlib
import math
import random
import sys

import pytest

from tallyloom import _core_constants as core

SWEEP = sorted({*(10 ** (-6 + 6 * i / 199) for i in range(200)), 0.001, 0.02, 0.05, 0.1})
ALPHAS = [alpha for alpha in SWEEP if alpha < 1.0] + [0.999999]
TOO_SMALL = core.DD_SKETCH_VALUE_TOO_SMALL


def boundaries(alpha, rng):
    """Key boundaries γ^k over the whole range of normal doubles, and the doubles beside them."""
    gamma = (alpha + 1.0) / (1.0 - alpha)
    reach = int(700 / math.log(gamma))
    keys = {*range(-50, 51), *(rng.randint(-reach, reach) for _ in range(40))}
    for key in sorted(keys):
        try:
            edge = gamma**key
        except OverflowError:
            continue
        if sys.float_info.min < edge < 1e307:
            yield from (edge, math.nextafter(edge, 0.0), math.nextafter(edge, math.inf))


def normal_doubles(rng, n):
    return [math.ldexp(rng.uniform(0.5, 1.0), rng.randint(-1000, 1000)) for _ in range(n)]


@pytest.mark.parametrize("alpha", ALPHAS, ids=lambda alpha: f"{alpha:.3g}")
def test_values_the_guarantee_covers_are_accepted(engine, alpha):
    rng = random.Random(int(alpha * 1e9))
    values = [1.0, *boundaries(alpha, rng), *normal_doubles(rng, 40)]
    sketch = engine.DDSketch(alpha)
    for value in values:
        sketch.add(value)
        sketch.add(-value)
    assert sketch.count() == 2 * len(values)
    batch = engine.DDSketch(alpha)
    batch.add_batch(values)
    assert batch.count() == len(values)


@pytest.mark.parametrize("alpha", [1e-6, 0.001, 0.02, 0.05, 0.1, 0.5, 0.9])
def test_each_accepted_value_answers_within_alpha(engine, alpha):
    rng = random.Random(3)
    for value in [1.0, *list(boundaries(alpha, rng))[::7], *normal_doubles(rng, 20)]:
        sketch = engine.DDSketch(alpha)
        sketch.add(value)
        # Within α up to the rounding of the representative: a few machine epsilons.
        assert abs(sketch.quantile(0.5) - value) <= (alpha + 32 * sys.float_info.epsilon) * value


@pytest.mark.parametrize(
    "alpha, value",
    [
        (0.05, 1.7e308),  # the top key's γ^k overflows
        (0.05, -1.7e308),
        # Subnormals whose representatives have lost too much precision.
        (1e-6, 2.01642e-318),
        (0.001, 6.59e-321),
        (0.05, 3.5e-323),
    ],
)
def test_values_a_representative_cannot_stand_for_are_refused(engine, alpha, value):
    sketch = engine.DDSketch(alpha)
    sketch.add(2.0)
    with pytest.raises(ValueError, match=f"^{TOO_SMALL}$"):
        sketch.add(value)
    with pytest.raises(ValueError, match=f"^{TOO_SMALL}$"):
        sketch.add_batch([3.0, value])
    assert (sketch.count(), sketch.max()) == (1, 2.0)


def around(engine, alpha, rng, place):
    """Key boundaries γ^k, the doubles beside them and doubles drawn near 2**place.

    A batch whose keys lie close enough together to be counted by key; only values the sketch
    accepts, so that the batch goes in.
    """
    gamma = (alpha + 1.0) / (1.0 - alpha)
    first = int(place * math.log(2.0) / math.log(gamma))
    values = [math.ldexp(rng.uniform(0.5, 1.0), place + rng.randint(-1, 1)) for _ in range(400)]
    for key in range(first - 60, first + 60):
        with contextlib.suppress(OverflowError):
            edge = gamma**key
            values += [edge, math.nextafter(edge, 0.0), math.nextafter(edge, math.inf)]
    probe = engine.DDSketch(alpha, bin_limit=65536)
    kept = []
    for value in values:
        with contextlib.suppress(ValueError):
            probe.add(value)
            kept.append(value)
    rng.shuffle(kept)
    return kept + [-value for value in kept[::5]]


@pytest.mark.parametrize("alpha", [1e-6, 2.5e-4, 0.001, 0.01, 0.05, 0.3, 0.9, 0.999999])
@pytest.mark.parametrize("place", [-1000, -300, 0, 7, 500, 1000])
def test_a_batch_keys_every_value_as_add_does(engine, alpha, place):
    values = around(engine, alpha, random.Random(place), place)
    assert len(values) > 400
    batched = engine.StreamLog(alpha, bin_limit=65536)
    batched.add_batch(values)
    added = engine.StreamLog(alpha, bin_limit=65536)
    for value in values:
        added.add_latency(value)
    assert batched.to_dict() == added.to_dict()
