"""StreamLog: the composite engine over a DDSketch, a CountMinSketch and a HyperLogLog."""

import decimal
import math

import pytest

from support import (
    ACCURACY_CHECK_ERROR,
    ALPHA_MISMATCH,
    COUNT_ERROR,
    DENSE_CAPACITY_ERROR,
    DIMENSIONS_ERROR,
    DIMENSIONS_MISMATCH,
    EMPTY_NAME_KEY,
    I64_MAX,
    PRECISION_ERROR,
    PRECISION_MISMATCH,
    QUANTILE_ERROR,
    RELATIVE_ACCURACY_ERROR,
    SIZE_ERROR,
    SPARSE_CAPACITY_ERROR,
    U64_MAX,
    Index,
    answers,
    assert_argument_refused,
    assert_refused,
    crafted_state,
    distinct_latencies,
    exactly,
)
from tallyloom import _core_constants as core
from tallyloom._python.hash import fnv1a64
from tallyloom._python.stream_log import memory_figure

SMALL = (0.01, 4, 4, 2)
TOTAL_EVENTS_OVERFLOW = core.STREAM_LOG_TOTAL_EVENTS_OVERFLOW


@pytest.fixture
def make(engine):
    """A log of `config` holding `latencies`."""

    def log_of(*latencies, config=SMALL):
        log = engine.StreamLog(*config)
        for value in latencies:
            log.add_latency(value)
        return log

    return log_of


@pytest.fixture
def busy(engine):
    log = engine.StreamLog()
    for value in (12.0, 3.5, 0.0, -1.0, 250.0):
        log.add_latency(value)
    log.add_event("login", 3)
    log.add_event("logout")
    for user in ("ann", "bob", "ann"):
        log.add_unique(user)
    return log


@pytest.fixture
def populated(make):
    def small_busy(config=SMALL):
        log = make(2.0, 0.5, -2.0, 0.0, config=config)
        log.add_event("a", 3)
        log.add_unique("x")
        return log

    return small_busy


# --- Construction and argument conversion ---------------------------------------


def test_new_engine(engine):
    log = engine.StreamLog()
    assert (log.total_events(), log.latency_count(), log.unique_count()) == (0, 0, 0)
    assert (log.memory_bytes(), log.memory_kb()) == (83_176, 81.2265625)
    assert list(log.memory_breakdown().items()) == [
        ("latency", 120),
        ("events", 82_032),
        ("uniques", 1_024),
        ("total", 83_176),
    ]
    assert log.stats() == (0, 83_176, 81.2265625, 0.0, 0.0, 0.0, 0)
    assert repr(log) == "StreamLog(events=0, memory=81.220 KB)"
    assert len(repr(log)) == 37
    assert [log.count_greater_than(t) for t in (-1.0, 0.0, 1.0, math.nan)] == [0, 0, 0, 0]


@pytest.mark.parametrize(
    "arguments, message",
    [
        ((1.0, 10, 0, 5), RELATIVE_ACCURACY_ERROR),  # the accuracy is checked first
        ((0.01, 3, 0, 5), DIMENSIONS_ERROR),  # then width and depth
        ((0.01, 10, 2**63, 2), SIZE_ERROR),
        ((0.01, 3, 2048, 5), PRECISION_ERROR),  # then the precision
        ((0.01, 19, 2048, 5), PRECISION_ERROR),
        ((0.0,), RELATIVE_ACCURACY_ERROR),
        ((9.99e-7,), RELATIVE_ACCURACY_ERROR),
        ((-0.01,), RELATIVE_ACCURACY_ERROR),
        ((math.nan,), RELATIVE_ACCURACY_ERROR),
        ((math.inf,), RELATIVE_ACCURACY_ERROR),
        ((0.01, 10, 2048, 0), DIMENSIONS_ERROR),
    ],
)
def test_constructor_refusals_come_in_order(engine, arguments, message):
    with pytest.raises(ValueError, match=exactly(message)):
        engine.StreamLog(*arguments)


def test_constructor_limits_and_keywords(engine):
    assert engine.StreamLog(1e-6, 4).memory_breakdown()["uniques"] == 16
    assert engine.StreamLog(0.999999, 18).memory_breakdown()["uniques"] == 262_144
    keywords = engine.StreamLog(relative_accuracy=0.05, hll_precision=4, cms_width=3, cms_depth=2)
    assert keywords.to_dict() == engine.StreamLog(0.05, 4, 3, 2).to_dict()


@pytest.mark.parametrize(
    "arguments",
    [
        {"cms_width": 2048.0},
        {"hll_precision": 256},  # the precision must fit eight bits
        {"hll_precision": -1},
        {"hll_precision": 10.0},
        {"cms_depth": -1},
        {"cms_width": 2**64},
        {"relative_accuracy": "0.01"},
        {"relative_accuracy": None},
        {"relative_accuracy": 10**400},
        {"width": 5},
    ],
)
def test_constructor_arguments_that_do_not_convert(engine, arguments):
    assert_argument_refused(lambda: engine.StreamLog(**arguments))


@pytest.mark.parametrize(
    "call",
    [
        lambda log: log.add_latency("1.5"),
        lambda log: log.add_latency(None),
        lambda log: log.percentile("0.5"),
        lambda log: log.count_greater_than(None),
        lambda log: log.add_event(None),
        lambda log: log.add_event(-1),
        lambda log: log.add_event(2**64),
        lambda log: log.add_event(1.0),
        lambda log: log.add_event(1.5),
        lambda log: log.add_event("a", 1.0),
        lambda log: log.add_event("a", 2**63),
        lambda log: log.add_event("\ud800"),
        lambda log: log.add_event("a", key=1),
        lambda log: log.event_count(1.5),
        lambda log: log.add_unique(3.5),
        lambda log: log.add_unique(2**64),
        lambda log: log.add_unique(object()),
        lambda log: log.merge(None),
        lambda log: log.merge(object()),
    ],
)
def test_arguments_that_do_not_convert(busy, call):
    before = answers(busy)
    assert_argument_refused(lambda: call(busy))
    assert answers(busy) == before


def test_arguments_convert_like_the_native_binding(make):
    log = make(3)  # an int latency is the float 3.0
    assert log.to_dict() == make(3.0).to_dict()
    log.add_event(Index(7), True)  # __index__ for the key, a bool count of 1
    log.add_event(key=7, count=decimal.Decimal("2.9"))  # int() of a number: 2
    assert log.event_count(7) == log.event_count(key=Index(7)) == 3
    assert log.total_events() == 4


# --- Latencies ------------------------------------------------------------------------


def test_latencies_events_and_uniques(busy):
    assert busy.latency_count() == 5
    assert busy.total_events() == 5 + 3 + 1
    assert [busy.event_count(name) for name in ("login", "logout", "x")] == [3, 1, 0]
    assert busy.unique_count() == 2
    assert busy.memory_bytes() == 83_176 + 40 * 4  # four occupied latency bins
    p50, p99, p999 = busy.p50(), busy.p99(), busy.p999()
    assert busy.stats() == (9, busy.memory_bytes(), busy.memory_kb(), p50, p99, p999, 2)
    assert abs(p50 - 3.5) <= 0.035


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_non_finite_latencies_are_ignored(busy, value):
    before = answers(busy)
    assert busy.add_latency(value) is None
    assert answers(busy) == before


def test_accuracy_check_refuses_values_its_key_cannot_represent(make):
    # A subnormal's representative misses the bound: gamma**key loses precision down there.
    assert_refused(make(3.0), lambda log: log.add_latency(3e-322), ValueError, ACCURACY_CHECK_ERROR)


def test_store_capacity(make):
    log = make(*distinct_latencies(1024))
    assert_refused(log, lambda log: log.add_latency(1.03**1024), ValueError, DENSE_CAPACITY_ERROR)
    for value in (1.0, 0.0, -(1.03**1024)):  # an existing key, a zero, the other sign
        log.add_latency(value)
    assert log.latency_count() == 1027


@pytest.mark.parametrize(
    "state, value, message",
    [
        (crafted_state(ones=I64_MAX), 1.0, core.DD_SKETCH_BIN_COUNT_OVERFLOW),
        (crafted_state(zero_count=I64_MAX), -0.0, core.DD_SKETCH_ZERO_COUNT_OVERFLOW),
    ],
)
def test_latency_counter_limits(engine, state, value, message):
    log = engine.StreamLog.from_dict(state)
    assert_refused(log, lambda log: log.add_latency(value), OverflowError, message)


# --- Quantiles and threshold counts ----------------------------------------------


@pytest.mark.parametrize("q", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("latencies", [(), (1.0,)])
def test_percentile_refuses_non_finite_fractions(make, latencies, q):
    with pytest.raises(ValueError, match=exactly(QUANTILE_ERROR)):
        make(*latencies).percentile(q)


def test_named_percentiles_and_stats(make):
    log = make(*range(1, 1001))
    assert [log.p50(), log.p95(), log.p99(), log.p999()] == [
        log.percentile(q) for q in (0.5, 0.95, 0.99, 0.999)
    ]
    assert log.stats()[3:6] == (log.p50(), log.p99(), log.p999())


@pytest.mark.parametrize(
    "threshold, expected",
    [
        (-2.0, 3),
        (-1.0, 3),
        (-0.5, 2),
        (0.0, 1),
        (-0.0, 1),
        (2.0, 0),
        (3.0, 0),
        (math.nan, 1),
        (-math.inf, 3),
        (math.inf, 0),
    ],
)
def test_count_greater_than(make, threshold, expected):
    assert make(-1.0, 0.0, 2.0).count_greater_than(threshold) == expected


def test_count_greater_than_counts_the_thresholds_own_bin(make):
    assert make(1.98, 2.0).count_greater_than(1.99) == 2


# --- Events and unique identifiers --------------------------------------------------


def test_names_keys_bytes_and_str_are_one_key_space(engine):
    log = engine.StreamLog()
    log.add_event("login", 2)
    log.add_event(b"login")
    log.add_event(bytearray(b"login"), 3)
    log.add_event(key=fnv1a64(b"login"))
    log.add_event(fnv1a64(b"login"), 4)
    assert log.event_count("login") == log.event_count(fnv1a64(b"login")) == 11
    assert log.event_count(EMPTY_NAME_KEY) == log.event_count("")
    log.add_unique("ann")
    log.add_unique(b"ann")
    log.add_unique(bytearray(b"ann"))
    log.add_unique(id=7)
    log.add_unique("\u00fc")
    log.add_unique("\u00fc".encode())  # the same item again changes nothing
    assert log.unique_count() == 3
    assert log.total_events() == 11


def test_integers_hash_as_their_little_endian_bytes(engine):
    by_int, by_bytes = engine.StreamLog(), engine.StreamLog()
    by_int.add_unique(0x0102030405060708)
    by_bytes.add_unique(bytes.fromhex("0807060504030201"))
    assert by_int.to_dict() == by_bytes.to_dict()


def test_one_unique_identifier_at_precision_ten(engine):
    log = engine.StreamLog()
    log.add_unique(42)
    assert log.unique_count() == 1


@pytest.mark.parametrize(
    "registers, expected",
    [
        ([1] * 16, 22),  # no zero register: raw 21.536
        ([61] * 15 + [0], 172),  # raw 172.288 passes 2.5 m, so no linear counting
        ([61] * 16, U64_MAX),  # the estimate passes 2^64 and saturates
    ],
)
def test_unique_count_from_registers(engine, registers, expected):
    state = crafted_state()
    state["uniques"]["registers"] = registers
    assert engine.StreamLog.from_dict(state).unique_count() == expected


@pytest.mark.parametrize("count", [0, -1])
def test_event_counts_must_be_positive(busy, count):
    assert_refused(busy, lambda log: log.add_event("login", count), ValueError, COUNT_ERROR)


def test_event_sketch_limit(engine):
    log = engine.StreamLog()
    log.add_event("a", I64_MAX - 5)
    log.add_event("b", 5)  # up to the limit exactly
    assert (log.event_count("b"), log.total_events()) == (5, I64_MAX)
    assert_refused(
        log,
        lambda log: log.add_event("c", 1),
        OverflowError,
        core.COUNT_MIN_SKETCH_TOTAL_OVERFLOW,
    )


# --- Memory and text form ---------------------------------------------------------


def test_memory_counts_bins(make):
    log = make()
    figures = []
    for value in (1.0, 1.0, -1.0, 0.0):
        log.add_latency(value)
        figures.append(log.memory_breakdown()["latency"])
    assert figures == [160, 160, 200, 200]
    log.reset()
    assert log.memory_bytes() == make().memory_bytes()


@pytest.mark.parametrize(
    "config, figure",
    [
        ((0.01, 4, 1, 1), "0.2100"),  # 224 bytes
        ((0.01, 10, 2048, 5), "81.220"),
        ((0.01, 4, 200_000, 5), "7812.7"),
        ((0.01, 4, 1_600_000, 1), "12500."),
        ((0.01, 4, 13_000_000, 1), "101562"),
    ],
)
def test_text_form_cuts_the_memory_figure(engine, config, figure):
    assert repr(engine.StreamLog(*config)) == f"StreamLog(events=0, memory={figure} KB)"


def test_text_form_of_a_small_engine(make):
    log = make(1.0, config=(0.01, 4, 1, 1))
    log.add_event("a", 4)
    assert log.memory_kb() == 0.2578125
    assert repr(log) == "StreamLog(events=5, memory=0.2500 KB)"


@pytest.mark.python_only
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
    assert memory_figure(memory_kb) == figure


# --- Merge and reset -------------------------------------------------------------


def test_merge_combines_everything(engine, busy, make):
    other = make(7.0, -3.0, config=(0.01, 10, 2048, 5))
    other.add_event("login", 2)
    other.add_unique("cyd")
    busy.merge(other)
    assert (busy.total_events(), busy.latency_count()) == (13, 7)
    assert (busy.event_count("login"), busy.unique_count()) == (5, 3)
    assert (busy.percentile(0.0), busy.percentile(1.0)) == (-3.0, 250.0)
    empty = engine.StreamLog()
    empty.merge(other)  # takes the other's extrema
    assert (empty.to_dict()["latency"]["min"], empty.to_dict()["latency"]["max"]) == (-3.0, 7.0)


def test_self_merge_doubles_counts_and_keeps_uniques(busy):
    quantiles = [busy.percentile(q) for q in (0.0, 0.3, 0.6, 1.0)]
    busy.merge(busy)
    assert (busy.total_events(), busy.latency_count()) == (18, 10)
    assert (busy.event_count("login"), busy.unique_count()) == (6, 2)
    assert [busy.percentile(q) for q in (0.0, 0.3, 0.6, 1.0)] == quantiles


@pytest.mark.parametrize(
    "other_config, message",
    [
        ((0.01, 5, 4, 2), PRECISION_MISMATCH),
        ((0.02, 5, 4, 2), ALPHA_MISMATCH),  # the accuracy is compared first
        ((0.010000000000000002, 4, 4, 2), ALPHA_MISMATCH),
        ((0.01, 4, 5, 2), DIMENSIONS_MISMATCH),
        ((0.01, 5, 4, 3), DIMENSIONS_MISMATCH),  # the table before the precision
    ],
)
def test_merge_mismatches_change_nothing(make, populated, other_config, message):
    other = make(1.5, config=other_config)
    other.add_event("a")
    assert_refused(populated(), lambda log: log.merge(other), ValueError, message)
    empty_other = make(config=other_config)
    assert_refused(make(), lambda log: log.merge(empty_other), ValueError, message)


@pytest.mark.parametrize(
    "target, other_latencies, kind, message",
    [
        (
            crafted_state(zero_count=I64_MAX, ones=1, events_total=I64_MAX),
            [1.0],
            OverflowError,
            core.STREAM_LOG_MERGE_TOTAL_EVENTS_OVERFLOW,
        ),
        (
            crafted_state(zero_count=I64_MAX),
            [0.0],
            OverflowError,
            core.DD_SKETCH_ZERO_COUNT_OVERFLOW,
        ),
        (crafted_state(ones=I64_MAX), [1.0], OverflowError, core.DD_SKETCH_BIN_COUNT_OVERFLOW),
        (
            crafted_state(events_total=I64_MAX),
            [1.0],
            OverflowError,
            core.COUNT_MIN_SKETCH_MERGE_TOTAL_OVERFLOW,
        ),
        # Found while merging the bins: the events and uniques must stay unmerged too.
        (
            distinct_latencies(600),
            distinct_latencies(600, start=500),
            ValueError,
            SPARSE_CAPACITY_ERROR,
        ),
    ],
)
def test_merges_past_a_limit_change_nothing(engine, make, target, other_latencies, kind, message):
    other = make(*other_latencies)
    other.add_event("b")
    other.add_unique("u")
    log = engine.StreamLog.from_dict(target) if isinstance(target, dict) else make(*target)
    assert_refused(log, lambda log: log.merge(other), kind, message)


def test_reset_keeps_the_configuration(engine, busy, populated, make):
    busy.reset()
    assert answers(busy) == answers(engine.StreamLog())
    busy.merge(engine.StreamLog())
    busy.add_latency(1.0)
    assert busy.total_events() == 1
    log = populated()
    log.reset()
    assert log.to_dict() == make().to_dict()
    log.merge(make(2.0))
    assert log.latency_count() == 1


# --- The total_events limit ------------------------------------------------------


@pytest.mark.parametrize(
    "action",
    [
        lambda log: log.add_latency(1.0),
        lambda log: log.add_event("a"),
        lambda log: log.add_batch([1.0]),
        lambda log: log.add_batch([1.0, math.nan]),
        lambda log: log.add_batch([math.nan, 2.0]),
    ],
)
def test_total_events_limit(engine, action):
    log = engine.StreamLog.from_dict(
        crafted_state(zero_count=I64_MAX, ones=1, events_total=I64_MAX)
    )
    assert log.total_events() == U64_MAX
    assert_refused(log, action, OverflowError, TOTAL_EVENTS_OVERFLOW)
    log.add_batch([math.nan, math.inf])  # no finite value, nothing to count
    log.add_latency(math.nan)


def test_batch_room_is_checked_against_the_finite_count(engine):
    log = engine.StreamLog.from_dict(
        crafted_state(zero_count=I64_MAX, ones=1, events_total=I64_MAX - 2)
    )
    log.add_batch([1.0, math.nan, 1.0])
    assert log.total_events() == U64_MAX
