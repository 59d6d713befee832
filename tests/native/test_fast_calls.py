"""Calls of the hot methods do and raise what the pure-Python engine does.

The hot methods take a fast path for plain float, int and str arguments; every other argument,
and every refused call, goes the registered way. Either way a call must do and raise what the
pure-Python engine does, which mirrors the binding's conversions.

Native only by nature: each case compares the compiled module with the pure-Python engine.
"""

import math

import numpy as np
import pytest

import _tallyloom_cpp
import tallyloom._python
from support import U64_MAX, answers

pytestmark = pytest.mark.native_only
ENGINES = (_tallyloom_cpp, tallyloom._python)


class Float(float):
    pass


class Int(int):
    pass


class Text(str):
    pass


NUMBERS = [1.5, -0.0, math.inf, math.nan, 3e-322, Float(2.5), 7, True, np.float64(4.0), "1.5"]
ITEMS = ["GET /", "caf\u00e9", "\ud800", Text("x"), b"raw", 0, U64_MAX, U64_MAX + 1, -1,
         Int(9), True, np.uint64(5), 1.5, None]  # fmt: skip
COUNTS = [2, 0, -1, 2**63, Int(3), True, 2.0, None]


def outcome(call):
    try:
        call()
    except TypeError:
        return TypeError  # the wording of argument errors is each engine's own
    except (ValueError, OverflowError, RuntimeError, UnicodeError) as error:
        return type(error), str(error)
    return None


def state(subject):
    if isinstance(subject, (_tallyloom_cpp.StreamLog, tallyloom._python.StreamLog)):
        return answers(subject)
    if hasattr(subject, "quantile"):
        return subject.count(), subject.quantile(0.5), subject.min(), subject.max()
    if hasattr(subject, "estimate"):
        return subject.estimate()
    return subject.total_count(), subject.estimate_string("GET /"), subject.estimate_int(0)


CALLS = [
    *(("DDSketch", "add", (value,), {}) for value in NUMBERS),
    ("DDSketch", "add", (), {"value": 2.0}),
    ("DDSketch", "add", (1.0, 2.0), {}),
    *(("StreamLog", "add_latency", (value,), {}) for value in NUMBERS),
    *(("StreamLog", "add_event", (item,), {}) for item in ITEMS),
    *(("StreamLog", "add_event", ("GET /", count), {}) for count in COUNTS),
    *(("StreamLog", "add_event", (5, count), {}) for count in COUNTS),
    ("StreamLog", "add_event", (), {"name": "GET /", "count": 2}),
    ("StreamLog", "add_event", ("GET /",), {"count": 2}),
    *(("StreamLog", "add_unique", (item,), {}) for item in ITEMS),
    ("StreamLog", "add_unique", (), {"id": 3}),
    *(("HyperLogLog", "add_string", (item,), {}) for item in ITEMS),
    *(("HyperLogLog", "add_int", (item,), {}) for item in ITEMS),
    *(("CountMinSketch", "add_string", (item,), {}) for item in ITEMS),
    *(("CountMinSketch", "add_string", ("GET /", count), {}) for count in COUNTS),
    *(("CountMinSketch", "add_int", (item,), {}) for item in ITEMS),
    *(("CountMinSketch", "add_int", (5, count), {}) for count in COUNTS),
]


@pytest.mark.parametrize("kind, method, args, keywords", CALLS)
def test_a_call_does_what_the_python_engine_does(kind, method, args, keywords):
    subjects = [getattr(engine, kind)() for engine in ENGINES]
    results = [outcome(lambda s=s: getattr(s, method)(*args, **keywords)) for s in subjects]
    assert results[0] == results[1]
    assert state(subjects[0]) == state(subjects[1])


@pytest.mark.parametrize(
    "kind, method, args",
    [
        ("DDSketch", "add", (1.0,)),
        ("StreamLog", "add_latency", (1.0,)),
        ("StreamLog", "add_event", ("GET /",)),
        ("StreamLog", "add_unique", (3,)),
        ("HyperLogLog", "add_string", ("x",)),
        ("HyperLogLog", "add_int", (3,)),
        ("CountMinSketch", "add_string", ("x",)),
        ("CountMinSketch", "add_int", (3,)),
    ],
)
def test_objects_without_their_state_and_strangers_are_refused(kind, method, args):
    cls = getattr(_tallyloom_cpp, kind)
    with pytest.raises(TypeError, match=f"^{kind} is not initialised$"):
        getattr(cls.__new__(cls), method)(*args)
    with pytest.raises(TypeError, match=f"^{method}\\(\\): incompatible function arguments"):
        getattr(cls, method)(object(), *args)
    assert getattr(cls, method).__doc__.startswith(f"{method}(")


def test_texts_made_and_dropped_between_calls_count_by_their_bytes():
    # Names made at run time and dropped after their calls, so later ones may take the
    # addresses of earlier ones; some come back as the same object, some as equal new ones,
    # some too long to be remembered, more distinct ones than are remembered.
    rng = np.random.default_rng(7)
    kept = [f"kept-{i}" for i in range(40)]
    subjects = [
        (engine.StreamLog(), engine.HyperLogLog(10), engine.CountMinSketch(256, 3))
        for engine in ENGINES
    ]
    for step in range(4000):
        pick = int(rng.integers(2000))
        name = kept[pick % 40] if step % 3 == 0 else f"made-{pick}" * (1 + step % 7 * 10)
        for log, hll, cms in subjects:
            log.add_event(name, 1 + step % 4)
            log.add_unique(name)
            hll.add_string(name)
            cms.add_string(name)
        del name
    states = [[subject.to_dict() for subject in row] for row in subjects]
    assert states[0] == states[1]
