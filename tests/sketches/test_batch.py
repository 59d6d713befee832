"""Batch ingestion into a DDSketch or a StreamLog, all or nothing.

Buffers go through NumPy, everything else is iterated.
"""

import array
import math
import subprocess
import sys
import tracemalloc

import numpy as np
import pytest

from _tallyloom_cpp import DDSketch
from support import (
    ACCURACY_CHECK_ERROR,
    DENSE_CAPACITY_ERROR,
    answers,
    assert_refused,
    cast_error,
)
from tallyloom import _core_constants as core

ONE_DIMENSION_ERROR = core.NUMPY_BATCH_NOT_ONE_DIMENSIONAL
NOT_FLOAT64_ERROR = core.NUMPY_BATCH_NOT_FLOAT64
VALUES = [3.5, -2.0, 0.0, 1e-3, 250.0, 3.5, -0.5]


@pytest.fixture(params=["DDSketch", "StreamLog"])
def make(request, engine):
    """A new DDSketch or StreamLog of one engine holding `values`, added one by one."""
    kind = getattr(engine, request.param)

    def holding(*values):
        target = kind()
        add = target.add_latency if request.param == "StreamLog" else target.add
        for value in values:
            add(value)
        return target

    return holding


def state(target):
    if hasattr(target, "add_latency"):
        return answers(target)
    quantiles = tuple(target.quantile(q) for q in (0.0, 0.25, 0.5, 0.75, 1.0))
    return target.count(), target.min(), target.max(), target.memory_bytes(), quantiles


def batched(make, values):
    target = make()
    target.add_batch(values)
    return target


@pytest.mark.parametrize(
    "make_batch",
    [
        list,
        tuple,
        lambda v: (x for x in v),
        lambda v: np.array(v, dtype=np.float64),
        lambda v: np.array(v, dtype=np.float32).astype(np.float64),
        lambda v: array.array("d", v),
        lambda v: memoryview(array.array("d", v)),
    ],
    ids=["list", "tuple", "generator", "float64", "float32-roundtrip", "array.array", "memoryview"],
)
def test_every_batch_form_equals_adding_one_by_one(make, make_batch):
    assert state(batched(make, make_batch(VALUES))) == state(make(*VALUES))


@pytest.mark.parametrize(
    "batch, expected",
    [
        ([1, 2, True], [1.0, 2.0, 1.0]),
        (np.array([1, 2, 3], dtype=np.int64), [1.0, 2.0, 3.0]),
        (np.array([0.1, 0.2], dtype=np.float32), [np.float32(0.1), np.float32(0.2)]),
        (np.arange(10.0)[::2], [0.0, 2.0, 4.0, 6.0, 8.0]),
        ([1.0, math.nan, math.inf, -math.inf, 2.0], [1.0, 2.0]),
    ],
    ids=["ints", "int-array", "float32", "strided", "non-finite"],
)
def test_conversions(make, batch, expected):
    assert state(batched(make, batch)) == state(make(*(float(x) for x in expected)))


@pytest.mark.parametrize("empty", [[], (), np.array([], dtype=np.float64)])
def test_empty_batches_change_nothing(make, empty):
    target = make(4.0)
    target.add_batch(empty)
    assert state(target) == state(make(4.0))


def test_generator_is_consumed_once(make):
    generator = (float(i) for i in range(1, 5))
    target = batched(make, generator)
    assert state(target) == state(make(1.0, 2.0, 3.0, 4.0))
    assert next(generator, None) is None


@pytest.mark.parametrize(
    "batch, error, message",
    [
        ([1.0, "2.0"], RuntimeError, cast_error("2.0")),
        ([1.0, None], RuntimeError, cast_error(None)),
        ([1.0, 1j], RuntimeError, cast_error(1j)),
        ([1.0, 10**400], RuntimeError, cast_error(10**400)),
        (np.zeros((2, 2)), ValueError, ONE_DIMENSION_ERROR),
        (np.zeros((1, 3)), ValueError, ONE_DIMENSION_ERROR),
        (np.float64(1.0), ValueError, ONE_DIMENSION_ERROR),
        (b"abc", ValueError, ONE_DIMENSION_ERROR),
        (np.array(["x", "1"]), ValueError, NOT_FLOAT64_ERROR),
        (1.5, TypeError, "'float' object is not iterable"),
        (None, TypeError, "'NoneType' object is not iterable"),
    ],
    ids=[
        "str", "None", "complex", "huge-int", "2-D", "1x3", "scalar", "bytes", "text", "float",
        "none",
    ],
)  # fmt: skip
def test_refused_batches_change_nothing(make, batch, error, message):
    assert_refused(make(7.0), lambda target: target.add_batch(batch), error, message, state)


def test_iterator_errors_propagate_and_change_nothing(make):
    def failing():
        yield 1.0
        raise KeyError("boom")

    assert_refused(make(), lambda target: target.add_batch(failing()), KeyError, "'boom'", state)


@pytest.mark.parametrize(
    "batch, message",
    [
        (np.array([1.0, 5.0, 3e-322]), ACCURACY_CHECK_ERROR),  # the last value misses the bound
        (1.03 ** np.arange(1025.0), DENSE_CAPACITY_ERROR),  # full after 1,024 keys
    ],
)
def test_a_refused_value_undoes_the_whole_batch(make, batch, message):
    assert_refused(make(2.0), lambda target: target.add_batch(batch), ValueError, message, state)


def test_numpy_is_needed_only_for_buffer_batches(engine):
    script = (
        "import array, importlib, sys\n"
        "sys.modules['numpy'] = None\n"  # as if NumPy were not installed
        "engine = importlib.import_module(sys.argv[1])\n"
        "sketch = engine.DDSketch()\n"
        "sketch.add_batch([1.0, 2.0])\n"
        "try:\n"
        "    sketch.add_batch(array.array('d', [3.0]))\n"
        "except ImportError:\n"
        "    print('ImportError', sketch.count())\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", script, engine.__name__], capture_output=True, text=True, check=False
    )
    assert result.stdout.strip() == "ImportError 2", result.stderr


@pytest.mark.native_only
@pytest.mark.parametrize("dtype, copies", [(np.float64, False), (np.float32, True)])
def test_only_arrays_that_need_a_cast_are_copied(dtype, copies):
    # NumPy reports its data allocations to tracemalloc, so a copy shows up in the peak.
    values = np.linspace(1.0, 2.0, 200_000).astype(dtype)
    sketch = DDSketch()
    tracemalloc.start()
    try:
        sketch.add_batch(values)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert sketch.count() == values.size
    assert (peak >= values.size * 8) == copies
