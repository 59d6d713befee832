"""Batches of event keys and unique items, on both engines.

StreamLog.add_events and add_uniques, HyperLogLog.add_batch and CountMinSketch.add_batch leave
exactly the state of the one-by-one calls, read NumPy integer arrays in place, and refuse a bad
item, count or total before they change anything.
"""

import tracemalloc

import numpy as np
import pytest

from support import COUNT_ERROR, I64_MAX, U64_MAX, answers, assert_refused, crafted_state
from tallyloom import _core_constants as core

ITEM_TYPE = "add_events(): items must be str, bytes or int, not "
ITEM_RANGE = "add_events(): int items must be in [0, 2**64), not "
KEYS = ["GET /", "login", b"login", bytearray(b"x"), "", "caf\u00e9", 0, 1, 7, U64_MAX, True]
COUNTS = [1, 2, 3, 1, 5, 1, 2, 9, 1, 4, 6]


def hll_state(sketch):
    return sketch.estimate(), sketch.memory_bytes()


def cms_state(sketch):
    probes = [*KEYS[:6], "never"]
    numbers = [0, 1, 7, U64_MAX, 12345]
    return (
        sketch.total_count(),
        [sketch.estimate_string(key) for key in probes],
        [sketch.estimate_int(key) for key in numbers],
    )


def one_by_one_log(engine, keys, counts=None, ids=()):
    log = engine.StreamLog(0.01, 6, 64, 3)
    for key, count in zip(keys, counts or [1] * len(keys)):
        log.add_event(key, count)
    for item in ids:
        log.add_unique(item)
    return log


@pytest.mark.parametrize(
    "form",
    [list, tuple, iter, lambda items: np.array(items, dtype=object)],
    ids=["list", "tuple", "iterator", "object-array"],
)
def test_events_and_uniques_from_any_iterable(engine, form):
    log = engine.StreamLog(0.01, 6, 64, 3)
    log.add_events(form(KEYS), COUNTS)
    log.add_uniques(form(KEYS))
    assert answers(log) == answers(one_by_one_log(engine, KEYS, COUNTS, KEYS))


@pytest.mark.parametrize(
    "ids",
    [
        np.array([0, 5, 2**40, 7, 5], dtype=np.int64),
        np.array([0, 5, 2**63 + 9, U64_MAX], dtype=np.uint64),
        np.array([3, 200, 7], dtype=np.uint8),
        np.array([3, 1, 2], dtype=np.int16),
        np.arange(20, dtype=np.int64)[::3],
        np.array(["GET /", "caf\u00e9", ""]),
        np.array([b"GET /", b""]),
    ],
    ids=["int64", "uint64", "uint8", "int16", "strided", "str", "bytes"],
)
def test_numpy_arrays(engine, ids):
    items = ids.tolist()
    counts = np.arange(1, len(items) + 1)
    log = engine.StreamLog(0.01, 6, 64, 3)
    log.add_events(ids, counts)
    log.add_uniques(ids)
    assert answers(log) == answers(one_by_one_log(engine, items, counts.tolist(), items))


def test_sketches_take_batches(engine):
    hll = engine.HyperLogLog(8)
    hll.add_batch(KEYS)
    hll.add_batch(np.arange(3000, dtype=np.uint64))
    single = engine.HyperLogLog(8)
    for item in KEYS:
        (single.add_int if isinstance(item, int) else single.add_string)(item)
    for item in range(3000):
        single.add_int(item)
    assert hll_state(hll) == hll_state(single)

    for width in (64, 50):  # a power of two, and not
        cms = engine.CountMinSketch(width, 4)
        cms.add_batch(KEYS, COUNTS)
        cms.add_batch(np.arange(100, dtype=np.int64))
        single = engine.CountMinSketch(width, 4)
        for key, count in zip(KEYS, COUNTS):
            (single.add_int if isinstance(key, int) else single.add_string)(key, count)
        for key in range(100):
            single.add_int(key)
        assert cms_state(cms) == cms_state(single)


@pytest.mark.parametrize("empty", [[], (), np.array([], dtype=np.int64)])
def test_empty_batches_change_nothing(engine, empty):
    log = one_by_one_log(engine, ["a"], ids=[1])
    log.add_events(empty)
    log.add_events(empty, [])
    log.add_uniques(empty)
    assert answers(log) == answers(one_by_one_log(engine, ["a"], ids=[1]))


@pytest.mark.parametrize(
    "keys, counts, error, message",
    [
        (["a", 1.5], None, TypeError, ITEM_TYPE + "float"),
        (["a", None], None, TypeError, ITEM_TYPE + "NoneType"),
        (["a", -1], None, ValueError, ITEM_RANGE + "-1"),
        ([2**64], None, ValueError, ITEM_RANGE + str(2**64)),
        (np.array([3, -2]), None, ValueError, ITEM_RANGE + "-2"),
        ("abc", None, TypeError, "add_events() takes a sequence or an array of items, not str"),
        (b"abc", None, TypeError, "add_events() takes a sequence or an array of items, not bytes"),
        (np.zeros(2), None, TypeError,
         "add_events(): NumPy input must hold integers or text, not dtype('float64')"),
        (np.zeros((2, 2), dtype=np.int64), None, ValueError,
         core.NUMPY_BATCH_NOT_ONE_DIMENSIONAL),
        (5, None, TypeError, "'int' object is not iterable"),
        (["a", "b"], [1], ValueError, "add_events(): 1 counts for 2 keys"),
        (["a", "b"], [1, 2, 3], ValueError, "add_events(): 3 counts for 2 keys"),
        (["a", "b"], [1, "2"], TypeError, "add_events(): counts must be ints, not str"),
        (["a", "b"], [1, 2.0], TypeError, "add_events(): counts must be ints, not float"),
        (["a", "b"], [1, 2**63], ValueError,
         f"add_events(): counts must be in [-2**63, 2**63), not {2**63}"),
        (["a", "b"], np.array([1.0, 2.0]), TypeError,
         "add_events(): NumPy counts must hold integers, not dtype('float64')"),
        (["a", "b"], [3, 0], ValueError, COUNT_ERROR),
        (["a", "b"], np.array([-1, 1]), ValueError, COUNT_ERROR),
    ],
    ids=[
        "float", "None", "negative", "too-large", "negative-in-array", "str", "bytes",
        "float-array", "2-D", "not-iterable", "too-few-counts", "too-many-counts", "str-count",
        "float-count", "huge-count", "float-counts", "zero-count", "negative-count",
    ],
)  # fmt: skip
def test_refused_event_batches_change_nothing(engine, keys, counts, error, message):
    log = one_by_one_log(engine, ["a", "b"], ids=[3])
    assert_refused(log, lambda target: target.add_events(keys, counts), error, message)


@pytest.mark.parametrize(
    "sketch, method, call",
    [
        ("StreamLog", "add_uniques", lambda log: log.add_uniques([1, "a", 3.5])),
        ("HyperLogLog", "add_batch", lambda hll: hll.add_batch([1, "a", 3.5])),
        ("CountMinSketch", "add_batch", lambda cms: cms.add_batch(["a", 3.5], [1, 1])),
    ],
)
def test_refused_item_batches_change_nothing(engine, sketch, method, call):
    subject = getattr(engine, sketch)()
    view = {"StreamLog": answers, "HyperLogLog": hll_state, "CountMinSketch": cms_state}[sketch]
    message = f"{method}(): items must be str, bytes or int, not float"
    assert_refused(subject, call, TypeError, message, view)


@pytest.mark.parametrize(
    "state, error, message",
    [
        # The table's total reaches the largest int64 at the second event.
        (crafted_state(events_total=I64_MAX - 1), OverflowError,
         core.COUNT_MIN_SKETCH_TOTAL_OVERFLOW),
        # The log's total reaches the largest uint64 first; the table has room left.
        (crafted_state(zero_count=I64_MAX, ones=I64_MAX), OverflowError,
         core.STREAM_LOG_TOTAL_EVENTS_OVERFLOW),
    ],
    ids=["table", "log"],
)  # fmt: skip
def test_a_total_overflowing_within_the_batch_refuses_all_of_it(engine, state, error, message):
    log = engine.StreamLog.from_dict(state)
    one_by_one = engine.StreamLog.from_dict(state)
    one_by_one.add_event("a")
    with pytest.raises(error, match=f"^{message}$"):
        one_by_one.add_event("b")
    assert_refused(log, lambda target: target.add_events(["a", "b"]), error, message)


@pytest.mark.native_only
@pytest.mark.parametrize("dtype", [np.int64, np.uint64])
def test_int64_and_uint64_arrays_are_read_in_place(dtype):
    import _tallyloom_cpp

    ids = np.arange(200_000, dtype=dtype)
    log = _tallyloom_cpp.StreamLog()
    tracemalloc.start()
    try:
        log.add_uniques(ids)
        log.add_events(ids)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert log.total_events() == ids.size
    assert peak < ids.nbytes


class Text(str):
    """A str of its own type, which the batches read as any other str."""


def test_long_batches_of_texts_of_every_length(engine):
    # More texts than are hashed together, of lengths that differ within each group, and of
    # every kind of text between plain ASCII str ones.
    items = [("x" * (i % 37)).encode() if i % 3 else f"key-{i}" * (i % 5) for i in range(300)]
    items += [i * 7919 for i in range(50)]
    items[10:300:7] = [f"caf\u00e9-{i}" if i % 2 else Text(f"key-{i}") for i in range(42)]
    log = engine.StreamLog(0.01, 6, 64, 3)
    log.add_events(items)
    log.add_uniques(items)
    assert answers(log) == answers(one_by_one_log(engine, items, ids=items))


class Emptying:
    """An int item whose conversion empties the list being read."""

    def __init__(self, batch):
        self.batch = batch

    def __index__(self):
        self.batch.clear()
        return 5


def test_a_list_emptied_while_it_is_read(engine):
    # Texts made at run time, so that only the list and the batch hold them.
    batch = [f"text-{i}" * 3 for i in range(100)]
    batch.insert(70, Emptying(batch))
    log = engine.StreamLog(0.01, 6, 64, 3)
    log.add_events(batch)
    expected = [f"text-{i}" * 3 for i in range(70)] + [5]
    assert answers(log) == answers(one_by_one_log(engine, expected))


class Scribbling:
    """An int item whose conversion rewrites a bytearray read before it."""

    def __init__(self, text):
        self.text = text

    def __index__(self):
        self.text[:] = b"changed, and longer than before"
        return 5


def test_a_bytearray_counts_as_it_was_when_read(engine):
    text = bytearray(b"before")
    batch = ["a", text, "b", Scribbling(text), "c"]
    log = engine.StreamLog(0.01, 6, 64, 3)
    log.add_events(batch)
    other = bytearray(b"before")
    log.add_uniques([other, Scribbling(other)])
    expected = one_by_one_log(engine, ["a", b"before", "b", 5, "c"], ids=[b"before", 5])
    assert answers(log) == answers(expected)
