"""Batch ingestion: buffers through NumPy, everything else iterated, all or nothing."""

import array
import math
import subprocess
import sys
import tracemalloc

import numpy as np
import pytest

from _tallyloom_cpp import DDSketch

CAST_ERROR = (
    "Unable to cast Python instance of type <class '{}'> to C++ type '?' "
    "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"
)


def state(sketch):
    quantiles = tuple(sketch.quantile(q) for q in (0.0, 0.25, 0.5, 0.75, 1.0))
    return sketch.count(), sketch.min(), sketch.max(), sketch.memory_bytes(), quantiles


def one_by_one(values):
    sketch = DDSketch()
    for value in values:
        sketch.add(value)
    return sketch


def batched(values):
    sketch = DDSketch()
    sketch.add_batch(values)
    return sketch


VALUES = [3.5, -2.0, 0.0, 1e-3, 250.0, 3.5, -0.5]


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
def test_every_batch_form_equals_adding_one_by_one(make_batch):
    assert state(batched(make_batch(VALUES))) == state(one_by_one(VALUES))


@pytest.mark.parametrize(
    "batch, expected",
    [
        ([1, 2, 3], [1.0, 2.0, 3.0]),
        (np.array([1, 2, 3], dtype=np.int64), [1.0, 2.0, 3.0]),
        (np.array([0.1, 0.2], dtype=np.float32), [np.float32(0.1), np.float32(0.2)]),
        (np.arange(10.0)[::2], [0.0, 2.0, 4.0, 6.0, 8.0]),
        ([1.0, math.nan, math.inf, -math.inf, 2.0], [1.0, 2.0]),
        (np.array(["1.5", "2"]), [1.5, 2.0]),
    ],
    ids=["ints", "int-array", "float32", "strided", "non-finite", "numeric-strings"],
)
def test_conversions(batch, expected):
    assert state(batched(batch)) == state(one_by_one([float(x) for x in expected]))


@pytest.mark.parametrize("empty", [[], (), np.array([], dtype=np.float64)])
def test_empty_batches_change_nothing(empty):
    sketch = one_by_one([4.0])
    sketch.add_batch(empty)
    assert state(sketch) == state(one_by_one([4.0]))


def test_generator_is_consumed_once():
    generator = (float(i) for i in range(1, 5))
    sketch = batched(generator)
    assert sketch.count() == 4 and next(generator, None) is None


@pytest.mark.parametrize(
    "batch, error, message",
    [
        ([1.0, "2.0"], RuntimeError, CAST_ERROR.format("str")),
        ([1.0, None], RuntimeError, CAST_ERROR.format("NoneType")),
        ([1.0, 1j], RuntimeError, CAST_ERROR.format("complex")),
        (np.zeros((2, 2)), ValueError, "NumPy batch input must be one-dimensional"),
        (np.zeros((1, 3)), ValueError, "NumPy batch input must be one-dimensional"),
        (np.float64(1.0), ValueError, "NumPy batch input must be one-dimensional"),
        (b"abc", ValueError, "NumPy batch input must be one-dimensional"),
        (
            np.array(["x", "1"]),
            ValueError,
            "NumPy batch input cannot be converted to contiguous float64 values",
        ),
        (1.5, TypeError, None),
        (None, TypeError, None),
    ],
    ids=["str", "None", "complex", "2-D", "1x3", "scalar", "bytes", "text", "float", "none"],
)
def test_refused_batches_change_nothing(batch, error, message):
    sketch = one_by_one([7.0])
    with pytest.raises(error) as raised:
        sketch.add_batch(batch)
    if message is not None:
        assert str(raised.value) == message
    assert state(sketch) == state(one_by_one([7.0]))


def test_iterator_errors_propagate_and_change_nothing():
    def failing():
        yield 1.0
        raise KeyError("boom")

    sketch = DDSketch()
    with pytest.raises(KeyError, match="boom"):
        sketch.add_batch(failing())
    assert sketch.count() == 0


def test_a_refused_last_value_undoes_the_whole_batch():
    sketch = one_by_one([2.0])
    batch = np.array([1.0, 5.0, 3e-322])  # the last one misses the accuracy bound
    with pytest.raises(ValueError, match="relative accuracy"):
        sketch.add_batch(batch)
    assert state(sketch) == state(one_by_one([2.0]))


def test_capacity_failure_mid_batch_undoes_the_batch():
    sketch = DDSketch()
    with pytest.raises(ValueError, match="dense-store capacity"):
        sketch.add_batch(1.03 ** np.arange(1025.0))
    assert state(sketch) == state(DDSketch())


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


def test_numpy_is_needed_only_for_buffer_batches():
    script = (
        "import array, sys\n"
        "sys.modules['numpy'] = None\n"  # as if NumPy were not installed
        "import _tallyloom_cpp\n"
        "sketch = _tallyloom_cpp.DDSketch()\n"
        "sketch.add_batch([1.0, 2.0])\n"
        "try:\n"
        "    sketch.add_batch(array.array('d', [3.0]))\n"
        "except ImportError:\n"
        "    print('ImportError', sketch.count())\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.stdout.strip() == "ImportError 2", result.stderr
