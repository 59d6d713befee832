"""StreamLog: the composite engine over a DDSketch, a CountMinSketch and a HyperLogLog."""

import math

import pytest

from _tallyloom_cpp import StreamLog
from support import answers
from tallyloom.facade import fnv1a64

U64_MAX = 2**64 - 1
I64_MAX = 2**63 - 1


@pytest.fixture
def busy():
    log = StreamLog()
    for value in (12.0, 3.5, 0.0, -1.0, 250.0):
        log.add_latency(value)
    log.add_event("login", 3)
    log.add_event("logout")
    for user in ("ann", "bob", "ann"):
        log.add_unique(user)
    return log


def full_log(latency_count=U64_MAX):
    """A log whose total_events is at its limit, built through a stored state."""
    state = StreamLog(hll_precision=4, cms_width=4, cms_depth=1).to_dict()
    zeros = min(latency_count, I64_MAX)
    rest = latency_count - zeros  # spread over two bins, each below the bin limit
    state["total"] = latency_count
    state["latency"].update(
        count=latency_count,
        zero_count=zeros,
        min=0.0,
        max=2.0,
        positive={"0": rest // 2, "35": rest - rest // 2} if rest else {},
    )
    return StreamLog.from_dict(state)


def test_new_engine():
    log = StreamLog()
    assert (log.total_events(), log.latency_count(), log.unique_count()) == (0, 0, 0)
    assert (log.memory_bytes(), log.memory_kb()) == (83176, 81.2265625)
    breakdown = log.memory_breakdown()
    assert list(breakdown.items()) == [
        ("latency", 120),
        ("events", 82032),
        ("uniques", 1024),
        ("total", 83176),
    ]
    assert log.stats() == (0, 83176, 81.2265625, 0.0, 0.0, 0.0, 0)
    assert repr(log) == "StreamLog(events=0, memory=81.220 KB)" and len(repr(log)) == 37
    assert [log.count_greater_than(t) for t in (-1.0, 0.0, 1.0, math.nan)] == [0, 0, 0, 0]


def test_members_are_registered_in_order():
    members = [name for name in vars(StreamLog) if not name.startswith("_")]
    assert members == [
        "add_latency", "add_batch", "percentile", "p50", "p95", "p99", "p999",
        "count_greater_than", "add_event", "event_count", "add_unique", "unique_count",
        "total_events", "latency_count", "memory_bytes", "memory_kb", "reset", "merge", "stats",
        "memory_breakdown", "to_dict", "from_dict",
    ]  # fmt: skip
    assert StreamLog.add_latency.__doc__.rstrip().endswith("Add a latency measurement.")
    assert StreamLog.add_batch.__doc__.rstrip().endswith(
        "Bulk-add latency values from an iterable (fast path for numpy arrays)."
    )
    assert isinstance(vars(StreamLog)["from_dict"], staticmethod)


def test_class_docstring():
    assert StreamLog.__doc__ == (
        "Streaming approximate analytics engine in constant memory.\n\n"
        "Tracks latency percentiles (DDSketch), event frequency (Count-Min),\n"
        "and cardinality (HyperLogLog) over unlimited events using ~93 KB."
    )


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
def test_text_form_cuts_the_memory_figure(config, figure):
    assert repr(StreamLog(*config)) == f"StreamLog(events=0, memory={figure} KB)"


def test_latencies_events_and_uniques(busy):
    assert busy.latency_count() == 5
    assert busy.total_events() == 5 + 3 + 1
    assert (busy.event_count("login"), busy.event_count("logout"), busy.event_count("x")) == (
        3,
        1,
        0,
    )
    assert busy.unique_count() == 2
    assert busy.memory_bytes() == 83176 + 40 * 4  # four occupied latency bins
    p50, p99, p999 = busy.p50(), busy.p99(), busy.p999()
    assert busy.stats() == (9, busy.memory_bytes(), busy.memory_kb(), p50, p99, p999, 2)
    assert abs(p50 - 3.5) <= 0.035 and busy.p95() == busy.percentile(0.95)


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_non_finite_latencies_are_ignored(busy, value):
    before = answers(busy)
    busy.add_latency(value)
    assert answers(busy) == before


def test_names_keys_bytes_and_str_are_one_key_space():
    log = StreamLog()
    log.add_event("login", 2)
    log.add_event(b"login")
    log.add_event(bytearray(b"login"))
    log.add_event(fnv1a64(b"login"), 4)
    assert log.event_count("login") == log.event_count(fnv1a64(b"login")) == 8
    log.add_unique("ann")
    log.add_unique(b"ann")
    log.add_unique(7)
    assert log.unique_count() == 2 and log.total_events() == 8


def test_one_unique_identifier_at_precision_ten():
    log = StreamLog()
    log.add_unique(42)
    assert log.unique_count() == 1


@pytest.mark.parametrize("count", [0, -1])
def test_event_counts_must_be_positive(busy, count):
    before = answers(busy)
    with pytest.raises(ValueError, match="^Event count must be strictly positive$"):
        busy.add_event("login", count)
    assert answers(busy) == before


@pytest.mark.parametrize(
    "call",
    [
        lambda log: log.add_event(1.5),
        lambda log: log.add_event(None),
        lambda log: log.add_event(-1),
        lambda log: log.add_event("a", 1.0),
        lambda log: log.add_unique(2**64),
        lambda log: log.add_latency("1"),
        lambda log: log.merge(None),
    ],
)
def test_arguments_that_do_not_convert(busy, call):
    before = answers(busy)
    with pytest.raises(TypeError):
        call(busy)
    assert answers(busy) == before


def test_event_sketch_overflow_leaves_the_engine_unchanged():
    log = StreamLog()
    log.add_event("a", I64_MAX - 5)
    log.add_event("b", 5)
    before = answers(log)
    with pytest.raises(OverflowError, match="^CountMinSketch: total_count overflow$"):
        log.add_event("c", 1)
    assert answers(log) == before


@pytest.mark.parametrize(
    "call",
    [
        lambda log: log.add_latency(1.0),
        lambda log: log.add_event("a"),
        lambda log: log.add_batch([1.0]),
        lambda log: log.add_batch([math.nan, 2.0]),
    ],
)
def test_total_events_overflow(call):
    log = full_log()
    before = answers(log)
    with pytest.raises(OverflowError, match="^StreamLog: total_events overflow$"):
        call(log)
    assert answers(log) == before
    log.add_batch([math.nan, math.inf])  # no finite value, nothing to count
    log.add_latency(math.nan)


def test_batch_counts_finite_values_only(busy):
    busy.add_batch([1.0, math.nan, 2.0, -math.inf])
    assert (busy.latency_count(), busy.total_events()) == (7, 11)


def test_batch_room_is_checked_against_the_finite_count():
    log = full_log(U64_MAX - 2)
    log.add_batch([1.0, math.nan, 1.0])
    assert log.total_events() == U64_MAX


def test_count_greater_than_counts_whole_bins():
    log = StreamLog()
    log.add_latency(1.98)
    log.add_latency(2.0)
    assert log.count_greater_than(1.99) == 2  # the same bin as the threshold
    log = StreamLog()
    for value in (-1.0, 0.0, 2.0):
        log.add_latency(value)
    thresholds = [-2.0, -1.0, -0.5, 0.0, -0.0, 2.0, 3.0, math.nan, -math.inf, math.inf]
    assert [log.count_greater_than(t) for t in thresholds] == [3, 3, 2, 1, 1, 0, 0, 1, 3, 0]


@pytest.mark.parametrize(
    "config, message",
    [
        ((1.0, 10, 0, 5), r"DDSketch: relative_accuracy must be in \[1e-6, 1\.0\)"),
        ((0.01, 3, 0, 5), "CountMinSketch: width and depth must be > 0"),
        ((0.01, 10, 2**63, 2), r"CountMinSketch: width \* depth overflows size_t"),
        ((0.01, 3, 2048, 5), r"HyperLogLog: precision must be in \[4, 18\]"),
    ],
)
def test_constructor_errors_come_in_order(config, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        StreamLog(*config)


@pytest.mark.parametrize("precision", [256, -1, 10.0])
def test_precision_must_fit_eight_bits(precision):
    with pytest.raises(TypeError):
        StreamLog(hll_precision=precision)


def test_merge_combines_everything(busy):
    other = StreamLog()
    other.add_latency(7.0)
    other.add_event("login", 2)
    other.add_unique("cyd")
    busy.merge(other)
    assert (busy.total_events(), busy.latency_count()) == (12, 6)
    assert (busy.event_count("login"), busy.unique_count()) == (5, 3)


def test_self_merge_doubles_counts_and_keeps_uniques(busy):
    busy.merge(busy)
    assert (busy.total_events(), busy.latency_count()) == (18, 10)
    assert (busy.event_count("login"), busy.unique_count()) == (6, 2)


@pytest.mark.parametrize(
    "other, message",
    [
        (StreamLog(hll_precision=11), "HyperLogLog::merge: precision mismatch"),
        (StreamLog(0.02, 11), "DDSketch::merge: relative_accuracy mismatch"),
        (StreamLog(0.01, 11, 1024), "CountMinSketch::merge: width and depth must match"),
    ],
)
def test_failed_merge_changes_nothing(busy, other, message):
    other.add_latency(3.0)
    other.add_event("login")
    before = answers(busy)
    with pytest.raises(ValueError, match=f"^{message}$"):
        busy.merge(other)
    assert answers(busy) == before


def test_merge_total_events_overflow():
    log = full_log()
    other = StreamLog(hll_precision=4, cms_width=4, cms_depth=1)
    other.add_latency(1.0)
    before = answers(log)
    with pytest.raises(OverflowError, match="^StreamLog: total_events overflow during merge$"):
        log.merge(other)
    assert answers(log) == before


def test_reset_keeps_the_configuration(busy):
    busy.reset()
    assert answers(busy) == answers(StreamLog())
    busy.merge(StreamLog())
    busy.add_latency(1.0)
    assert busy.total_events() == 1
