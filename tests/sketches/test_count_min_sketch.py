"""CountMinSketch: keys, estimates against the exact counts, limits, merge and reset."""

import random

import pytest

from support import (
    COUNT_ERROR,
    DIMENSIONS_ERROR,
    DIMENSIONS_MISMATCH,
    EMPTY_NAME_KEY,
    I64_MAX,
    SIZE_ERROR,
    U64_MAX,
    assert_argument_refused,
    assert_refused,
    exactly,
)
from tallyloom import _core_constants as core


def random_stream(seed, length=300):
    generator = random.Random(seed)
    return [(generator.randrange(2**64), generator.randrange(1, 50)) for _ in range(length)]


def fed(sketch, *streams):
    for stream in streams:
        for key, count in stream:
            sketch.add_int(key, count)
    return sketch


def estimates(sketch, keys):
    return [sketch.estimate_int(key) for key in keys]


def view(sketch):
    """What a refused call must leave as it was."""
    names = [sketch.estimate_string(item) for item in ("a", "kept", "half", "big")]
    return sketch.total_count(), names, estimates(sketch, [1, 7, 9])


def test_new_sketch_and_keywords(engine):
    sketch = engine.CountMinSketch()
    assert (sketch.width(), sketch.depth(), sketch.total_count(), sketch.memory_bytes()) == (
        2048,
        5,
        0,
        82_032,
    )
    assert sketch.estimate_string("anything") == 0
    assert sketch.estimate_int(12) == 0
    sketch = engine.CountMinSketch(width=64, depth=3)
    sketch.add_string(item="abc", count=2)
    sketch.add_int(key=9, count=4)
    sketch.merge(other=engine.CountMinSketch(64, 3))
    assert (sketch.estimate_string(item="abc"), sketch.estimate_int(key=9)) == (2, 4)
    sketch.add_string("abc")
    sketch.add_int(9)
    assert sketch.total_count() == 8


@pytest.mark.parametrize("width, depth", [(1, 1), (2048, 5), (3, 65), (1000, 1000)])
def test_memory_formula(engine, width, depth):
    assert engine.CountMinSketch(width, depth).memory_bytes() == 8 * (width * depth + depth) + 72


@pytest.mark.parametrize(
    "item, same",
    [("", EMPTY_NAME_KEY), ("abc", b"abc"), ("h\u00e9", bytearray("h\u00e9".encode()))],
)
def test_strings_share_the_integer_key_space(engine, item, same):
    sketch = engine.CountMinSketch()
    sketch.add_string(item, 2)
    if isinstance(same, int):
        sketch.add_int(same, 5)
        assert sketch.estimate_int(same) == sketch.estimate_string(item) == 7
    else:
        sketch.add_string(same, 5)
        assert sketch.estimate_string(same) == sketch.estimate_string(item) == 7


@pytest.mark.parametrize("width, depth", [(7, 3), (1, 4), (16, 64), (16, 65), (2048, 5)])
def test_estimates_never_undercount(engine, width, depth):
    stream = random_stream(width * 1000 + depth)
    sketch = fed(engine.CountMinSketch(width, depth), stream)
    truth = {}
    for key, count in stream:
        truth[key] = truth.get(key, 0) + count
    assert all(sketch.estimate_int(key) >= count for key, count in truth.items())
    assert sketch.total_count() == sum(count for _, count in stream)
    if width == 1:  # every key shares the one column: each estimate is the total
        probes = list(truth) + [key for key, _ in random_stream(1, 50)]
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
def test_count_must_be_positive(engine, add, count):
    sketch = engine.CountMinSketch()
    sketch.add_string("a", 4)
    assert_refused(sketch, lambda s: add(s, count), ValueError, COUNT_ERROR, view)
    assert view(sketch)[:2] == (4, [4, 0, 0, 0])


def test_total_count_limit(engine):
    sketch = engine.CountMinSketch()
    sketch.add_string("big", I64_MAX - 5)
    assert_refused(
        sketch,
        lambda s: s.add_int(1, 6),
        OverflowError,
        core.COUNT_MIN_SKETCH_TOTAL_OVERFLOW,
        view,
    )
    sketch.add_int(1, 5)
    assert (sketch.total_count(), sketch.estimate_int(1)) == (I64_MAX, 5)


def test_merge_sums_the_tables(engine):
    left = fed(engine.CountMinSketch(32, 4), random_stream(2))
    both = fed(engine.CountMinSketch(32, 4), random_stream(2), random_stream(3))
    left.merge(fed(engine.CountMinSketch(32, 4), random_stream(3)))
    probes = [key for key, _ in random_stream(2) + random_stream(3) + random_stream(4, 20)]
    assert estimates(left, probes) == estimates(both, probes)
    assert left.total_count() == both.total_count()


def test_merge_with_itself_doubles(engine):
    sketch = fed(engine.CountMinSketch(16, 3), random_stream(5, 40))
    keys = [key for key, _ in random_stream(5, 40)]
    before = estimates(sketch, keys)
    total = sketch.total_count()
    sketch.merge(sketch)
    assert estimates(sketch, keys) == [2 * value for value in before]
    assert sketch.total_count() == 2 * total


@pytest.mark.parametrize("width, depth", [(2048, 4), (1024, 5), (5, 2048)])
def test_merge_of_other_dimensions_is_refused(engine, width, depth):
    sketch = engine.CountMinSketch()
    sketch.add_string("kept", 3)
    other = engine.CountMinSketch(width, depth)
    assert_refused(sketch, lambda s: s.merge(other), ValueError, DIMENSIONS_MISMATCH, view)


def test_merge_total_overflow_changes_nothing(engine):
    sketch = engine.CountMinSketch(8, 2)
    sketch.add_string("half", 2**62)
    assert_refused(
        sketch,
        lambda s: s.merge(s),
        OverflowError,
        core.COUNT_MIN_SKETCH_MERGE_TOTAL_OVERFLOW,
        view,
    )
    assert sketch.estimate_string("half") == 2**62


def test_reset_keeps_shape_and_seeds(engine):
    sketch = engine.CountMinSketch(64, 4)
    sketch.add_string("abc", 9)
    sketch.reset()
    assert (sketch.width(), sketch.depth(), sketch.memory_bytes(), sketch.total_count()) == (
        64,
        4,
        8 * (64 * 4 + 4) + 72,
        0,
    )
    assert sketch.estimate_string("abc") == 0
    fed(sketch, random_stream(6, 100))
    keys = [key for key, _ in random_stream(6, 100)]
    assert estimates(sketch, keys) == estimates(
        fed(engine.CountMinSketch(64, 4), random_stream(6, 100)), keys
    )


@pytest.mark.parametrize(
    "width, depth, message",
    [
        (0, 5, DIMENSIONS_ERROR),
        (2048, 0, DIMENSIONS_ERROR),
        (0, U64_MAX, DIMENSIONS_ERROR),
        (2**32, 2**32, SIZE_ERROR),
        (U64_MAX, 2, SIZE_ERROR),
    ],
)
def test_invalid_dimensions(engine, width, depth, message):
    with pytest.raises(ValueError, match=exactly(message)):
        engine.CountMinSketch(width, depth)


# 2^50 cells exceed any address space whatever the overcommit policy; 2^62 cells exceed what
# a vector can even describe.
@pytest.mark.parametrize("width, depth", [(2**20, 2**30), (2**32, 2**30), (U64_MAX, 1)])
def test_unallocatable_table(engine, width, depth):
    with pytest.raises(MemoryError):
        engine.CountMinSketch(width, depth)


@pytest.mark.parametrize(
    "call",
    [
        lambda engine: engine.CountMinSketch(2048.0),
        lambda engine: engine.CountMinSketch(-1),
        lambda engine: engine.CountMinSketch(2**64),
        lambda engine: engine.CountMinSketch(depth=None),
        lambda engine: engine.CountMinSketch(height=5),
        lambda engine: engine.CountMinSketch().add_string("a", 1.0),
        lambda engine: engine.CountMinSketch().add_string("a", 2**63),
        lambda engine: engine.CountMinSketch().add_string("\ud800"),
        lambda engine: engine.CountMinSketch().add_string(None),
        lambda engine: engine.CountMinSketch().add_int(-1),
        lambda engine: engine.CountMinSketch().add_int(2**64),
        lambda engine: engine.CountMinSketch().add_int(1, -(2**63) - 1),
        lambda engine: engine.CountMinSketch().estimate_int(1.5),
        lambda engine: engine.CountMinSketch().estimate_string(7),
        lambda engine: engine.CountMinSketch().merge(None),
        lambda engine: engine.CountMinSketch().merge(engine.HyperLogLog()),
    ],
)
def test_arguments_that_do_not_convert(engine, call):
    assert_argument_refused(lambda: call(engine))
