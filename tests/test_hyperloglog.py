import math

import pytest

from _tallyloom_cpp import CountMinSketch, HyperLogLog
from tallyloom.facade import _HyperLogLog, fmix64, fnv1a64


def item_hash(item):
    return fmix64(fnv1a64(item.to_bytes(8, "little") if isinstance(item, int) else item.encode()))


class ReferenceHyperLogLog(_HyperLogLog):
    """The pure-Python engine's sketch, fed like the native one."""

    def add(self, item):
        if isinstance(item, int):
            self.add_int(item)
        else:
            self.add_bytes(item.encode())

    @property
    def registers(self):
        return self.export_state()[1]


def fed(items, precision=14):
    sketch = HyperLogLog(precision)
    for item in items:
        if isinstance(item, int):
            sketch.add_int(item)
        else:
            sketch.add_string(item)
    return sketch


def test_registration():
    assert HyperLogLog.__doc__ == "Probabilistic cardinality estimator. O(1) memory."
    members = [name for name in vars(HyperLogLog) if not name.startswith("_")]
    assert members == [
        "add_string",
        "add_int",
        "estimate",
        "memory_bytes",
        "precision",
        "merge",
        "reset",
    ]
    assert HyperLogLog.add_string.__doc__.rstrip().endswith("Add a string item.")
    assert HyperLogLog.add_int.__doc__.rstrip().endswith("Add a uint64 item.")
    assert "\n" not in HyperLogLog.estimate.__doc__.strip()
    assert HyperLogLog().precision() == 14


def test_keywords():
    sketch = HyperLogLog(precision=6)
    sketch.add_string(item="a")
    sketch.add_int(id=7)
    sketch.merge(other=HyperLogLog(6))
    assert sketch.estimate() == fed(["a", 7], 6).estimate()


@pytest.mark.parametrize("precision", [4, 14, 18])
def test_new_and_reset_sketch(precision):
    sketch = HyperLogLog(precision)
    assert (sketch.precision(), sketch.memory_bytes(), sketch.estimate()) == (
        precision,
        1 << precision,
        0.0,
    )
    sketch.add_string("x")
    sketch.reset()
    assert (sketch.precision(), sketch.memory_bytes(), sketch.estimate()) == (
        precision,
        1 << precision,
        0.0,
    )


@pytest.mark.parametrize("precision, expected", [(4, 1.03262), (14, 1.0000305)])
def test_one_item_uses_linear_counting(precision, expected):
    sketch = fed(["abc"], precision)
    m = 1 << precision
    assert sketch.estimate() == pytest.approx(m * math.log(m / (m - 1)), rel=1e-15)
    assert sketch.estimate() == pytest.approx(expected, abs=5e-6)
    sketch.add_string("abc")
    assert sketch.estimate() == pytest.approx(expected, abs=5e-6)


def test_abc_selects_register_3322_with_rank_one():
    hashed = item_hash("abc")
    assert hashed == 0x33EBAF9927CBC5BD
    assert hashed >> 50 == 3322 and (hashed >> 49) & 1 == 1


@pytest.mark.parametrize(
    "first, second",
    [
        ("h\u00e9llo", "h\u00e9llo".encode()),
        ("h\u00e9llo", bytearray("h\u00e9llo".encode())),
        (0x0807060504030201, b"\x01\x02\x03\x04\x05\x06\x07\x08"),
        (2**64 - 1, b"\xff" * 8),
    ],
)
def test_equal_bytes_are_the_same_item(first, second):
    one_item = fed([first]).estimate()
    assert fed([first, second]).estimate() == one_item
    assert fed([second]).estimate() == one_item


@pytest.mark.parametrize(
    "precision, count",
    [(4, 10), (4, 400), (5, 600), (6, 900), (7, 1500), (10, 300), (10, 20000), (14, 3000)],
)
def test_estimate_matches_reference(precision, count):
    items = [f"user-{i}" for i in range(count // 2)] + list(range(count - count // 2))
    reference = ReferenceHyperLogLog(precision)
    for item in items:
        reference.add(item)
    assert fed(items, precision).estimate() == reference.estimate()


def test_raw_estimate_while_a_register_is_still_zero():
    # Raise every register but the last to rank 6 or more: raw then passes 2.5 * m while one
    # register is still zero, and linear counting must no longer apply.
    reference = ReferenceHyperLogLog(4)
    items = []
    candidate = 0
    while min(reference.registers[:15]) < 6:
        if item_hash(candidate) >> 60 != 15:
            reference.add(candidate)
            items.append(candidate)
        candidate += 1
    assert reference.registers[15] == 0
    expected = reference.estimate()
    assert expected > 2.5 * 16
    assert fed(items, 4).estimate() == expected


def test_merge_gives_the_union():
    left_items = [f"a{i}" for i in range(3000)]
    right_items = [f"a{i}" for i in range(2000, 6000)] + list(range(500))
    left = fed(left_items, 10)
    left.merge(fed(right_items, 10))
    assert left.estimate() == fed(right_items[::-1] + left_items, 10).estimate()


def test_merge_with_itself_changes_nothing():
    sketch = fed(range(1000), 8)
    before = sketch.estimate()
    sketch.merge(sketch)
    assert sketch.estimate() == before


def test_merge_of_other_precision_is_refused():
    sketch = fed(range(100), 10)
    before = sketch.estimate()
    with pytest.raises(ValueError, match=r"^HyperLogLog::merge: precision mismatch$"):
        sketch.merge(fed(range(100, 200), 11))
    assert sketch.estimate() == before


@pytest.mark.parametrize("precision", [0, 3, 19, 255])
def test_precision_out_of_range(precision):
    with pytest.raises(ValueError, match=r"^HyperLogLog: precision must be in \[4, 18\]$"):
        HyperLogLog(precision)


@pytest.mark.parametrize(
    "call",
    [
        lambda: HyperLogLog(256),
        lambda: HyperLogLog(-1),
        lambda: HyperLogLog(14.0),
        lambda: HyperLogLog("14"),
        lambda: HyperLogLog(None),
        lambda: HyperLogLog(size=14),
        lambda: HyperLogLog().add_int(-1),
        lambda: HyperLogLog().add_int(2**64),
        lambda: HyperLogLog().add_int(1.0),
        lambda: HyperLogLog().add_int("1"),
        lambda: HyperLogLog().add_string(None),
        lambda: HyperLogLog().add_string(5),
        lambda: HyperLogLog().add_string("\ud800"),
        lambda: HyperLogLog().merge(None),
        lambda: HyperLogLog().merge(CountMinSketch()),
    ],
)
def test_arguments_that_do_not_convert(call):
    with pytest.raises(TypeError):
        call()
