"""The pure-Python StreamLog backend: answers, errors, the state dictionary and its reader."""

import array
import decimal
import math

import pytest

from support import Index, cast_error, crafted_state
from tallyloom.facade import _HyperLogLog, _memory_figure, fnv1a64
from tallyloom.facade import _PythonStreamLog as StreamLog

U64_MAX = 2**64 - 1
I64_MAX = 2**63 - 1
NAN = float("nan")
INF = float("inf")

RELATIVE_ACCURACY_ERROR = "DDSketch: relative_accuracy must be in [1e-6, 1.0)"
PRECISION_ERROR = "HyperLogLog: precision must be in [4, 18]"
DIMENSIONS_ERROR = "CountMinSketch: width and depth must be > 0"
TOTAL_EVENTS_OVERFLOW = "StreamLog: total_events overflow"


def engine(*latencies, config=(0.01, 4, 4, 2)):
    log = StreamLog(*config)
    for value in latencies:
        log.add_latency(value)
    return log


def assert_refused(log, action, kind, message):
    """The action fails with exactly this message and leaves the engine as it was."""
    before = log.to_dict()
    with pytest.raises(kind) as failure:
        action(log)
    assert str(failure.value) == message
    assert log.to_dict() == before


def populated():
    log = engine(2.0, 0.5, -2.0, 0.0)
    log.add_event("a", 3)
    log.add_unique("x")
    return log


# --- Construction and argument conversion ---------------------------------------


def test_new_engine_with_defaults():
    log = StreamLog()
    assert (log.total_events(), log.latency_count(), log.unique_count()) == (0, 0, 0)
    assert log.memory_bytes() == 83_176
    assert log.memory_kb() == 81.2265625
    assert log.memory_breakdown() == {
        "latency": 120,
        "events": 82_032,
        "uniques": 1_024,
        "total": 83_176,
    }
    assert list(log.memory_breakdown()) == ["latency", "events", "uniques", "total"]
    assert log.stats() == (0, 83_176, 81.2265625, 0.0, 0.0, 0.0, 0)
    assert [log.count_greater_than(t) for t in (-1.0, 0.0, 1.0)] == [0, 0, 0]
    assert repr(log) == "StreamLog(events=0, memory=81.220 KB)"


@pytest.mark.parametrize(
    "arguments, message",
    [
        ((1.0, 10, 0, 5), RELATIVE_ACCURACY_ERROR),  # the accuracy is checked first
        ((0.01, 3, 0, 5), DIMENSIONS_ERROR),  # then width and depth
        ((0.01, 3, 2048, 5), PRECISION_ERROR),
        ((0.01, 19, 2048, 5), PRECISION_ERROR),
        ((0.0,), RELATIVE_ACCURACY_ERROR),
        ((9.99e-7,), RELATIVE_ACCURACY_ERROR),
        ((-0.01,), RELATIVE_ACCURACY_ERROR),
        ((NAN,), RELATIVE_ACCURACY_ERROR),
        ((INF,), RELATIVE_ACCURACY_ERROR),
        ((0.01, 10, 2048, 0), DIMENSIONS_ERROR),
        ((0.01, 10, 2**63, 2), "CountMinSketch: width * depth overflows size_t"),
    ],
)
def test_constructor_refusals(arguments, message):
    with pytest.raises(ValueError) as failure:
        StreamLog(*arguments)
    assert str(failure.value) == message


def test_constructor_limits_and_keywords():
    assert StreamLog(1e-6, 4).memory_breakdown()["uniques"] == 16
    assert StreamLog(0.999999, 18).memory_breakdown()["uniques"] == 262_144
    keywords = StreamLog(relative_accuracy=0.05, hll_precision=4, cms_width=3, cms_depth=2)
    assert keywords.to_dict() == StreamLog(0.05, 4, 3, 2).to_dict()


@pytest.mark.parametrize(
    "action",
    [
        lambda: StreamLog(cms_width=2048.0),
        lambda: StreamLog(hll_precision=256),
        lambda: StreamLog(hll_precision=-1),
        lambda: StreamLog(cms_depth=-1),
        lambda: StreamLog(cms_width=2**64),
        lambda: StreamLog("0.01"),
        lambda: StreamLog(None),
        lambda: StreamLog(10**400),
        lambda: engine().add_latency("1.5"),
        lambda: engine().add_latency(None),
        lambda: engine().percentile("0.5"),
        lambda: engine().count_greater_than(None),
        lambda: engine().add_event(None),
        lambda: engine().add_event(-1),
        lambda: engine().add_event(2**64),
        lambda: engine().add_event(1.0),
        lambda: engine().add_event("a", 1.0),
        lambda: engine().add_event("a", 2**63),
        lambda: engine().add_event("\ud800"),
        lambda: engine().add_event("a", key=1),
        lambda: engine().event_count(1.5),
        lambda: engine().add_unique(3.5),
        lambda: engine().add_unique(object()),
        lambda: engine().merge(None),
        lambda: engine().merge(object()),
        lambda: StreamLog.from_dict([("version", 1)]),
    ],
)
def test_arguments_refused_by_type(action):
    with pytest.raises(TypeError):
        action()


def test_arguments_converted_like_the_native_binding():
    log = engine(3)  # an int latency is the float 3.0
    assert log.to_dict() == engine(3.0).to_dict()
    log.add_event(Index(7), True)  # __index__ for the key, a bool count of 1
    log.add_event(key=7, count=decimal.Decimal("2.9"))  # int() of a number: 2
    assert log.event_count(7) == log.event_count(key=Index(7)) == 3
    assert log.total_events() == 4


# --- Latencies: keys, accuracy, capacity --------------------------------------------


@pytest.mark.parametrize(
    "value, store, key",
    [
        (1.0, "positive", "0"),
        (100.0, "positive", "231"),
        (0.5, "positive", "-34"),
        (2.0, "positive", "35"),
        (1.98, "positive", "35"),
        (-2.0, "negative", "35"),
        (-0.5, "negative", "-34"),
    ],
)
def test_latency_keys(value, store, key):
    assert engine(value).to_dict()["latency"][store] == {key: 1}


def test_accuracy_check_refuses_values_its_key_cannot_represent():
    assert_refused(
        engine(config=(0.05, 4, 4, 2)),
        lambda log: log.add_latency(1.0),
        ValueError,
        "DDSketch: value magnitude too small to satisfy relative accuracy",
    )
    assert engine(1.0).latency_count() == 1  # at 0.01 the same value fits


def test_non_finite_latencies_change_nothing():
    log = engine(4.0)
    before = log.to_dict()
    for value in (NAN, INF, -INF):
        assert log.add_latency(value) is None
    assert log.to_dict() == before


def test_zeros_and_first_extrema():
    negative_zero = engine(-0.0)
    latency = negative_zero.to_dict()["latency"]
    assert (latency["zero_count"], latency["positive"], latency["negative"]) == (1, {}, {})
    assert math.copysign(1.0, latency["min"]) == math.copysign(1.0, latency["max"]) == -1.0
    assert math.copysign(1.0, negative_zero.p50()) == 1.0  # the walk answers +0.0
    assert engine(5.0).to_dict()["latency"]["min"] == 5.0


def distinct_latencies(count, start=0, sign=1.0):
    # Steps of 3% are wider than one key at the default accuracy, so every value is a new key.
    return [sign * 1.03**i for i in range(start, start + count)]


def test_store_capacity():
    log = engine(*distinct_latencies(1024), config=(0.01, 4, 4, 2))
    assert_refused(
        log,
        lambda log: log.add_latency(1.03**1024),
        ValueError,
        "DDSketch: value range exceeds the bounded dense-store capacity",
    )
    for value in (1.0, 0.0, -(1.03**1024)):  # an existing key, a zero, the other sign
        log.add_latency(value)
    assert log.latency_count() == 1027


# --- Quantiles and threshold counts ----------------------------------------------


@pytest.mark.parametrize("q", [NAN, INF, -INF])
@pytest.mark.parametrize("latencies", [(), (1.0,)])
def test_percentile_refuses_non_finite_fractions(latencies, q):
    with pytest.raises(ValueError, match=r"^Quantile must be in \[0, 1\]$"):
        engine(*latencies).percentile(q)


def test_named_percentiles_and_stats():
    log = engine(*range(1, 1001))
    assert [log.p50(), log.p95(), log.p99(), log.p999()] == [
        log.percentile(q) for q in (0.5, 0.95, 0.99, 0.999)
    ]
    assert log.stats()[3:6] == (log.p50(), log.p99(), log.p999())


@pytest.mark.parametrize(
    "threshold, expected",
    [(-2.0, 3), (-1.0, 3), (-0.5, 2), (0.0, 1), (-0.0, 1), (2.0, 0), (3.0, 0), (NAN, 1)],
)
def test_count_greater_than(threshold, expected):
    assert engine(-1.0, 0.0, 2.0).count_greater_than(threshold) == expected


def test_count_greater_than_counts_the_thresholds_own_bin():
    assert engine(1.98, 2.0).count_greater_than(1.99) == 2


# --- Events -----------------------------------------------------------------------


def test_event_columns_follow_the_row_seeds():
    log = engine(config=(0.01, 10, 2048, 5))
    log.add_event("abc", 3)
    table = log.to_dict()["events"]["table"]
    assert [row.index(3) for row in table] == [1407, 1236, 1767, 1631, 1445]
    assert all(sum(row) == 3 for row in table)
    assert log.event_count("abc") == 3
    assert log.total_events() == 3


def test_event_names_and_keys_share_one_key_space():
    log = engine()
    log.add_event("login")
    log.add_event(b"login", 2)
    log.add_event(bytearray(b"login"), 3)
    log.add_event(key=fnv1a64(b"login"))
    assert log.event_count("login") == log.event_count(fnv1a64(b"login")) == 7
    assert log.event_count(14695981039346656037) == log.event_count("")


@pytest.mark.parametrize(
    "data, digest",
    [(b"", 0xCBF29CE484222325), (b"a", 0xAF63DC4C8601EC8C), (b"foobar", 0x85944171F73967E8)],
)
def test_fnv1a64_reference_values(data, digest):
    assert fnv1a64(data) == digest


@pytest.mark.parametrize("count", [0, -1])
def test_event_count_must_be_positive(count):
    assert_refused(
        engine(),
        lambda log: log.add_event("a", count),
        ValueError,
        "Event count must be strictly positive",
    )


def test_width_one_estimates_the_total():
    log = engine(config=(0.01, 4, 1, 3))
    log.add_event("a", 2)
    log.add_event(99, 5)
    assert log.event_count("never") == log.event_count(1) == 7


def test_event_total_limit():
    log = StreamLog.from_dict(crafted_state(events_total=I64_MAX - 5))
    log.add_event("a", 5)
    assert log.event_count("a") == 5
    log = StreamLog.from_dict(crafted_state(events_total=I64_MAX - 5))
    assert_refused(
        log,
        lambda log: log.add_event("a", 6),
        OverflowError,
        "CountMinSketch: total_count overflow",
    )


# --- Unique identifiers ----------------------------------------------------------


def test_unique_register_of_abc():
    log = engine(config=(0.01, 14, 4, 2))
    log.add_unique("abc")
    registers = log.to_dict()["uniques"]["registers"]
    assert registers[3322] == 1
    assert sum(registers) == 1


def test_unique_forms_hash_the_same_bytes():
    by_int, by_bytes = engine(), engine()
    by_int.add_unique(0x0102030405060708)
    by_bytes.add_unique(bytes.fromhex("0807060504030201"))
    assert by_int.to_dict() == by_bytes.to_dict()
    by_str = engine()
    by_str.add_unique(id=7)
    by_str.add_unique("ü")
    by_str.add_unique("ü".encode())  # the same item again changes nothing
    assert by_str.unique_count() == 2
    assert by_str.total_events() == 0


@pytest.mark.parametrize(
    "precision, items, expected",
    [
        (14, [], 0.0),
        (4, ["a"], 16 * math.log(16 / 15)),
        (10, ["a"], 1.0004885993744506),
    ],
)
def test_estimate_by_linear_counting(precision, items, expected):
    sketch = _HyperLogLog(precision)
    for item in items:
        sketch.add_bytes(item.encode())
    assert sketch.estimate() == expected


def test_estimate_sums_registers_in_index_order_without_compensation():
    m = 1024
    raw_numerator = 0.7213 / (1.0 + 1.079 / m) * m * m
    zero_first, zero_last = _HyperLogLog(10), _HyperLogLog(10)
    zero_first.restore_state(10, [0] + [55] * 1023)
    zero_last.restore_state(10, [55] * 1023 + [0])
    # Each 2**-55 vanishes when added to 1.0, but not when added to the others first.
    assert zero_first.estimate() == raw_numerator / 1.0
    assert zero_last.estimate() == raw_numerator / (1023 * 2.0**-55 + 1.0)


@pytest.mark.parametrize("precision", [4, 18])
def test_hash_without_low_bits_takes_the_largest_rank(precision):
    sketch = _HyperLogLog(precision)
    sketch.add_hash(5 << (64 - precision))
    assert sketch.export_state()[1][5] == 65 - precision


@pytest.mark.parametrize(
    "registers, expected",
    [
        ([1] * 16, 22),  # no zero register: raw 21.536
        ([61] * 15 + [0], 172),  # raw 172.288 passes 2.5 m, so no linear counting
        ([61] * 16, U64_MAX),  # the estimate passes 2^64 and saturates
    ],
)
def test_unique_count_from_registers(registers, expected):
    state = crafted_state()
    state["uniques"]["registers"] = registers
    assert StreamLog.from_dict(state).unique_count() == expected


# --- Memory and text form ---------------------------------------------------------


def test_memory_counts_bins():
    log = engine()
    figures = []
    for value in (1.0, 1.0, -1.0, 0.0):
        log.add_latency(value)
        figures.append(log.memory_breakdown()["latency"])
    assert figures == [160, 160, 200, 200]
    log.reset()
    assert log.memory_bytes() == engine().memory_bytes()


@pytest.mark.parametrize(
    "memory_kb, figure",
    [
        (81.2265625, "81.220"),
        (0.21875, "0.2100"),
        (123.456, "123.45"),
        (1234.567, "1234.5"),
        (12345.678, "12345."),
        (123456.789, "123456"),
        (1234567.891, "1234567"),
    ],
)
def test_memory_figure(memory_kb, figure):
    assert _memory_figure(memory_kb) == figure


def test_text_form_of_a_small_engine():
    log = engine(1.0, config=(0.01, 4, 1, 1))
    log.add_event("a", 4)
    assert log.memory_kb() == 0.2578125
    assert repr(log) == "StreamLog(events=5, memory=0.2500 KB)"


# --- Merge and reset -------------------------------------------------------------


def test_merge_adds_everything():
    target, other = engine(1.0), engine(-3.0, 0.0)
    other.add_event("a", 2)
    other.add_unique("u")
    target.merge(other)
    assert target.total_events() == 5
    assert target.latency_count() == 3
    assert (target.percentile(0.0), target.percentile(1.0)) == (-3.0, 1.0)
    assert (target.event_count("a"), target.unique_count()) == (2, 1)


def test_merge_into_empty_takes_the_extrema():
    target = engine()
    target.merge(engine(4.0, 9.0))
    assert (target.to_dict()["latency"]["min"], target.to_dict()["latency"]["max"]) == (4.0, 9.0)


def test_merge_with_itself_doubles_counts_but_not_uniques():
    log = populated()
    answers = [log.percentile(q) for q in (0.0, 0.3, 0.6, 1.0)]
    log.merge(log)
    assert (log.total_events(), log.latency_count(), log.event_count("a")) == (14, 8, 6)
    assert log.unique_count() == 1
    assert [log.percentile(q) for q in (0.0, 0.3, 0.6, 1.0)] == answers


@pytest.mark.parametrize(
    "other_config, message",
    [
        ((0.01, 5, 4, 2), "HyperLogLog::merge: precision mismatch"),
        ((0.02, 5, 4, 2), "DDSketch::merge: relative_accuracy mismatch"),
        ((0.010000000000000002, 4, 4, 2), "DDSketch::merge: relative_accuracy mismatch"),
        ((0.01, 4, 5, 2), "CountMinSketch::merge: width and depth must match"),
        ((0.01, 5, 4, 3), "CountMinSketch::merge: width and depth must match"),
    ],
)
def test_merge_mismatches_change_nothing(other_config, message):
    other = engine(1.5, config=other_config)
    other.add_event("a")
    assert_refused(populated(), lambda log: log.merge(other), ValueError, message)
    empty_other = engine(config=other_config)
    assert_refused(engine(), lambda log: log.merge(empty_other), ValueError, message)


def test_merge_beyond_the_union_capacity():
    target = engine(*distinct_latencies(600))
    other = engine(*distinct_latencies(600, start=500))
    assert_refused(
        target,
        lambda log: log.merge(other),
        ValueError,
        "DDSketch: occupied bucket count exceeds bounded sparse-store capacity",
    )


@pytest.mark.parametrize(
    "state, make_other, kind, message",
    [
        (
            crafted_state(zero_count=I64_MAX, ones=1, events_total=I64_MAX),
            lambda: engine(1.0),
            OverflowError,
            "StreamLog: total_events overflow during merge",
        ),
        (
            crafted_state(zero_count=I64_MAX),
            lambda: engine(0.0),
            OverflowError,
            "DDSketch: zero count overflow",
        ),
        (
            crafted_state(ones=I64_MAX),
            lambda: engine(1.0),
            OverflowError,
            "DDSketch: bin count overflow",
        ),
        (
            crafted_state(events_total=I64_MAX),
            lambda: engine(1.0),
            OverflowError,
            "CountMinSketch: total_count overflow during merge",
        ),
    ],
)
def test_merge_overflows_change_nothing(state, make_other, kind, message):
    other = make_other()
    other.add_event("b")
    assert_refused(StreamLog.from_dict(state), lambda log: log.merge(other), kind, message)


def test_reset_keeps_the_configuration():
    log = populated()
    log.reset()
    assert log.to_dict() == engine().to_dict()
    log.merge(engine(2.0))
    assert log.latency_count() == 1


# --- Counter limits --------------------------------------------------------------


@pytest.mark.parametrize(
    "action",
    [
        lambda log: log.add_latency(1.0),
        lambda log: log.add_event("a"),
        lambda log: log.add_batch([1.0, NAN]),
    ],
)
def test_total_events_limit(action):
    log = StreamLog.from_dict(crafted_state(zero_count=I64_MAX, ones=1, events_total=I64_MAX))
    assert log.total_events() == U64_MAX
    assert_refused(log, action, OverflowError, TOTAL_EVENTS_OVERFLOW)
    log.add_batch([NAN, INF])  # no finite value, nothing to count
    log.add_latency(NAN)


@pytest.mark.parametrize(
    "state, value, message",
    [
        (crafted_state(ones=I64_MAX), 1.0, "DDSketch: bin count overflow"),
        (crafted_state(zero_count=I64_MAX), -0.0, "DDSketch: zero count overflow"),
    ],
)
def test_latency_counter_limits(state, value, message):
    assert_refused(
        StreamLog.from_dict(state), lambda log: log.add_latency(value), OverflowError, message
    )


# --- Batches ----------------------------------------------------------------------

VALUES = [3.5, -2.0, 0.0, 1e-3, 250.0, 3.5, -0.5]


def one_by_one(values):
    return engine(*values).to_dict()


def batched(values):
    log = engine()
    log.add_batch(values)
    return log.to_dict()


@pytest.mark.parametrize(
    "make_batch",
    [
        list,
        tuple,
        lambda v: (x for x in v),
        lambda v: array.array("d", v),
        lambda v: memoryview(array.array("d", v)),
    ],
    ids=["list", "tuple", "generator", "array.array", "memoryview"],
)
def test_batches_equal_single_adds(make_batch):
    assert batched(make_batch(VALUES)) == one_by_one(VALUES)


def test_numpy_batches():
    np = pytest.importorskip("numpy")
    assert batched(np.array(VALUES)) == one_by_one(VALUES)
    assert batched(np.array([1, 2, 3])) == batched(np.array([1, 2, 3], dtype=np.float32))
    assert batched(np.arange(10.0)[::2]) == one_by_one([0.0, 2.0, 4.0, 6.0, 8.0])
    assert batched(np.array([], dtype=np.float64)) == engine().to_dict()


def test_batch_skips_non_finite_values():
    log = engine()
    log.add_batch([1.0, NAN, INF, -INF, 2, True])
    assert (log.total_events(), log.latency_count()) == (3, 3)


@pytest.mark.parametrize("bad", ["1.5", None, 1j, 10**400])
def test_batch_item_that_does_not_convert(bad):
    assert_refused(
        populated(), lambda log: log.add_batch([1.0, bad]), RuntimeError, cast_error(bad)
    )


def test_batch_is_all_or_nothing():
    log = engine(config=(0.05, 4, 4, 2))
    assert_refused(
        log,
        lambda log: log.add_batch([2.0, 3.0, 1.0]),
        ValueError,
        "DDSketch: value magnitude too small to satisfy relative accuracy",
    )


@pytest.mark.parametrize("values", [None, 1.5])
def test_batch_of_a_non_iterable(values):
    with pytest.raises(TypeError, match="not iterable"):
        engine().add_batch(values)


def test_numpy_batch_refusals():
    np = pytest.importorskip("numpy")
    cases = [
        (np.zeros((2, 2)), "NumPy batch input must be one-dimensional"),
        (np.zeros((1, 3)), "NumPy batch input must be one-dimensional"),
        (np.float64(1.0), "NumPy batch input must be one-dimensional"),
        (b"123", "NumPy batch input must be one-dimensional"),
        (
            np.array(["1.5", "x"]),
            "NumPy batch input cannot be converted to contiguous float64 values",
        ),
    ]
    for values, message in cases:
        assert_refused(populated(), lambda log: log.add_batch(values), ValueError, message)


# --- State dictionary -------------------------------------------------------------


def test_bin_keys_in_numeric_order():
    bins = engine(1.21, 1.19, 0.5, 100.0).to_dict()["latency"]["positive"]
    assert list(bins) == ["-34", "9", "10", "231"]


def test_states_are_new_objects():
    log = populated()
    first, second = log.to_dict(), log.to_dict()
    assert first == second
    first["latency"]["positive"]["35"] = 99
    first["events"]["table"][0][0] = 99
    first["uniques"]["registers"].append(1)
    assert log.to_dict() == second


def test_round_trip_keeps_every_answer():
    log = engine(*distinct_latencies(50, start=1), -7.5, 0.0, 0.0, config=(0.02, 6, 64, 3))
    for name in ("a", "b", "c"):
        log.add_event(name, len(name) + 1)
        log.add_unique(name)
    restored = StreamLog.from_dict(log.to_dict())
    assert restored.to_dict() == log.to_dict()
    for query in (
        lambda s: [s.percentile(q) for q in (0.1, 0.5, 0.9)],
        lambda s: [s.event_count(n) for n in ("a", "b", "z")],
        lambda s: s.stats(),
        lambda s: s.count_greater_than(3.0),
        repr,
    ):
        assert query(restored) == query(log)


def test_largest_table_that_restores():
    state = StreamLog(0.01, 4, 200_000, 5).to_dict()
    assert StreamLog.from_dict(state).to_dict() == state


# --- Deterministic states -------------------------------------------------------------


def test_deterministic_states_restore_and_keep_their_flag():
    state = populated().to_dict()
    state["deterministic"] = True
    log = StreamLog.from_dict(state)
    assert log.to_dict() == state
    log.reset()
    assert log.to_dict()["deterministic"] is True

    target = populated()
    target.merge(log)
    assert target.to_dict()["deterministic"] is True
    assert populated().to_dict()["deterministic"] is False


def test_deterministic_states_are_validated_like_others():
    state = populated().to_dict()
    state["deterministic"] = 1
    state["total"] = 0
    with pytest.raises(ValueError, match="^StreamLog total does not match"):
        StreamLog.from_dict(state)
