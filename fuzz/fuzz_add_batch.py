#!/usr/bin/env python3
"""Fuzzes add_batch with odd inputs on both engines, which must agree.

Both give the same refusal with nothing changed, or take the same values.

The input picks a target (a DDSketch, or a StreamLog restored from a golden state) and a batch:
a NumPy array of any dtype, shape, order, stride or mask over the input's raw bytes; a
memoryview cast to any format and shape; an array.array; bytes; an object whose buffer changes
from one request to the next; or a list of assorted objects.
"""

import array
import json
import math
import struct
import warnings

import atheris
import numpy as np
from common import ENGINES, check_agreement, golden_states, main, outcome, view

GOLDEN = [json.loads(text) for text in golden_states()]
ACCURACIES = (0.01, 0.05, 0.001, 1e-6, 0.5, 0.999999)
DTYPES = ("<f8", ">f8", "<f4", "<f2", "<i8", ">i8", "<u8", "<i4", "<u2", "u1", "i1", "?")
DTYPES += ("<c16", "<c8", "<M8[ns]", "<m8[s]", "S3", "<U1", "V8", "O", "<f8,<i4")
MEMORYVIEW_FORMATS = (
    "d",
    "f",
    "e",
    "q",
    "Q",
    "l",
    "L",
    "i",
    "I",
    "h",
    "H",
    "b",
    "B",
    "c",
    "?",
    "P",
)
ARRAY_TYPECODES = ("d", "f", "q", "Q", "l", "L", "i", "I", "h", "H", "b", "B", "u", "w")
OBJECTS = (
    0.0,
    -0.0,
    1.0,
    1,
    True,
    2**64,
    -(2**1100),
    math.nan,
    math.inf,
    5e-324,
    1.7e308,
    None,
    "1.5",
    b"1",
    1 + 2j,
    np.float32(2.5),
    np.int64(-3),
    np.uint64(2**64 - 1),
    np.datetime64(1, "ns"),
    [1.0],
    (),
)


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        if isinstance(self.value, float):
            return self.value
        raise ValueError("no float")  # a conversion that fails midway through a batch


class IndexLike:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class ShiftingBuffer:
    """Hands out a different view each time its buffer is requested."""

    def __init__(self, views):
        self.views = views
        self.requests = 0

    def __buffer__(self, flags):
        chosen = self.views[self.requests % len(self.views)]
        self.requests += 1
        return memoryview(chosen)


def numpy_batch(fdp):
    dtype = np.dtype(DTYPES[fdp.ConsumeIntInRange(0, len(DTYPES) - 1)])
    if dtype.kind == "O":
        # Item by item, so that a list or tuple among them is one element, not a dimension.
        items = [object_item(fdp) for _ in range(fdp.ConsumeIntInRange(0, 8))]
        values = np.fromiter(items, dtype=object, count=len(items))
    else:
        raw = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 256))
        values = np.frombuffer(raw[: len(raw) // dtype.itemsize * dtype.itemsize], dtype=dtype)
    shape = fdp.ConsumeIntInRange(0, 7)
    if shape == 1 and values.size:
        values = values.reshape(())[()] if values.size == 1 else values[::-1]
        values = np.asarray(values)
    elif shape == 2 and values.size % 2 == 0 and values.size:
        values = values.reshape(2, -1)
    elif shape == 3 and values.size % 2 == 0 and values.size:
        values = values.reshape(2, -1).T  # Fortran order
    elif shape == 4:
        values = values[:: fdp.ConsumeIntInRange(2, 5)]
    elif shape == 5:
        values = np.ma.masked_array(values, mask=[fdp.ConsumeBool() for _ in range(values.size)])
    elif shape == 6:
        values = values.reshape(1, 1, -1) if values.size else values
    if fdp.ConsumeBool() and isinstance(values, np.ndarray):
        values = values.copy()
        values.flags.writeable = False
    return values


def memoryview_batch(fdp):
    fmt = MEMORYVIEW_FORMATS[fdp.ConsumeIntInRange(0, len(MEMORYVIEW_FORMATS) - 1)]
    size = struct.calcsize(fmt)
    raw = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 256))
    values = memoryview(raw[: len(raw) // size * size]).cast(fmt)
    choice = fdp.ConsumeIntInRange(0, 3)
    if choice == 1 and len(values) == 1:
        values = values.cast("B").cast(fmt, shape=[])
    elif choice == 2 and len(values) % 2 == 0 and len(values):
        values = values.cast("B").cast(fmt, shape=[2, len(values) // 2])
    elif choice == 3:
        values = values[:: fdp.ConsumeIntInRange(1, 4)]
    return values


def array_batch(fdp):
    typecode = ARRAY_TYPECODES[fdp.ConsumeIntInRange(0, len(ARRAY_TYPECODES) - 1)]
    itemsize = array.array(typecode).itemsize
    raw = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 256))
    try:
        return array.array(typecode, raw[: len(raw) // itemsize * itemsize])
    except ValueError:  # bytes that are no character of the type
        return array.array(typecode)


def shifting_batch(fdp):
    return ShiftingBuffer([memoryview_batch(fdp) for _ in range(fdp.ConsumeIntInRange(1, 3))])


def object_item(fdp):
    choice = fdp.ConsumeIntInRange(0, len(OBJECTS) + 3)
    if choice < len(OBJECTS):
        return OBJECTS[choice]
    if choice == len(OBJECTS):
        return fdp.ConsumeRegularFloat()
    if choice == len(OBJECTS) + 1:
        return FloatLike(fdp.ConsumeRegularFloat() if fdp.ConsumeBool() else None)
    if choice == len(OBJECTS) + 2:
        return IndexLike(fdp.ConsumeInt(9))
    return fdp.ConsumeInt(fdp.ConsumeIntInRange(1, 20))


def list_batch(fdp):
    items = [object_item(fdp) for _ in range(fdp.ConsumeIntInRange(0, 16))]
    return items if fdp.ConsumeBool() else iter(items)


BATCHES = (numpy_batch, memoryview_batch, array_batch, shifting_batch, list_batch, bytes)


def make_batch(fdp):
    kind = BATCHES[fdp.ConsumeIntInRange(0, len(BATCHES) - 1)]
    if kind is bytes:
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 64))
    return kind(fdp)


def target_maker(fdp):
    if fdp.ConsumeBool():
        alpha = ACCURACIES[fdp.ConsumeIntInRange(0, len(ACCURACIES) - 1)]
        return lambda engine: engine.DDSketch(alpha)
    state = GOLDEN[fdp.ConsumeIntInRange(0, len(GOLDEN) - 1)]
    return lambda engine: engine.StreamLog.from_dict(json.loads(json.dumps(state)))


def state_of(target):
    return json.dumps(target.to_dict())


def batch_outcome(engine, make_target, data, batch_at):
    target = make_target(engine)
    before = state_of(target)
    # Each engine gets its own batch, built from the same bytes.
    batch = make_batch(atheris.FuzzedDataProvider(data[batch_at:]))
    result = outcome(lambda: target.add_batch(batch))
    if result[0] == "ok":
        return result, view(target)
    if state_of(target) != before:
        raise AssertionError(f"{engine.__name__}: a refused batch changed the target: {result}")
    return result, None  # still the state both engines started from


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data[:8])
    make_target = target_maker(fdp)
    with np.errstate(all="ignore"):
        native, python = (batch_outcome(engine, make_target, data, 8) for engine in ENGINES)
    check_agreement(native, python)


def seeds():
    rng = np.random.default_rng(7)
    return [rng.bytes(int(size)) for size in rng.integers(8, 600, size=40)]


if __name__ == "__main__":
    warnings.simplefilter("ignore")  # NumPy's conversion warnings, thousands of them
    main(test_one_input, seeds)
