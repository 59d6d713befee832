"""HyperLogLog: items, estimates, merge and reset."""

import math

import pytest

from support import (
    PRECISION_ERROR,
    PRECISION_MISMATCH,
    U64_MAX,
    add_items,
    assert_argument_refused,
    assert_refused,
    exactly,
)
from tallyloom._python.hash import int_item_hash
from tallyloom._python.hyperloglog import HyperLogLog as PythonHyperLogLog


@pytest.fixture
def fed(engine):
    return lambda items, precision=14: add_items(engine.HyperLogLog(precision), items)


def estimate(sketch):
    return sketch.estimate()


def test_keywords(engine, fed):
    sketch = engine.HyperLogLog(precision=6)
    sketch.add_string(item="a")
    sketch.add_int(id=7)
    sketch.merge(other=engine.HyperLogLog(6))
    assert sketch.estimate() == fed(["a", 7], 6).estimate()


@pytest.mark.parametrize("precision", [4, 14, 18, None])
def test_new_and_reset_sketch(engine, precision):
    sketch = engine.HyperLogLog() if precision is None else engine.HyperLogLog(precision)
    expected = (precision or 14, 1 << (precision or 14), 0.0)
    assert (sketch.precision(), sketch.memory_bytes(), sketch.estimate()) == expected
    sketch.add_string("x")
    sketch.reset()
    assert (sketch.precision(), sketch.memory_bytes(), sketch.estimate()) == expected


@pytest.mark.parametrize(
    "precision, items, expected",
    [
        (14, [], 0.0),
        (4, ["a"], 1.0326163382011386),
        (4, ["abc"], 1.0326163382011386),
        (10, ["a"], 1.0004885993744506),
        (14, ["abc"], 1.0000305188197178),
    ],
)
def test_few_items_use_linear_counting(fed, precision, items, expected):
    sketch = fed(items, precision)
    assert sketch.estimate() == expected
    if items:  # m ln(m / zeros) with one register set
        m = 1 << precision
        assert expected == m * math.log(m / (m - 1))
        sketch.add_string(items[0])  # the same item again changes nothing
        assert sketch.estimate() == expected


@pytest.mark.parametrize(
    "first, second",
    [
        ("h\u00e9llo", "h\u00e9llo".encode()),
        ("h\u00e9llo", bytearray("h\u00e9llo".encode())),
        (0x0807060504030201, b"\x01\x02\x03\x04\x05\x06\x07\x08"),
        (U64_MAX, b"\xff" * 8),
    ],
)
def test_equal_bytes_are_the_same_item(fed, first, second):
    one_item = fed([first]).estimate()
    assert fed([first, second]).estimate() == one_item
    assert fed([second]).estimate() == one_item


def test_raw_estimate_while_a_register_is_still_zero(engine, fed):
    # Every register but the last reaches rank 6 or more: raw then passes 2.5 * m while one
    # register is still zero, and linear counting (16 ln 16 = 44.4) must no longer apply.
    items = [item for item in range(1773) if int_item_hash(item) >> 60 != 15]
    log = engine.StreamLog(0.01, 4, 4, 2)
    for item in items:
        log.add_unique(item)
    registers = log.to_dict()["uniques"]["registers"]
    assert min(registers[:15]) == 6
    assert registers[15] == 0
    assert fed(items, 4).estimate() == 161.09842438077845


def test_merge_gives_the_union(fed):
    left_items = [f"a{i}" for i in range(3000)]
    right_items = [f"a{i}" for i in range(2000, 6000)] + list(range(500))
    left = fed(left_items, 10)
    left.merge(fed(right_items, 10))
    assert left.estimate() == fed(right_items[::-1] + left_items, 10).estimate()


def test_merge_with_itself_changes_nothing(fed):
    sketch = fed(range(1000), 8)
    before = sketch.estimate()
    sketch.merge(sketch)
    assert sketch.estimate() == before


def test_merge_of_other_precision_is_refused(fed):
    other = fed(range(100, 200), 11)
    assert_refused(
        fed(range(100), 10), lambda s: s.merge(other), ValueError, PRECISION_MISMATCH, estimate
    )


@pytest.mark.parametrize("precision", [0, 3, 19, 255])
def test_precision_out_of_range(engine, precision):
    with pytest.raises(ValueError, match=exactly(PRECISION_ERROR)):
        engine.HyperLogLog(precision)


@pytest.mark.parametrize(
    "call",
    [
        lambda engine: engine.HyperLogLog(256),
        lambda engine: engine.HyperLogLog(-1),
        lambda engine: engine.HyperLogLog(14.0),
        lambda engine: engine.HyperLogLog("14"),
        lambda engine: engine.HyperLogLog(None),
        lambda engine: engine.HyperLogLog(size=14),
        lambda engine: engine.HyperLogLog().add_int(-1),
        lambda engine: engine.HyperLogLog().add_int(2**64),
        lambda engine: engine.HyperLogLog().add_int(1.0),
        lambda engine: engine.HyperLogLog().add_int("1"),
        lambda engine: engine.HyperLogLog().add_string(None),
        lambda engine: engine.HyperLogLog().add_string(5),
        lambda engine: engine.HyperLogLog().add_string("\ud800"),
        lambda engine: engine.HyperLogLog().merge(None),
        lambda engine: engine.HyperLogLog().merge(engine.CountMinSketch()),
    ],
)
def test_arguments_that_do_not_convert(engine, call):
    assert_argument_refused(lambda: call(engine))


# --- The pure-Python sketch's own entry points -------------------------------------------
# The native twins of these checks run in tests/native/test_sketch_state.cpp.


@pytest.mark.python_only
def test_estimate_sums_registers_in_index_order_without_compensation():
    m = 1024
    raw_numerator = 0.7213 / (1.0 + 1.079 / m) * m * m
    zero_first, zero_last = PythonHyperLogLog(10), PythonHyperLogLog(10)
    zero_first.restore_state(10, [0] + [55] * 1023)
    zero_last.restore_state(10, [55] * 1023 + [0])
    # Each 2**-55 vanishes when added to 1.0, but not when added to the others first.
    assert zero_first.estimate() == raw_numerator / 1.0
    assert zero_last.estimate() == raw_numerator / (1023 * 2.0**-55 + 1.0)


@pytest.mark.python_only
@pytest.mark.parametrize("precision", [4, 18])
def test_hash_without_low_bits_takes_the_largest_rank(precision):
    sketch = PythonHyperLogLog(precision)
    sketch.add_hash(5 << (64 - precision))
    assert sketch.export_state()[1][5] == 65 - precision
