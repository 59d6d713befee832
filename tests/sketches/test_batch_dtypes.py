"""Which arrays a batch accepts, on both engines.

Real numbers (bool, integer and floating dtypes, object arrays of numbers, buffers of numbers,
and text that NumPy casts to float64), masked values left out as missing, and a buffer that
changes between two requests read exactly once.
"""

import array
import decimal
import fractions
import importlib
import math
import sys

import numpy as np
import pytest

from support import assert_refused, isolated
from tallyloom import _core_constants as core

NOT_FLOAT64 = core.NUMPY_BATCH_NOT_FLOAT64
NOT_REAL = NOT_FLOAT64 + ": {} values are not real numbers"
ONE_DIMENSION_ERROR = core.NUMPY_BATCH_NOT_ONE_DIMENSIONAL
COMPLEX = "dtype('complex128')"


@pytest.fixture(params=["DDSketch", "StreamLog"])
def make(request, engine):
    """A new DDSketch or StreamLog of one engine, given `values` as a list.

    The plain batch, which every other form must match.
    """
    return lambda *values: batched(getattr(engine, request.param)(), [*values])


def batched(target, values):
    target.add_batch(values)
    return target


def view(target):
    return (
        target.to_dict()
        if hasattr(target, "to_dict")
        else (target.count(), target.min(), target.max())
    )


@pytest.mark.parametrize(
    "batch, refused",
    [
        (np.array([1.0 + 2.0j]), COMPLEX),
        (np.array([1.0], dtype=np.complex64), "dtype('complex64')"),
        (np.array(["2024-01-01"], dtype="datetime64[ns]"), "dtype('<M8[ns]')"),
        (np.array([5], dtype="timedelta64[s]"), "dtype('<m8[s]')"),
        (np.zeros(2, dtype="V8"), "dtype('V8')"),
        (np.zeros(2, dtype=[("ms", "f8")]), "dtype([('ms', '<f8')])"),
        (np.array([1.0, None], dtype=object), "NoneType"),
        (np.array([1.0, "2"], dtype=object), "str"),
        (np.array([1.0, 2j], dtype=object), "complex"),
        (np.array([1.0, [2.0]], dtype=object), "list"),
    ],
    ids=lambda case: case if isinstance(case, str) else None,
)
def test_what_is_not_a_real_number_is_refused(make, batch, refused):
    # The error of an array that does not convert, so that one except clause takes them all.
    assert_refused(make(7.0), lambda target: target.add_batch(batch), ValueError,
                   NOT_REAL.format(refused), view)  # fmt: skip


@pytest.mark.parametrize(
    "batch, message",
    [
        (b"\x01\x02", ONE_DIMENSION_ERROR),  # a 0-D array of one byte string
        (b"", ONE_DIMENSION_ERROR),
        (np.array(["1.5", "x"]), NOT_FLOAT64),
        (np.array([b"1.5", b""]), NOT_FLOAT64),
        (np.array(["x"], dtype=np.dtypes.StringDType()), NOT_FLOAT64),
    ],
    ids=["bytes", "empty-bytes", "text", "byte-text", "string-dtype"],
)
def test_bytes_and_text_that_is_no_number_are_refused(make, batch, message):
    assert_refused(make(7.0), lambda target: target.add_batch(batch), ValueError, message, view)


@pytest.mark.parametrize(
    "batch, values",
    [
        (bytearray(b"\x01\xff"), [1, 255]),
        (memoryview(bytearray(b"\x02\x03")), [2, 3]),
        (memoryview(b"\x04"), [4]),
        *(
            (array.array(code, [1, 2, 100]), [1, 2, 100])
            for code in ("b", "B", "h", "H", "i", "I", "l", "L", "q", "Q", "f", "d")
        ),
        (memoryview(array.array("f", [0.5, -1.5]))[::-1], [-1.5, 0.5]),
        (memoryview(array.array("q", [-7, 8])), [-7, 8]),
        (np.array(["1.5", " -2 ", "1e3", "nan"]), [1.5, -2.0, 1e3, math.nan]),
        (np.array([b"0.25", b"7"]), [0.25, 7.0]),
        (np.array(["3", "-0.5"], dtype=np.dtypes.StringDType()), [3.0, -0.5]),
    ],
)
def test_buffers_of_numbers_and_numeric_text_are_read_as_numbers(make, batch, values):
    assert view(batched(make(7.0), batch)) == view(make(7.0, *map(float, values)))


@pytest.mark.parametrize(
    "batch",
    [
        np.array([True, False, True]),
        np.array([-3, 0, 120], dtype=np.int8),
        np.array([3, 2**40], dtype=np.int64),
        np.array([7, 2**64 - 1], dtype=np.uint64),
        np.array([1.5, -0.25], dtype=np.float16),
        np.array([1.5, -0.25], dtype=np.longdouble),
        np.array([1, 2.5, True, np.float32(0.5), decimal.Decimal(4), fractions.Fraction(1, 3)],
                 dtype=object),
        # float64 at an odd byte offset: valid NumPy, but no valid native double pointer.
        np.frombuffer(b"x" + np.array([1.5, -2.0, 3.25]).tobytes(), np.float64, offset=1),
    ],
    ids=["bool", "int8", "int64", "uint64", "float16", "longdouble", "object-numbers",
         "misaligned"],
)  # fmt: skip
def test_real_numbers_of_every_kind_are_accepted(make, batch):
    assert view(batched(make(), batch)) == view(make(*(float(value) for value in batch)))


@pytest.mark.parametrize(
    "batch, kept",
    [
        (np.ma.array([1.0, 3e-322, 3.0], mask=[False, True, False]), [1.0, 3.0]),
        (np.ma.array([4.0, 5.0], mask=True), []),
        (np.ma.array([4.0, 5.0]), [4.0, 5.0]),  # no mask at all
        (np.ma.array([2, 8], mask=[True, False], dtype=np.int32), [8.0]),
        (np.ma.array([None, 6.0], mask=[True, False], dtype=object), [6.0]),
        (np.ma.array(["x", "2.5"], mask=[True, False]), [2.5]),
    ],
    ids=["refusable-value-masked", "all-masked", "nothing-masked", "integers", "objects", "text"],
)
def test_masked_values_are_left_out(make, batch, kept):
    assert view(batched(make(7.0), batch)) == view(make(7.0, *kept))


@pytest.mark.parametrize(
    "batch, error, message",
    [
        (np.ma.array([[1.0, 2.0]], mask=[[False, True]]), ValueError, ONE_DIMENSION_ERROR),
        (np.ma.array([1j, 2.0], mask=[True, False]), ValueError, NOT_REAL.format(COMPLEX)),
        (np.ma.array(["1", "x"], mask=[False, False]), ValueError, NOT_FLOAT64),
    ],
    ids=["2-D", "complex", "text"],
)  # fmt: skip
def test_masked_arrays_are_checked_before_their_mask_is_applied(make, batch, error, message):
    assert_refused(make(7.0), lambda target: target.add_batch(batch), error, message, view)


class Shifting:
    """A buffer exporter that hands out another array at each request."""

    def __init__(self, *arrays):
        self.arrays = list(arrays)

    def __buffer__(self, flags):
        return memoryview(self.arrays.pop(0) if len(self.arrays) > 1 else self.arrays[0])


class Flattening(np.ma.MaskedArray):
    """A masked array whose unmasked values come out two-dimensional."""

    def compressed(self):
        return np.ones((2, 2))


def check_changing_buffers(module_name):
    engine = importlib.import_module(module_name)
    one_dimensional = np.arange(1.0, 4.0)
    for later in (np.array(2.0), np.ones((2, 2)), np.arange(1.0, 4.0, dtype=np.float32)):
        sketch = engine.DDSketch()
        sketch.add_batch(Shifting(one_dimensional, later))
        assert (sketch.count(), sketch.min(), sketch.max()) == (3, 1.0, 3.0)
    for first in (np.array(2.0), np.ones((2, 2))):
        sketch = engine.DDSketch()
        with pytest.raises(ValueError, match=f"^{ONE_DIMENSION_ERROR}$"):
            sketch.add_batch(Shifting(first, one_dimensional))
        assert sketch.count() == 0
    sketch = engine.DDSketch()
    with pytest.raises(ValueError, match=f"^{ONE_DIMENSION_ERROR}$"):
        sketch.add_batch(Flattening([1.0, 2.0, 3.0, 4.0], mask=[False] * 4))
    assert sketch.count() == 0


@pytest.mark.skipif(sys.version_info < (3, 12), reason="Python classes export buffers from 3.12 on")
def test_a_buffer_is_read_as_it_was_checked(engine):
    isolated(check_changing_buffers, engine.__name__)
