"""Constants and helpers shared by the tests of both engines."""

import math
import multiprocessing
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from tallyloom import _core_constants as core

I64_MAX = 2**63 - 1
U64_MAX = 2**64 - 1
# The key of the empty name: FNV-1a 64 of no bytes is its offset basis.
EMPTY_NAME_KEY = 14695981039346656037

RELATIVE_ACCURACY_ERROR = core.DD_SKETCH_RELATIVE_ACCURACY_RANGE
PRECISION_ERROR = core.HYPER_LOG_LOG_PRECISION_RANGE
DIMENSIONS_ERROR = core.COUNT_MIN_SKETCH_DIMENSIONS_NOT_POSITIVE
SIZE_ERROR = core.COUNT_MIN_SKETCH_SIZE_OVERFLOW
QUANTILE_ERROR = core.QUANTILE_RANGE
ACCURACY_CHECK_ERROR = core.DD_SKETCH_VALUE_TOO_SMALL
DENSE_CAPACITY_ERROR = core.DD_SKETCH_DENSE_CAPACITY
SPARSE_CAPACITY_ERROR = core.DD_SKETCH_SPARSE_CAPACITY
COUNT_ERROR = core.EVENT_COUNT_NOT_POSITIVE
ALPHA_MISMATCH = core.DD_SKETCH_MERGE_ACCURACY_MISMATCH
PRECISION_MISMATCH = core.HYPER_LOG_LOG_MERGE_PRECISION_MISMATCH
DIMENSIONS_MISMATCH = core.COUNT_MIN_SKETCH_MERGE_DIMENSIONS_MISMATCH

QUANTILES = (-0.5, 0.0, 0.01, 0.25, 0.3, 0.5, 0.75, 0.9, 0.99, 0.999, 1.0, 1.5)
THRESHOLDS = (-1e6, -3.0, -0.0, 0.0, 0.5, 1.0, 7.0, 1e6, math.nan, math.inf)
NAMES = ("login", "logout", "a", "b", "x", b"login", bytearray(b"x"), "", "caf\u00e9", 0, 1)


def answers(log):
    """Everything a caller can read from a log of either engine, in one comparable value.

    It checks that two logs agree, or that a refused call changed nothing.
    """
    return (
        [log.percentile(q) for q in QUANTILES],
        [log.count_greater_than(t) for t in THRESHOLDS],
        [log.event_count(name) for name in (*NAMES, U64_MAX)],
        (log.p50(), log.p95(), log.p99(), log.p999()),
        (log.unique_count(), log.total_events(), log.latency_count()),
        (log.unique_count_unbiased(), log.unique_count_bounds(), log.unique_count_bounds(0.5)),
        [log.percentile_bounds(q) for q in QUANTILES],
        [log.event_count_bounds(name) for name in NAMES],
        (log.memory_bytes(), log.memory_kb(), log.memory_breakdown()),
        log.stats(),
        repr(log),
        log.to_dict(),
    )


def assert_refused(subject, action, kind, message, view=answers):
    """`action(subject)` fails and leaves `subject` as it was.

    The failure is a `kind` with exactly `message` (any message when None), and `view(subject)`
    afterwards is what it was before.
    """
    before = view(subject)
    with pytest.raises(kind) as failure:
        action(subject)
    if message is not None:
        assert str(failure.value) == message
    assert view(subject) == before


def exactly(message):
    """A `pytest.raises` pattern that matches `message` and nothing more."""
    return rf"\A{re.escape(message)}\Z"


def assert_argument_refused(action):
    """The call's arguments do not convert.

    Both engines raise a TypeError saying so; the rest of the text is each engine's own (pybind11
    lists the accepted signatures).
    """
    with pytest.raises(TypeError, match=r"^\w+\(\): incompatible (function|constructor) arguments"):
        action()


def cast_error(value):
    return (
        f"Unable to cast Python instance of type {type(value)} to C++ type '?' "
        "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"
    )


class Index:
    """An integer-like object that is not an int."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def add_items(sketch, items):
    """Feeds a HyperLogLog: ints as ids, everything else as strings."""
    for item in items:
        if isinstance(item, int):
            sketch.add_int(item)
        else:
            sketch.add_string(item)
    return sketch


def distinct_latencies(count, start=0, sign=1.0):
    # Steps of 3% are wider than one key at the default accuracy, so every value is a new key.
    return [sign * 1.03**i for i in range(start, start + count)]


def empty_state():
    """The state of a new StreamLog(0.01, 4, 4, 2)."""
    return {
        "version": 1,
        "total": 0,
        "deterministic": False,
        "latency": {
            "alpha": 0.01,
            "zero_count": 0,
            "count": 0,
            "min": None,
            "max": None,
            "positive": {},
            "negative": {},
        },
        "uniques": {"precision": 4, "registers": [0] * 16},
        "events": {"width": 4, "depth": 2, "total": 0, "table": [[0] * 4, [0] * 4]},
    }


def crafted_state(zero_count=0, ones=0, events_total=0):
    """A consistent state of a (0.01, 4, 4, 2) log holding `ones` latencies of 1.0 (key 0)."""
    state = empty_state()
    count = zero_count + ones
    positive = {"0": ones} if ones else {}
    state["latency"].update(zero_count=zero_count, count=count, positive=positive)
    if count:
        state["latency"].update(min=0.0 if zero_count else 1.0, max=1.0 if ones else 0.0)
    state["events"].update(total=events_total, table=[[events_total, 0, 0, 0] for _ in range(2)])
    state["total"] = count + events_total
    return state


def answer_or_error(call):
    """What `call()` returns, or the type and message of the error it raises."""
    try:
        return call()
    except (TypeError, ValueError, OverflowError) as error:
        return type(error), str(error)


def assert_merged_across_processes_alike(part_of, kind, empty, parts=4):
    """Parts built in other processes merge into the state of the same parts built here."""
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        built = pool.starmap(part_of, [(kind, part) for part in range(parts)])
    across, here = empty(), empty()
    for part, summary in enumerate(built):
        across.merge(summary)
        here.merge(part_of(kind, part))
    assert across == here
    assert across.to_dict() == here.to_dict()


def isolated(check, *args):
    """Runs `check(*args)`, a function of a test module, in a fresh interpreter.

    Where a fault could end the interpreter, a crash then fails one test, not the whole run.
    """
    script = f"import {check.__module__} as tests; tests.{check.__name__}(*{args!r})"
    # The test module's folder is the working one; this module's folder is on the path.
    folder = Path(sys.modules[check.__module__].__file__).resolve().parent
    path = os.pathsep.join(
        filter(None, [str(Path(__file__).resolve().parent), os.getenv("PYTHONPATH")])
    )
    result = subprocess.run(
        [sys.executable, "-c", script],
        cwd=folder,
        env={**os.environ, "PYTHONPATH": path},
        capture_output=True,
        text=True,
        check=False,
    )
    assert result.returncode == 0, result.stderr or f"ended by signal {-result.returncode}"
