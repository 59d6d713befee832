import random

import pytest

from _tallyloom_cpp import CountMinSketch, HyperLogLog
from tallyloom.facade import _CountMinSketch, fmix64, fnv1a64
from tallyloom.facade import _row_seeds as row_seeds

MAX_COUNT = 2**63 - 1
EMPTY_STRING_KEY = 14695981039346656037


def columns(key, width, depth):
    return [fmix64(key ^ seed) % width for seed in row_seeds(depth)]


def random_stream(seed, length=300):
    generator = random.Random(seed)
    return [(generator.randrange(2**64), generator.randrange(1, 50)) for _ in range(length)]


def test_registration():
    assert CountMinSketch.__doc__ == "Probabilistic frequency estimator. Never underestimates."
    members = [name for name in vars(CountMinSketch) if not name.startswith("_")]
    assert members == [
        "add_string",
        "add_int",
        "estimate_string",
        "estimate_int",
        "total_count",
        "width",
        "depth",
        "memory_bytes",
        "merge",
        "reset",
    ]
    assert all("\n" not in getattr(CountMinSketch, name).__doc__.strip() for name in members)


def test_new_sketch_and_keywords():
    sketch = CountMinSketch()
    assert (sketch.width(), sketch.depth(), sketch.total_count(), sketch.memory_bytes()) == (
        2048,
        5,
        0,
        82_032,
    )
    assert sketch.estimate_string("anything") == 0 and sketch.estimate_int(12) == 0
    sketch = CountMinSketch(width=64, depth=3)
    sketch.add_string(item="abc", count=2)
    sketch.add_int(key=9, count=4)
    sketch.merge(other=CountMinSketch(64, 3))
    assert (sketch.estimate_string(item="abc"), sketch.estimate_int(key=9)) == (2, 4)
    sketch.add_string("abc")
    sketch.add_int(9)
    assert sketch.total_count() == 8


@pytest.mark.parametrize("width, depth", [(1, 1), (2048, 5), (3, 65), (1000, 1000)])
def test_memory_formula(width, depth):
    assert CountMinSketch(width, depth).memory_bytes() == 8 * (width * depth + depth) + 72


def test_abc_columns():
    assert columns(fnv1a64(b"abc"), 2048, 5) == [1407, 1236, 1767, 1631, 1445]
    sketch = CountMinSketch()
    sketch.add_string("abc", 3)
    assert (sketch.estimate_string("abc"), sketch.total_count()) == (3, 3)


@pytest.mark.parametrize(
    "item, same",
    [("", EMPTY_STRING_KEY), ("abc", b"abc"), ("h\u00e9", bytearray("h\u00e9".encode()))],
)
def test_strings_share_the_integer_key_space(item, same):
    sketch = CountMinSketch()
    sketch.add_string(item, 2)
    if isinstance(same, int):
        sketch.add_int(same, 5)
        assert sketch.estimate_int(same) == sketch.estimate_string(item) == 7
    else:
        sketch.add_string(same, 5)
        assert sketch.estimate_string(same) == sketch.estimate_string(item) == 7


@pytest.mark.parametrize("width, depth", [(7, 3), (1, 4), (16, 64), (16, 65), (2048, 5)])
def test_estimates_match_reference(width, depth):
    stream = random_stream(width * 1000 + depth)
    sketch, reference = CountMinSketch(width, depth), _CountMinSketch(width, depth)
    truth = {}
    for key, count in stream:
        sketch.add_int(key, count)
        reference.add_key(key, count)
        truth[key] = truth.get(key, 0) + count
    probes = list(truth) + [key for key, _ in random_stream(1, 50)]
    expected = [reference.estimate_key(key) for key in probes]
    assert [sketch.estimate_int(key) for key in probes] == expected
    assert all(sketch.estimate_int(key) >= count for key, count in truth.items())
    assert sketch.total_count() == sum(count for _, count in stream)
    if width == 1:
        assert all(sketch.estimate_int(key) == sketch.total_count() for key in probes)


@pytest.mark.parametrize("count", [0, -1, -(2**63)])
@pytest.mark.parametrize(
    "add",
    [
        lambda sketch, count: sketch.add_string("a", count),
        lambda sketch, count: sketch.add_int(1, count),
    ],
    ids=["string", "int"],
)
def test_count_must_be_positive(add, count):
    sketch = CountMinSketch()
    sketch.add_string("a", 4)
    with pytest.raises(ValueError, match=r"^Event count must be strictly positive$"):
        add(sketch, count)
    assert (sketch.total_count(), sketch.estimate_string("a"), sketch.estimate_int(1)) == (4, 4, 0)


def test_total_count_limit():
    sketch = CountMinSketch()
    sketch.add_string("big", MAX_COUNT - 5)
    with pytest.raises(OverflowError, match=r"^CountMinSketch: total_count overflow$"):
        sketch.add_int(1, 6)
    assert (sketch.total_count(), sketch.estimate_int(1)) == (MAX_COUNT - 5, 0)
    sketch.add_int(1, 5)
    assert (sketch.total_count(), sketch.estimate_int(1)) == (MAX_COUNT, 5)


def test_merge_sums_the_tables():
    left, right, both = (CountMinSketch(32, 4) for _ in range(3))
    for key, count in random_stream(2):
        left.add_int(key, count)
        both.add_int(key, count)
    for key, count in random_stream(3):
        right.add_int(key, count)
        both.add_int(key, count)
    left.merge(right)
    probes = [key for key, _ in random_stream(2) + random_stream(3) + random_stream(4, 20)]
    assert [left.estimate_int(key) for key in probes] == [both.estimate_int(key) for key in probes]
    assert left.total_count() == both.total_count()


def test_merge_with_itself_doubles():
    sketch = CountMinSketch(16, 3)
    for key, count in random_stream(5, 40):
        sketch.add_int(key, count)
    keys = [key for key, _ in random_stream(5, 40)]
    before = [sketch.estimate_int(key) for key in keys]
    total = sketch.total_count()
    sketch.merge(sketch)
    assert [sketch.estimate_int(key) for key in keys] == [2 * value for value in before]
    assert sketch.total_count() == 2 * total


@pytest.mark.parametrize("width, depth", [(2048, 4), (1024, 5), (5, 2048)])
def test_merge_of_other_dimensions_is_refused(width, depth):
    sketch = CountMinSketch()
    sketch.add_string("kept", 3)
    with pytest.raises(ValueError, match=r"^CountMinSketch::merge: width and depth must match$"):
        sketch.merge(CountMinSketch(width, depth))
    assert (sketch.total_count(), sketch.estimate_string("kept")) == (3, 3)


def test_merge_total_overflow_changes_nothing():
    sketch = CountMinSketch(8, 2)
    sketch.add_string("half", 2**62)
    with pytest.raises(OverflowError, match=r"^CountMinSketch: total_count overflow during merge$"):
        sketch.merge(sketch)
    assert (sketch.total_count(), sketch.estimate_string("half")) == (2**62, 2**62)


def test_reset_keeps_shape_and_seeds():
    sketch = CountMinSketch(64, 4)
    sketch.add_string("abc", 9)
    sketch.reset()
    assert (sketch.width(), sketch.depth(), sketch.memory_bytes(), sketch.total_count()) == (
        64,
        4,
        8 * (64 * 4 + 4) + 72,
        0,
    )
    assert sketch.estimate_string("abc") == 0
    reference = _CountMinSketch(64, 4)
    for key, count in random_stream(6, 100):
        sketch.add_int(key, count)
        reference.add_key(key, count)
    keys = [key for key, _ in random_stream(6, 100)]
    assert [sketch.estimate_int(key) for key in keys] == [
        reference.estimate_key(key) for key in keys
    ]


@pytest.mark.parametrize(
    "width, depth, message",
    [
        (0, 5, r"^CountMinSketch: width and depth must be > 0$"),
        (2048, 0, r"^CountMinSketch: width and depth must be > 0$"),
        (0, 2**64 - 1, r"^CountMinSketch: width and depth must be > 0$"),
        (2**32, 2**32, r"^CountMinSketch: width \* depth overflows size_t$"),
        (2**64 - 1, 2, r"^CountMinSketch: width \* depth overflows size_t$"),
    ],
)
def test_invalid_dimensions(width, depth, message):
    with pytest.raises(ValueError, match=message):
        CountMinSketch(width, depth)


# 2^50 cells exceed any address space whatever the overcommit policy; 2^62 cells exceed what
# a vector can even describe.
@pytest.mark.parametrize("width, depth", [(2**20, 2**30), (2**32, 2**30), (2**64 - 1, 1)])
def test_unallocatable_table(width, depth):
    with pytest.raises(MemoryError):
        CountMinSketch(width, depth)


@pytest.mark.parametrize(
    "call",
    [
        lambda: CountMinSketch(2048.0),
        lambda: CountMinSketch(-1),
        lambda: CountMinSketch(2**64),
        lambda: CountMinSketch(depth=None),
        lambda: CountMinSketch(height=5),
        lambda: CountMinSketch().add_string("a", 1.0),
        lambda: CountMinSketch().add_string("a", 2**63),
        lambda: CountMinSketch().add_string("\ud800"),
        lambda: CountMinSketch().add_string(None),
        lambda: CountMinSketch().add_int(-1),
        lambda: CountMinSketch().add_int(2**64),
        lambda: CountMinSketch().add_int(1, -(2**63) - 1),
        lambda: CountMinSketch().estimate_int(1.5),
        lambda: CountMinSketch().estimate_string(7),
        lambda: CountMinSketch().merge(None),
        lambda: CountMinSketch().merge(HyperLogLog()),
    ],
)
def test_arguments_that_do_not_convert(call):
    with pytest.raises(TypeError):
        call()
