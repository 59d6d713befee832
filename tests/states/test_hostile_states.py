"""States and arguments that would make an engine allocate or answer nonsense, on both engines.

Arguments are all checked before any table is allocated, and a state's extrema must lie in the
bins that hold them, without refusing any state an engine writes.
"""

import contextlib
import math
import re

import numpy as np
import pytest

from support import DIMENSIONS_ERROR, PRECISION_ERROR, RELATIVE_ACCURACY_ERROR
from tallyloom import _core_constants as core

# Accuracies over the whole accepted range, and the usual ones.
ALPHAS = sorted({*np.geomspace(1e-6, 0.999999, 24).tolist(), 0.001, 0.01, 0.02, 0.05})


@pytest.mark.parametrize(
    "arguments, message",
    [
        # Valid Count-Min sizes far beyond memory: the precision is refused before the table.
        ((0.01, 3, 2**40, 1), PRECISION_ERROR),
        ((0.01, 19, 2**31, 2**31), PRECISION_ERROR),
        # The first bad value, in the order of the arguments, decides.
        ((0.01, 3, 0, 5), DIMENSIONS_ERROR),
        ((1.5, 3, 0, 5), RELATIVE_ACCURACY_ERROR),
    ],
)
def test_arguments_are_checked_before_anything_is_allocated(engine, arguments, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        engine.StreamLog(*arguments)


def magnitudes(alpha, rng):
    """Magnitudes an engine may have to hold.

    Key boundaries (γ^k, each exactly α from its representative) over the whole range of
    doubles, and random magnitudes from 1e-300 to 1e300.
    """
    gamma = (1 + alpha) / (1 - alpha)
    reach = int(700 / math.log(gamma))  # γ^reach is about 1e304
    boundaries = [gamma**k for k in (-reach, -reach // 3, -1, 0, 1, 2, 3, reach // 3, reach)]
    return boundaries + (10.0 ** rng.uniform(-300, 300, 12)).tolist()


@pytest.mark.parametrize("alpha", ALPHAS)
def test_every_state_an_engine_writes_is_read_back(engine, alpha):
    rng = np.random.default_rng(round(alpha * 1e9))
    combined = engine.StreamLog(alpha, 4, 4, 2)
    combined.add_latency(0.0)
    for magnitude in magnitudes(alpha, rng):
        for value in (magnitude, -magnitude):
            log = engine.StreamLog(alpha, 4, 4, 2)
            try:
                log.add_latency(value)
            except ValueError:
                continue  # a magnitude this accuracy cannot represent
            assert engine.StreamLog.from_dict(log.to_dict()).to_dict() == log.to_dict()
            with contextlib.suppress(ValueError):  # when its bin would not fit
                combined.merge(log)
    assert engine.StreamLog.from_dict(combined.to_dict()).to_dict() == combined.to_dict()


class ManyPairs:
    """Far more (key, count) pairs than a store holds, made anew for each reading."""

    def __iter__(self):
        return ((str(key), 1) for key in range(10**12))


@pytest.mark.parametrize(
    "section, value, message",
    [
        (
            "events",
            (range(10**12),),
            "dictionary update sequence element #0 has length 1000000000000; 2 is required",
        ),
        ("positive", (iter(range(10**12)),), "element #0 has length 3; 2 is required"),
        ("negative", ManyPairs(), core.STATE_SECTION_TOO_MANY_ENTRIES),
    ],
)
def test_sections_given_as_pairs_are_read_pair_by_pair(engine, section, value, message):
    # dict() would build each item, and take every pair, before checking anything.
    state = engine.StreamLog().to_dict()
    if section == "events":
        state["events"] = value
    else:
        state["latency"][section] = value
    with pytest.raises(ValueError, match=re.escape(message)):
        engine.StreamLog.from_dict(state)
