"""The hashes that place items: FNV-1a 64, the MurmurHash3 finalizer and the row seeds.

The pure-Python engine's helpers are the model the other tests compute keys with, so they are
checked against reference values here; both engines must then place items where they say.
"""

import pytest

from tallyloom._python.hash import fmix64, fnv1a64, item_hash, row_seeds

ABC_COLUMNS = [1407, 1236, 1767, 1631, 1445]  # of b"abc" in a 2048 x 5 table


@pytest.mark.python_only
@pytest.mark.parametrize(
    "data, digest",
    [(b"", 0xCBF29CE484222325), (b"a", 0xAF63DC4C8601EC8C), (b"foobar", 0x85944171F73967E8)],
)
def test_fnv1a64_reference_values(data, digest):
    assert fnv1a64(data) == digest


@pytest.mark.python_only
def test_abc_hashes_to_register_3322_rank_one_and_its_columns():
    hashed = item_hash(b"abc")
    assert hashed == 0x33EBAF9927CBC5BD
    assert hashed >> 50 == 3322
    assert (hashed >> 49) & 1 == 1
    assert [fmix64(fnv1a64(b"abc") ^ seed) % 2048 for seed in row_seeds(5)] == ABC_COLUMNS


def test_unique_register_of_abc(engine):
    log = engine.StreamLog(0.01, 14, 4, 2)
    log.add_unique("abc")
    registers = log.to_dict()["uniques"]["registers"]
    assert registers[3322] == 1
    assert sum(registers) == 1


def test_event_columns_follow_the_row_seeds(engine):
    log = engine.StreamLog(0.01, 10, 2048, 5)
    log.add_event("abc", 3)
    table = log.to_dict()["events"]["table"]
    assert [row.index(3) for row in table] == ABC_COLUMNS
    assert all(sum(row) == 3 for row in table)
    assert (log.event_count("abc"), log.total_events()) == (3, 3)
    sketch = engine.CountMinSketch()
    sketch.add_string("abc", 3)
    assert (sketch.estimate_string("abc"), sketch.total_count()) == (3, 3)
