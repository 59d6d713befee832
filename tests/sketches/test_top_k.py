"""TopK on both engines.

The heavy-hitter guarantees against exact counts, keys, batches, limits, merges and the state
dictionary.
"""

import collections
import copy
import json
import pickle
import random
import re

import numpy as np
import pytest

import tallyloom._native
import tallyloom._python
from support import (
    I64_MAX,
    U64_MAX,
    answer_or_error,
    assert_merged_across_processes_alike,
    assert_refused,
)
from tallyloom import _core_constants as core

KEY_LIMIT = core.TOP_K_KEY_TOO_LONG
KEY_TYPE = core.TOP_K_KEY_TYPE
INT_KEY = core.TOP_K_INT_KEY_RANGE
NOT_POSITIVE = core.TOP_K_COUNT_NOT_POSITIVE
OVERFLOW = core.TOP_K_TOTAL_OVERFLOW
ONE_KEY = core.TOP_K_BATCH_OF_ONE_KEY
ONE_DIMENSION = core.TOP_K_ARRAY_NOT_ONE_DIMENSIONAL
SMALLEST = core.TOP_K_STATE_ERROR_EXCEEDS_SMALLEST_COUNT
SHAPE = core.TOP_K_STATE_ENTRY_SHAPE


def zipf_stream(seed, n, skew, weighted):
    """Keys of Zipf-distributed rank, as endpoint names, with weights of 1 or of 1 to 5."""
    rng = np.random.default_rng(seed)
    ranks = np.minimum(rng.zipf(skew, n), 100_000)
    keys = [f"/api/{rank}" for rank in ranks.tolist()]
    counts = rng.integers(1, 6, n).tolist() if weighted else [1] * n
    return keys, counts


def exact_counts(keys, counts):
    truth = collections.Counter()
    for key, count in zip(keys, counts):
        truth[key] += count
    return truth


def assert_guarantees(summary, truth):
    """What Space-Saving promises for a stream of these exact counts, checked on its answers."""
    total = sum(truth.values())
    capacity = summary.capacity()
    assert summary.total() == total
    listed = {key: (count, error) for key, count, error in summary.top()}
    assert len(listed) == min(capacity, len(truth))
    for key, (count, error) in listed.items():
        assert count - error <= truth[key] <= count, key
        assert error >= 0, key
        assert error * capacity <= total, key
    heavy = {key for key, count in truth.items() if count * capacity > total}
    assert heavy <= listed.keys()
    assert all(summary.estimate(key) >= count for key, count in truth.items())


def summary_of(kind, capacity, keys, counts):
    summary = kind(capacity)
    summary.add_batch(keys, counts)
    return summary


def view(summary):
    return summary.to_dict()


# --- The guarantees ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "capacity, skew, weighted", [(10, 1.1, False), (100, 1.3, True), (1000, 1.1, True)]
)
def test_guarantees_hold_on_zipf_streams(engine, capacity, skew, weighted):
    keys, counts = zipf_stream(capacity, 60_000, skew, weighted)
    summary = summary_of(engine.TopK, capacity, keys, counts)
    assert_guarantees(summary, exact_counts(keys, counts))


@pytest.mark.parametrize("by_key", [False, True], ids=["interleaved", "disjoint-keys"])
def test_merged_partitions_keep_the_guarantees(engine, by_key):
    keys, counts = zipf_stream(7, 60_000, 1.2, True)
    if by_key:  # every key in one partition only
        rank = [int(key.rpartition("/")[2]) for key in keys]
        parts = [[i for i in range(len(keys)) if rank[i] % 4 == p] for p in range(4)]
    else:
        parts = [list(range(p, len(keys), 4)) for p in range(4)]
    summaries = [
        summary_of(engine.TopK, 50, [keys[i] for i in part], [counts[i] for i in part])
        for part in parts
    ]
    chain = engine.TopK(50)
    for summary in summaries:
        chain.merge(summary)
    tree_left, tree_right = summaries[0], summaries[2]
    tree_left.merge(summaries[1])
    tree_right.merge(summaries[3])
    tree_left.merge(tree_right)
    truth = exact_counts(keys, counts)
    assert_guarantees(chain, truth)
    assert_guarantees(tree_left, truth)


def test_counts_are_exact_until_the_summary_is_full(engine):
    keys, counts = zipf_stream(3, 5_000, 2.0, True)
    truth = exact_counts(keys, counts)
    summary = summary_of(engine.TopK, len(truth) + 1, keys, counts)
    assert summary.top() == sorted(
        ((key, count, 0) for key, count in truth.items()), key=lambda row: (-row[1], row[0])
    )
    assert summary.estimate("never seen") == 0


def test_eviction_order_and_the_listing_of_ties(engine):
    summary = engine.TopK(3)
    for key in ["a", "b", "a", b"a", 5, "c", "d", "a"]:
        summary.add(key)
    # Among the smallest counts the smallest key hash goes first: "b", then b"a", then 5 (of
    # 5, "a" and "c", all at 2); each newcomer took over the evicted count as its error.
    assert summary.top() == [("a", 3, 0), ("d", 3, 2), ("c", 2, 1)]
    assert summary.top(2) == [("a", 3, 0), ("d", 3, 2)]
    assert (summary.estimate("b"), summary.estimate(5), summary.top(0)) == (2, 2, [])


def test_keys_of_each_kind_are_distinct(engine):
    summary = engine.TopK(10)
    for key in ["a", b"a", 97, bytearray(b"a"), np.uint8(97), "\u00e9", "\u00e9".encode()]:
        summary.add(key)
    assert summary.top() == [
        (97, 2, 0),
        (b"a", 2, 0),
        (b"\xc3\xa9", 1, 0),
        ("a", 1, 0),
        ("\u00e9", 1, 0),
    ]
    assert [type(key) for key, _, _ in summary.top()] == [int, bytes, bytes, str, str]
    assert summary.estimate(bytearray(b"a")) == summary.estimate(b"a") == 2


def test_equal_streams_give_equal_states_through_every_path(engine):
    keys, counts = zipf_stream(11, 3_000, 1.2, True)
    one_by_one = engine.TopK(20)
    for key, count in zip(keys, counts):
        one_by_one.add(key, count)
    chunked = engine.TopK(20)
    for start in range(0, len(keys), 700):
        chunked.add_batch(iter(keys[start : start + 700]), np.array(counts[start : start + 700]))
    assert chunked == one_by_one
    assert (
        chunked.to_dict()
        == one_by_one.to_dict()
        == summary_of(engine.TopK, 20, keys, counts).to_dict()
    )


# --- Batches --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "dtype",
    [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64, np.intp],
)
def test_integer_arrays_are_read_as_int_keys(engine, dtype):
    values = np.arange(0, 120, dtype=dtype)[::3]  # strided
    weights = np.arange(1, len(values) + 1, dtype=dtype)
    from_array = engine.TopK(16)
    from_array.add_batch(values, weights)
    one_by_one = engine.TopK(16)
    for value, weight in zip(values.tolist(), weights.tolist()):
        one_by_one.add(value, weight)
    assert from_array == one_by_one


def test_large_unsigned_keys_and_mixed_lists(engine):
    summary = engine.TopK(8)
    summary.add_batch(np.array([U64_MAX, 0, U64_MAX], dtype=np.uint64))
    summary.add_batch([1, b"x", "x", bytearray(b"x")], counts=(n for n in [4, 3, 2, 1]))
    assert summary.top() == [(1, 4, 0), (b"x", 4, 0), (U64_MAX, 2, 0), ("x", 2, 0), (0, 1, 0)]


# Each refused call leaves the summary exactly as it was.
REFUSALS = [
    (lambda t: t.add("k", 0), ValueError, NOT_POSITIVE),
    (lambda t: t.add("k", -(2**70)), ValueError, NOT_POSITIVE),
    (lambda t: t.add("k", 2**63), OverflowError, OVERFLOW),
    (lambda t: t.add(-1), ValueError, INT_KEY),
    (lambda t: t.add(2**64), ValueError, INT_KEY),
    (lambda t: t.add(1.5), TypeError, KEY_TYPE),
    (lambda t: t.add(None), TypeError, KEY_TYPE),
    (lambda t: t.add("k", 1.0), TypeError, core.TOP_K_COUNTS_NOT_INTEGERS),
    (lambda t: t.add("\ud800"), UnicodeEncodeError, None),
    (lambda t: t.add("x" * 1025), ValueError, KEY_LIMIT),
    (lambda t: t.add("\u00e9" * 513), ValueError, KEY_LIMIT),
    (lambda t: t.estimate(b"x" * 1025), ValueError, KEY_LIMIT),
    (lambda t: t.add_batch(["a", "b", "x" * 1025]), ValueError, KEY_LIMIT),
    (lambda t: t.add_batch(["a", "b", 2.5]), TypeError, KEY_TYPE),
    (lambda t: t.add_batch(["a", "b"], [1, 0]), ValueError, NOT_POSITIVE),
    (lambda t: t.add_batch("ab", [1, 2, 3]), TypeError, ONE_KEY),
    (lambda t: t.add_batch(["a"], [1, 2]), ValueError, core.TOP_K_BATCH_LENGTHS),
    (lambda t: t.add_batch(["a", "b"], [I64_MAX, 1]), OverflowError, OVERFLOW),
    (lambda t: t.add_batch("ab"), TypeError, ONE_KEY),
    (lambda t: t.add_batch(b"ab"), TypeError, ONE_KEY),
    (lambda t: t.add_batch(np.array([1, -1])), ValueError, INT_KEY),
    (lambda t: t.add_batch(np.ones((2, 2), dtype=int)), ValueError, ONE_DIMENSION),
    (lambda t: t.add_batch(np.ones(2), [1, 1]), TypeError, KEY_TYPE),
    (lambda t: t.add_batch([1, 2], np.array([1, 2**63], dtype=np.uint64)), OverflowError, OVERFLOW),
    (lambda t: t.add_batch([1, 2], np.array([1.0, 2])), TypeError, core.TOP_K_COUNTS_NOT_INTEGERS),
    (lambda t: t.merge(type(t)(4)), ValueError, core.TOP_K_MERGE_CAPACITY_MISMATCH),
    (lambda t: t.merge(None), TypeError, None),
]  # fmt: skip


@pytest.mark.parametrize("action, kind, message", REFUSALS)
def test_refused_calls_change_nothing(engine, action, kind, message):
    summary = engine.TopK(3)
    summary.add_batch(["a", "b", "a", 7, b"c"], [1, 2, 3, 4, 5])
    assert_refused(summary, action, kind, message, view=view)


def test_keys_up_to_the_limit_are_taken(engine):
    summary = engine.TopK(4)
    summary.add("\u00e9" * 512)  # 1,024 bytes of UTF-8
    summary.add_batch([b"x" * 1024, bytearray(1024)])
    assert sorted(count for _, count, _ in summary.top()) == [1, 1, 1]


def test_the_total_is_checked_never_wrapped(engine):
    summary = engine.TopK(2)
    summary.add("a", I64_MAX - 1)
    summary.add("b")
    assert summary.total() == I64_MAX
    assert_refused(summary, lambda t: t.add("c"), OverflowError, core.TOP_K_TOTAL_OVERFLOW, view)
    other = engine.TopK(2)
    other.add("c")
    assert_refused(
        summary, lambda t: t.merge(other), OverflowError, core.TOP_K_MERGE_TOTAL_OVERFLOW, view
    )


def test_merge_with_itself_reset_and_keywords(engine):
    summary = engine.TopK(capacity=3)
    summary.add(key="a", count=2)
    summary.add_batch(keys=["b", "c", "d"], counts=[1, 1, 1])
    summary.merge(other=summary)
    assert summary.top(n=1) == [("a", 4, 0)]
    assert summary.total() == 10
    summary.reset()
    assert (summary.top(), summary.total(), summary.size(), summary.capacity()) == ([], 0, 0, 3)


def test_memory_follows_the_keys_held(engine):
    summary = engine.TopK(2)
    empty = summary.memory_bytes()
    summary.add(7, 3)
    summary.add("x" * 1024)
    assert summary.memory_bytes() == empty + 2 * 84 + 8 + 1024
    summary.add("\u00e9")  # evicts the long key: its bytes go with it
    assert summary.memory_bytes() == empty + 2 * 84 + 8 + 2
    summary.reset()
    assert summary.memory_bytes() == empty
    full = engine.TopK(3)
    full.add_batch([str(i) * 1024 for i in range(5)])
    assert full.memory_bytes() < 144 + 3 * 1140


@pytest.mark.parametrize("capacity", [0, 2**20 + 1])
def test_capacity_is_bounded(engine, capacity):
    with pytest.raises(ValueError, match=r"^TopK: capacity must be in \[1, 1048576\]$"):
        engine.TopK(capacity)


# --- State ----------------------------------------------------------------------------------


def small_summary(kind):
    summary = kind(3)
    summary.add_batch(["b", b"\x00\xff", 2**64 - 1, "b", "caf\u00e9"], [2, 3, 1, 1, 1])
    return summary


def test_state_dictionary_format(engine):
    assert small_summary(engine.TopK).to_dict() == {
        "version": 1,
        "capacity": 3,
        "total": 8,
        "entries": [["bytes", "00ff", 3, 0], ["str", "b", 3, 0], ["str", "caf\u00e9", 2, 1]],
    }


def test_states_round_trip_through_json_pickle_and_copies(engine):
    summary = small_summary(engine.TopK)
    restored = [
        engine.TopK.from_dict(json.loads(json.dumps(summary.to_dict()))),
        copy.copy(summary),
        copy.deepcopy(summary),
        *(pickle.loads(pickle.dumps(summary, protocol)) for protocol in range(6)),
    ]
    for twin in restored:
        assert type(twin) is engine.TopK
        assert twin == summary
        assert twin is not summary
        twin.add("new", 5)  # and each goes on exactly like the original
        assert twin != summary
    original = copy.deepcopy(summary)
    original.add("new", 5)
    assert all(twin == original for twin in restored)
    assert repr(summary) == "TopK(capacity=3, size=3, total=8)"
    assert summary != small_summary(engine.TopK).to_dict()
    assert summary != engine.TopK(3)


def valid_state():
    return {
        "version": 1,
        "capacity": 2,
        "total": 10,
        "entries": [["int", 5, 6, 0], ["str", "k", 4, 3]],
    }


def entry(field, value):
    def change(state):
        state["entries"][1][field] = value

    return change


def entry_key(kind, key, position=1):
    def change(state):
        state["entries"][position][:2] = [kind, key]

    return change


def setting(key, value):
    return lambda state: state.update({key: value})


def unbalanced(state):
    state.update(capacity=3, total=11)
    state["entries"][1][3] = 0


STATE_REFUSALS = [
    (lambda s: s.pop("capacity"), "TopK state: missing 'capacity'"),
    (setting("version", 2), core.TOP_K_STATE_UNSUPPORTED_VERSION),
    (setting("version", True), core.TOP_K_STATE_UNSUPPORTED_VERSION),
    (setting("capacity", 0), core.TOP_K_STATE_CAPACITY_INTEGER),
    (setting("capacity", 2**20 + 1), core.TOP_K_STATE_CAPACITY_INTEGER),
    (setting("capacity", 2.0), core.TOP_K_STATE_CAPACITY_INTEGER),
    (setting("total", -1), core.TOP_K_STATE_TOTAL_INTEGER),
    (setting("total", 2**63), core.TOP_K_STATE_TOTAL_INTEGER),
    (setting("entries", ()), core.TOP_K_STATE_ENTRIES_LIST),
    (setting("capacity", 1), core.TOP_K_STATE_MORE_ENTRIES_CAPACITY),
    (lambda s: s["entries"].__setitem__(1, 7), SHAPE),
    (lambda s: s["entries"][0].pop(), SHAPE),
    (entry(0, "float"), core.TOP_K_STATE_ENTRY_KIND),
    (entry(0, b"str"), core.TOP_K_STATE_ENTRY_KIND),
    (entry(0, "int"), core.TOP_K_STATE_INT_KEY_INTEGER),
    (entry_key("int", -1, 0), core.TOP_K_STATE_INT_KEY_INTEGER),
    (entry_key("int", 2**64, 0), core.TOP_K_STATE_INT_KEY_INTEGER),
    (entry(0, "bytes"), core.TOP_K_STATE_BYTES_KEY_LOWERCASE_HEX),
    (entry_key("bytes", "0F"), core.TOP_K_STATE_BYTES_KEY_LOWERCASE_HEX),
    (entry_key("bytes", "abc"), core.TOP_K_STATE_BYTES_KEY_LOWERCASE_HEX),
    (entry_key("bytes", "\u00e9\u00e9"), core.TOP_K_STATE_BYTES_KEY_LOWERCASE_HEX),
    (entry_key("bytes", b"00"), core.TOP_K_STATE_BYTES_KEY_LOWERCASE_HEX),
    (entry(1, b"k"), core.TOP_K_STATE_STR_KEY_STR),
    (entry(2, 4.0), core.TOP_K_STATE_ENTRY_COUNT_TYPE),
    (entry(3, 2**63), core.TOP_K_STATE_ENTRY_COUNT_TYPE),
    (entry(1, "k" * 1025), KEY_LIMIT),
    (entry(2, 0), core.TOP_K_STATE_ENTRY_ERROR_RANGE),
    (entry(3, -1), core.TOP_K_STATE_ENTRY_ERROR_RANGE),
    (entry(3, 4), core.TOP_K_STATE_ENTRY_ERROR_RANGE),
    (setting("total", 9), core.TOP_K_STATE_COUNTS_EXCEED_TOTAL),
    (unbalanced, core.TOP_K_STATE_COUNTS_BELOW_TOTAL),
    (setting("capacity", 3), SMALLEST),
    (lambda s: s["entries"][0].__setitem__(2, 2), SMALLEST),
    (entry_key("str", "k", 0), core.TOP_K_STATE_KEY_APPEARS_TWICE),
]  # fmt: skip


@pytest.mark.parametrize("change, message", STATE_REFUSALS)
def test_hostile_states_are_refused_with_their_reason(engine, change, message):
    state = valid_state()
    assert engine.TopK.from_dict(state).top() == [(5, 6, 0), ("k", 4, 3)]
    change(state)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        engine.TopK.from_dict(state)


@pytest.mark.parametrize("state", [None, [], "state"])
def test_states_must_be_dictionaries(engine, state):
    with pytest.raises(TypeError):
        engine.TopK.from_dict(state)


def test_a_surrogate_in_a_stored_key_is_refused(engine):
    state = valid_state()
    state["entries"][1][1] = "\ud800"
    with pytest.raises(ValueError, match=r"^TopK state: a 'str' key must have a UTF-8 form"):
        engine.TopK.from_dict(state)


def summarize_part(kind, part):
    keys, counts = zipf_stream(part, 20_000, 1.2, True)
    return summary_of(kind, 64, keys, counts)


def test_merging_across_processes_gives_the_one_process_state(engine):
    assert_merged_across_processes_alike(summarize_part, engine.TopK, lambda: engine.TopK(64))


# --- The engines agree -----------------------------------------------------------------------


def random_operation(rng):
    keys = ["a", "b", "c", b"a", 0, 1, U64_MAX, "\u00e9", "x" * 1024, 2.5, -1, "x" * 1025]
    kind = rng.randrange(5)
    if kind < 2:
        return "add", (rng.choice(keys), rng.choice([1, 1, 2, 7, 0, 2**62]))
    if kind == 2:
        batch = [rng.choice(keys[:9]) for _ in range(rng.randrange(30))]
        if rng.random() < 0.2:
            batch.append(rng.choice(keys))
        return "add_batch", (batch, None if rng.random() < 0.5 else [2] * len(batch))
    if kind == 3:
        return "estimate", (rng.choice(keys),)
    return "top", (rng.choice([None, 0, 2]),)


@pytest.mark.native_only
@pytest.mark.parametrize("seed", range(40))
def test_engines_agree_on_random_operations(seed):
    rng = random.Random(seed)
    capacity = rng.choice([1, 2, 5])
    native, python = tallyloom._native.TopK(capacity), tallyloom._python.TopK(capacity)
    for _ in range(40):
        name, args = random_operation(rng)
        answers = [answer_or_error(lambda s=s: getattr(s, name)(*args)) for s in (native, python)]
        assert answers[0] == answers[1], (name, args)
        assert native.to_dict() == python.to_dict()
        assert native.memory_bytes() == python.memory_bytes()
    merged = [answer_or_error(lambda s=s: s.merge(s)) for s in (native, python)]
    assert merged[0] == merged[1]
    assert native.to_dict() == python.to_dict()


@pytest.mark.native_only
@pytest.mark.parametrize("seed", range(60))
def test_engines_agree_on_long_batches_of_repeated_keys(seed):
    # Counters rise many times within one batch before an eviction puts the heap in order.
    rng = random.Random(seed)
    capacity = rng.choice([2, 3, 4, 7, 16, 33])
    universe = [f"k{i}" for i in range(rng.choice([5, 20, 100]))] + [b"b", 3, U64_MAX]
    native, python = tallyloom._native.TopK(capacity), tallyloom._python.TopK(capacity)
    for _ in range(4):
        skew = 1.0 + 3.0 * rng.random()
        ranks = [min(int(rng.paretovariate(skew)), len(universe)) - 1 for _ in range(300)]
        keys = [universe[rank] for rank in ranks]
        counts = None if rng.random() < 0.5 else [rng.choice([1, 1, 2, 5, 50]) for _ in keys]
        native.add_batch(keys, counts)
        python.add_batch(keys, counts)
        assert native.to_dict() == python.to_dict()
        assert [native.estimate(key) for key in universe] == [
            python.estimate(key) for key in universe
        ]
