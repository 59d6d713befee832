"""An opt-in bin limit lets a fine accuracy cover a wide range; the default stays as it was."""

import random
import re

import pytest

from tallyloom import _core_constants as core

LIMIT_ERROR = re.escape(core.DD_SKETCH_BIN_LIMIT_RANGE)
CAPACITY_ERROR = core.DD_SKETCH_DENSE_CAPACITY


def six_decades(n=3000):
    rng = random.Random(11)
    return [10 ** rng.uniform(-3, 3) for _ in range(n)]


def test_a_wide_range_at_fine_accuracy_needs_a_higher_limit(engine):
    values = six_decades()
    default = engine.DDSketch(0.001)
    with pytest.raises(ValueError, match=CAPACITY_ERROR):
        default.add_batch(values)
    assert default.count() == 0

    wide = engine.DDSketch(0.001, bin_limit=65536)
    wide.add_batch(values)
    assert wide.count() == len(values)
    exact = sorted(values)[len(values) // 2 - 1]
    assert abs(wide.quantile(0.5) - exact) <= 0.001 * exact
    # Memory follows the occupied bins, not the limit.
    assert wide.memory_bytes() < 120 + 40 * len(values)


def test_a_small_limit_caps_the_bins(engine):
    sketch = engine.DDSketch(0.01, bin_limit=2)
    sketch.add_batch([1.0, 2.0, -1.0])
    with pytest.raises(ValueError, match=CAPACITY_ERROR):
        sketch.add(4.0)
    assert sketch.count() == 3


@pytest.mark.parametrize("limit", [0, 65537, 2**40])
def test_limits_out_of_range_are_refused(engine, limit):
    with pytest.raises(ValueError, match=LIMIT_ERROR):
        engine.DDSketch(0.01, bin_limit=limit)
    with pytest.raises(ValueError, match=LIMIT_ERROR):
        engine.StreamLog(bin_limit=limit)


def test_the_limit_is_keyword_only(engine):
    with pytest.raises(TypeError):
        engine.DDSketch(0.01, 2048)
    with pytest.raises(TypeError):
        engine.StreamLog(0.01, 10, 2048, 5, 2048)


def test_the_state_carries_a_chosen_limit_only(engine):
    assert "bin_limit" not in engine.StreamLog().to_dict()["latency"]
    assert "bin_limit" not in engine.StreamLog(bin_limit=1024).to_dict()["latency"]

    log = engine.StreamLog(0.001, bin_limit=4096)
    log.add_batch(six_decades(2000))
    state = log.to_dict()
    assert state["latency"]["bin_limit"] == 4096
    restored = engine.StreamLog.from_dict(state)
    assert restored.to_dict() == state
    assert restored.p99() == log.p99()


def test_a_state_whose_bins_exceed_its_limit_is_refused(engine):
    log = engine.StreamLog(0.01, bin_limit=8)
    log.add_batch([1.0, 2.0, 4.0])
    state = log.to_dict()
    state["latency"]["bin_limit"] = 2
    with pytest.raises(ValueError, match=core.DD_SKETCH_STORE_SIZE_INVALID):
        engine.StreamLog.from_dict(state)
    state["latency"]["bin_limit"] = 0
    with pytest.raises(ValueError, match=LIMIT_ERROR):
        engine.StreamLog.from_dict(state)


def test_merging_keeps_the_targets_limit(engine):
    narrow = engine.DDSketch(0.01, bin_limit=2)
    wide = engine.DDSketch(0.01, bin_limit=100)
    wide.add_batch([1.0, 2.0, 4.0])
    with pytest.raises(ValueError, match="bounded sparse-store capacity"):
        narrow.merge(wide)
    assert narrow.count() == 0
    wide.merge(narrow)
    other = engine.DDSketch(0.01, bin_limit=100)
    other.merge(wide)
    assert other.count() == 3
