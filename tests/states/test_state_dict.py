"""The state dictionary: its exact format, and every refusal of the readers.

Each reading case runs through the three readers of the `reader` fixture. All three must agree.
"""

import copy
import decimal
import itertools
import math
import pickle

import pytest

import _tallyloom_cpp
import tallyloom._python
from support import (
    I64_MAX,
    PRECISION_ERROR,
    RELATIVE_ACCURACY_ERROR,
    Index,
    answers,
    assert_argument_refused,
    cast_error,
    crafted_state,
    empty_state,
    exactly,
)
from tallyloom import _core_constants as core


def small_log(engine):
    log = engine.StreamLog(0.01, 4, 4, 2)
    for value in (2.0, 0.5, -2.0, 0.0):
        log.add_latency(value)
    log.add_event("a", 3)
    return log


def test_new_log_writes_the_exact_state(engine):
    state = engine.StreamLog(0.01, 4, 4, 2).to_dict()
    assert state == empty_state()
    assert list(state) == list(empty_state())


def test_written_state_of_a_used_log(engine):
    state = small_log(engine).to_dict()
    assert list(state) == ["version", "total", "deterministic", "latency", "uniques", "events"]
    assert state["total"] == 7
    assert state["latency"] == {
        "alpha": 0.01,
        "zero_count": 1,
        "count": 4,
        "min": -2.0,
        "max": 2.0,
        "positive": {"-34": 1, "35": 1},
        "negative": {"35": 1},
    }
    assert list(state["latency"]) == [
        "alpha",
        "zero_count",
        "count",
        "min",
        "max",
        "positive",
        "negative",
    ]
    assert list(state["latency"]["positive"]) == ["-34", "35"]
    assert list(state["uniques"]) == ["precision", "registers"]
    assert list(state["events"]) == ["width", "depth", "total", "table"]
    assert state["events"]["total"] == 3
    assert [sorted(row) for row in state["events"]["table"]] == [[0, 0, 0, 3]] * 2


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
def test_written_bin_keys(engine, value, store, key):
    log = engine.StreamLog(0.01, 4, 4, 2)
    log.add_latency(value)
    assert log.to_dict()["latency"][store] == {key: 1}


@pytest.mark.parametrize(
    "values, keys",
    [
        (
            ((1.01 / 0.99) ** 10 * 0.999, (1.01 / 0.99) ** 9 * 0.999, 1.0, 0.5),
            ["-34", "0", "9", "10"],
        ),
        ((1.21, 1.19, 0.5, 100.0), ["-34", "9", "10", "231"]),
    ],
)
def test_bin_keys_are_in_numeric_order(engine, values, keys):
    log = engine.StreamLog()
    for value in values:
        log.add_latency(value)
    assert list(log.to_dict()["latency"]["positive"]) == keys


def test_written_zeros_and_extrema(engine):
    log = engine.StreamLog()
    log.add_latency(-0.0)
    latency = log.to_dict()["latency"]
    assert (latency["zero_count"], latency["positive"], latency["negative"]) == (1, {}, {})
    assert math.copysign(1.0, latency["min"]) == math.copysign(1.0, latency["max"]) == -1.0
    assert math.copysign(1.0, log.p50()) == 1.0  # the walk answers +0.0
    log = engine.StreamLog()
    log.add_latency(5.0)
    assert (log.to_dict()["latency"]["min"], log.to_dict()["latency"]["max"]) == (5.0, 5.0)


def test_reset_log_writes_empty_extrema(engine):
    log = small_log(engine)
    log.reset()
    latency = log.to_dict()["latency"]
    assert (latency["min"], latency["max"], latency["positive"], latency["negative"]) == (
        None,
        None,
        {},
        {},
    )


def test_each_call_returns_a_new_equal_graph(engine):
    log = small_log(engine)
    log.add_unique("x")
    first, second = log.to_dict(), log.to_dict()
    assert first == second
    assert first["events"]["table"][0] is not second["events"]["table"][0]
    first["latency"]["positive"]["99"] = 5
    first["latency"]["negative"]["35"] = 99
    first["events"]["table"][0][0] = 99
    first["uniques"]["registers"].append(1)
    assert log.to_dict() == second


def busy_log(engine, config=(0.01, 10, 2048, 5)):
    log = engine.StreamLog(*config)
    log.add_batch([0.37 * i - 40.013 for i in range(400)])
    for i in range(300):
        log.add_event(f"event-{i % 37}", 1 + i % 5)
        log.add_unique(i * 7919)
    return log


# 200,000 x 5 is the largest table a state may hold.
@pytest.mark.parametrize("config", [(0.01, 10, 2048, 5), (0.001, 16, 7, 3), (0.05, 4, 200_000, 5)])
def test_round_trip_answers_the_same(reader, config):
    _, engine, read = reader
    log = busy_log(engine, config)
    restored = read(log.to_dict())
    assert restored.to_dict() == log.to_dict()
    assert answers(restored) == answers(log)


def test_logs_pickle_and_copy_through_their_state(engine):
    log = small_log(engine)
    for clone in (pickle.loads(pickle.dumps(log)), copy.copy(log), copy.deepcopy(log)):
        assert type(clone) is engine.StreamLog
        assert clone.to_dict() == log.to_dict()
        clone.add_latency(9.0)
        assert clone.latency_count() == log.latency_count() + 1  # nothing shared


def with_(path, value):
    """A state edit: put `value` at `path` ("a.b.c"); DELETE removes the key."""

    def edit(state):
        *parents, last = path.split(".")
        section = state
        for key in parents:
            section = section[int(key)] if isinstance(section, list) else section[key]
        if value is DELETE:
            del section[last]
        elif isinstance(section, list):
            section[int(last)] = value
        else:
            section[last] = value
        return state

    return edit


DELETE = object()


def both(*edits):
    def edit(state):
        for one in edits:
            one(state)
        return state

    return edit


def update(path, **values):
    return both(*(with_(f"{path}.{key}", value) for key, value in values.items()))


def valid_state():
    log = small_log(_tallyloom_cpp)
    log.add_unique("x")
    return log.to_dict()


def refusal(reader, mutate, error):
    """The message with which the reader refuses a valid state after `mutate`."""
    read = reader[-1]
    state = valid_state()
    mutate(state)
    with pytest.raises(error) as failure:
        read(state)
    return str(failure.value)


BOUND_ERROR = core.COUNT_MIN_SKETCH_DIMENSIONS_TOO_LARGE
EXTREMA_ERROR = core.DD_SKETCH_RESTORED_EXTREMA_ARE_INVALID
OUTSIDE_BINS_ERROR = core.DD_SKETCH_RESTORED_EXTREMA_LIE_OUTSIDE
REGISTER_ERROR = core.HYPER_LOG_LOG_REGISTER_VALUE_OUT_RANGE
NOT_A_NUMBER = decimal.Decimal("NaN")  # a number whose int() fails


class Endless:
    """A sequence that never ends: reading one item past `length` fails the test."""

    def __init__(self, length):
        self.length = length

    def __iter__(self):
        for position in itertools.count():
            assert position <= self.length, "read past the length the state needs"
            yield 0


@pytest.mark.parametrize(
    "mutate, message",
    [
        (with_("events.width", 0), BOUND_ERROR),
        (with_("events.depth", 0), BOUND_ERROR),
        (update("events", width=2**32, depth=2**32), BOUND_ERROR),
        (update("events", width=1_000_001, depth=1), BOUND_ERROR),
        (update("events", width=200_001, depth=5), BOUND_ERROR),
        (with_("uniques.precision", 3), PRECISION_ERROR),
        (with_("uniques.precision", 19), PRECISION_ERROR),
        (with_("latency.alpha", 0), RELATIVE_ACCURACY_ERROR),
        (with_("latency.alpha", 1), RELATIVE_ACCURACY_ERROR),
        (with_("latency.alpha", math.nan), RELATIVE_ACCURACY_ERROR),
        (with_("latency.zero_count", -1), core.RESTORE_NEGATIVE_ZERO_COUNT),
        (with_("latency.positive.35", 0), core.DD_SKETCH_RESTORED_BIN_COUNTS_POSITIVE),
        (with_("latency.positive.35", -1), core.DD_SKETCH_RESTORED_BIN_COUNTS_POSITIVE),
        (
            lambda state: state["latency"]["positive"].update({35: 1}),  # next to '35'
            core.DD_SKETCH_RESTORED_INDEXES_STRICTLY_INCREASING,
        ),
        (
            update("latency", positive={"1": I64_MAX, "2": I64_MAX, "3": 2}),
            core.DD_SKETCH_BIN_TOTALS_OVERFLOW,
        ),
        (
            update("latency", zero_count=I64_MAX, positive={"1": I64_MAX}, negative={"1": 2}),
            core.DD_SKETCH_RESTORED_COUNT_OVERFLOWS,
        ),
        (
            with_("latency.positive", {str(k): 1 for k in range(1025)}),
            core.DD_SKETCH_STORE_SIZE_INVALID,
        ),
        (update("latency", count=5), core.DD_SKETCH_RESTORED_BINS_SUM_COUNT),
        (update("latency", min=3.0), EXTREMA_ERROR),
        (update("latency", min=-math.inf), EXTREMA_ERROR),
        (update("latency", max=math.nan), EXTREMA_ERROR),
        # The extrema of the state: -2 (negative bin 35), 2 (positive bin 35), and a zero.
        (update("latency", min=-3.0), OUTSIDE_BINS_ERROR),
        (update("latency", min=-1.0), OUTSIDE_BINS_ERROR),
        (update("latency", max=1.0), OUTSIDE_BINS_ERROR),
        (update("latency", max=0.0), OUTSIDE_BINS_ERROR),
        (update("latency", negative={}, count=3, min=0.5), OUTSIDE_BINS_ERROR),  # a zero is less
        (update("latency", positive={}, count=2, max=1.0), OUTSIDE_BINS_ERROR),  # a zero is more
        (
            update(
                "latency",
                zero_count=0,
                count=1,
                min=1e300,
                max=1e300,
                positive={"0": 1},
                negative={},
            ),
            OUTSIDE_BINS_ERROR,
        ),
        (with_("uniques.registers", [0] * 15), core.HYPER_LOG_LOG_REGISTER_COUNT_MISMATCH),
        (with_("uniques.registers", Endless(16)), core.HYPER_LOG_LOG_REGISTER_COUNT_MISMATCH),
        (with_("uniques.registers", range(10**12)), core.HYPER_LOG_LOG_REGISTER_COUNT_MISMATCH),
        (with_("uniques.registers", [62] + [0] * 15), REGISTER_ERROR),
        (with_("uniques.registers", [-1] + [0] * 15), REGISTER_ERROR),
        (with_("events.table", [[3, 0, 0, 0]] * 3), core.COUNT_MIN_SKETCH_ROW_COUNT_MISMATCH),
        (
            with_("events.table", [[3, 0, 0, 0], [3, 0, 0]]),
            core.COUNT_MIN_SKETCH_COLUMN_COUNT_MISMATCH,
        ),
        (with_("events.table", Endless(2)), core.COUNT_MIN_SKETCH_ROW_COUNT_MISMATCH),
        (
            with_("events.table", [[3, 0, 0, 0], Endless(4)]),
            core.COUNT_MIN_SKETCH_COLUMN_COUNT_MISMATCH,
        ),
        (
            update("events", total=-1, table=[[-1, 0, 0, 0], [0, 0, 0, -1]]),
            core.RESTORE_NEGATIVE_TOTAL_COUNT,
        ),
        (
            with_("events.table", [[-1, 4, 0, 0], [3, 0, 0, 0]]),
            core.RESTORE_NEGATIVE_COUNTS_CMS_TABLE,
        ),
        (
            with_("events.table", [[I64_MAX, 1, 0, 0], [3, 0, 0, 0]]),
            core.RESTORE_OVERFLOWING_CMS_ROW,
        ),
        (
            with_("events.table", [[3, 0, 0, 0], [2, 0, 0, 0]]),
            core.RESTORE_CMS_ROW_SUMS_DIFFER_TOTAL,
        ),
        (with_("total", 8), core.STREAM_LOG_TOTALS_DISAGREE),
    ],
)
def test_from_dict_refusals(mutate, message, reader):
    assert refusal(reader, mutate, ValueError) == message


@pytest.mark.parametrize(
    "mutate, refused",
    [
        (with_("deterministic", "yes"), "yes"),
        (with_("events.width", 4.0), 4.0),
        (with_("events.depth", -1), -1),
        (with_("uniques.precision", 256), 256),
        (with_("uniques.precision", -1), -1),
        (with_("uniques.precision", 4.0), 4.0),
        (with_("latency.alpha", "0.01"), "0.01"),
        (with_("latency.zero_count", 1.0), 1.0),
        (with_("latency.count", -1), -1),
        (with_("latency.min", None), None),
        (with_("latency.positive.35", 2**63), 2**63),
        (with_("uniques.registers", [0] * 15 + [1.0]), 1.0),
        (with_("uniques.registers", [0] * 15 + [2**31]), 2**31),
        (with_("events.total", 3.0), 3.0),
        (with_("events.table", [[3, 0, 0, 0], [0, 0, 0, NOT_A_NUMBER]]), NOT_A_NUMBER),
        (with_("total", -1), -1),
    ],
)
def test_from_dict_values_that_do_not_convert(mutate, refused, reader):
    assert refusal(reader, mutate, RuntimeError) == cast_error(refused)


@pytest.mark.parametrize(
    "mutate",
    [
        with_("latency", 5),
        with_("latency.positive", 5),
        with_("events", 5),
        with_("events.table", 5),
        with_("events.table", [[3, 0, 0, 0], 5]),
    ],
)
def test_from_dict_sections_of_the_wrong_kind(mutate, reader):
    assert refusal(reader, mutate, TypeError) == "'int' object is not iterable"


@pytest.mark.parametrize(
    "mutate, value",
    [
        # A bin's count is converted before its key is looked at.
        (with_("latency.positive", {"35": 1, None: 1.5}), 1.5),
        # A row is converted before the length of the next row is checked.
        (with_("events.table", [[1.5, 0, 0, 0], [3, 0]]), 1.5),
        # The register count is checked before any register is converted.
        (with_("uniques.registers", [1.0] * 15), None),
    ],
)
def test_from_dict_order_of_conversions(mutate, value, reader):
    expected = cast_error(value) if value else core.HYPER_LOG_LOG_REGISTER_COUNT_MISMATCH
    assert refusal(reader, mutate, RuntimeError if value else ValueError) == expected


@pytest.mark.parametrize(
    "path",
    [
        "deterministic",
        "latency",
        "uniques",
        "events",
        "total",
        "events.width",
        "uniques.precision",
        "latency.alpha",
        "latency.negative",
        "uniques.registers",
        "events.table",
    ],
)
def test_from_dict_missing_keys(path, reader):
    read = reader[-1]
    state = valid_state()
    key = path.rpartition(".")[2]
    with_(path, DELETE)(state)
    with pytest.raises(KeyError) as failure:
        read(state)
    assert failure.value.args == (key,)


def representative(key):
    """The value the key stands for at α = 0.01."""
    return tallyloom._python.DDSketch(0.01).representative(key)


@pytest.mark.parametrize(
    "key, outcome",
    [
        (35, "35"),
        ("35", "35"),
        ("-2147483648", "-2147483648"),
        (True, "1"),
        ("+35", core.DD_SKETCH_BUCKET_KEY_NOT_CANONICAL),
        ("035", core.DD_SKETCH_BUCKET_KEY_NOT_CANONICAL),
        (" 35", core.DD_SKETCH_BUCKET_KEY_NOT_CANONICAL),
        ("35 ", core.DD_SKETCH_BUCKET_KEY_NOT_CANONICAL),
        ("-0", core.DD_SKETCH_BUCKET_KEY_NOT_CANONICAL),
        ("3.5", core.DD_SKETCH_BUCKET_KEY_NOT_CANONICAL),
        ("35\x00", core.DD_SKETCH_BUCKET_KEY_NOT_CANONICAL),
        ("", core.DD_SKETCH_BUCKET_KEY_INVALID),
        ("abc", core.DD_SKETCH_BUCKET_KEY_INVALID),
        ("-", core.DD_SKETCH_BUCKET_KEY_INVALID),
        ("\u0663\u0665", core.DD_SKETCH_BUCKET_KEY_INVALID),  # digits, but not ASCII ones
        ("2147483648", core.DD_SKETCH_BUCKET_KEY_INVALID),
        ("9" * 5000, core.DD_SKETCH_BUCKET_KEY_INVALID),
        (35.0, core.DD_SKETCH_BUCKET_KEY_TYPE),
        (None, core.DD_SKETCH_BUCKET_KEY_TYPE),
        (b"35", core.DD_SKETCH_BUCKET_KEY_TYPE),
    ],
)
def test_bucket_keys(key, outcome, reader):
    read = reader[-1]
    state = crafted_state()
    state["latency"].update(count=1, min=1.0, max=1.0, positive={key: 1})
    state["total"] = 1
    if outcome.lstrip("-").isdigit():
        only_value = representative(int(outcome))  # the extrema lie in the only bin
        state["latency"].update(min=only_value, max=only_value)
        assert list(read(state).to_dict()["latency"]["positive"]) == [outcome]
    else:
        with pytest.raises(ValueError, match=exactly(outcome)):
            read(state)


@pytest.mark.parametrize("key", [2**31, "\ud800"])
def test_bucket_keys_that_do_not_convert(key, reader):
    read = reader[-1]
    state = crafted_state()
    state["latency"].update(count=1, min=1.0, max=1.0, positive={key: 1})
    with pytest.raises(RuntimeError) as failure:
        read(state)
    assert str(failure.value) == cast_error(key)


@pytest.mark.parametrize(
    "mutate",
    [
        with_("version", "anything"),
        lambda state: state.pop("version"),
        with_("latency", list(valid_state()["latency"].items())),
        with_("uniques.registers", tuple(valid_state()["uniques"]["registers"])),
        with_("events.table", tuple(map(tuple, valid_state()["events"]["table"]))),
        with_("latency.positive", {"-34": 1, 35: 1}),
        with_("events.width", Index(4)),
        with_("deterministic", None),
        with_("deterministic", 0),
    ],
)
def test_from_dict_accepts_equivalent_forms(mutate, reader):
    read = reader[-1]
    state = valid_state()
    mutate(state)
    assert read(state).to_dict() == valid_state()


def test_from_dict_bounds_that_still_restore(reader):
    read = reader[-1]
    empty = crafted_state()
    del empty["latency"]["min"], empty["latency"]["max"]
    assert read(empty).to_dict() == crafted_state()
    full = crafted_state()
    full["latency"].update(
        count=1024, min=1.0, max=representative(1023), positive={str(k): 1 for k in range(1024)}
    )
    full["total"] = 1024
    assert len(read(full).to_dict()["latency"]["positive"]) == 1024
    highest = crafted_state()
    highest["uniques"]["registers"] = [61] + [0] * 15
    assert read(highest).to_dict()["uniques"]["registers"][0] == 61


def test_from_dict_leaves_the_callers_dictionary_alone(reader):
    read = reader[-1]
    state = valid_state()
    state["latency"]["positive"] = {35: 1, "-34": 1}  # normalised by the reader, not in place
    original = copy.deepcopy(state)
    restored = read(state).to_dict()
    assert state == original
    restored["events"]["table"][0][0] = 42
    restored["latency"]["positive"]["0"] = 1
    assert state == original


class ShiftingDict(dict):
    """Answers a different value at each read of one key, as no plain dict would."""

    def __init__(self, items, key, answers):
        super().__init__(items)
        self._key, self._answers = key, list(answers)

    def __getitem__(self, key):
        if key == self._key:
            return self._answers.pop(0)
        return super().__getitem__(key)


@pytest.mark.parametrize(
    "section, key, reads, message",
    [
        ("latency", "alpha", [0.01, 0.02], core.RESTORE_MISMATCHED_ALPHA),
        ("uniques", "precision", [4, 5], core.RESTORE_MISMATCHED_PRECISION),
        (
            "events",
            "depth",
            [2, 3],
            core.RESTORE_COUNT_MIN_SKETCH_DIFFERENT_DIMENSIONS,
        ),
    ],
)
def test_second_reads_are_checked_against_the_built_engine(section, key, reads, message, reader):
    read = reader[-1]
    state = valid_state()
    if section == "uniques":
        state["uniques"]["registers"] = [0] * 32  # matches the second precision read
    state[section] = ShiftingDict(state[section], key, reads)
    with pytest.raises(ValueError, match=exactly(message)):
        read(state)


def deterministic_state(flag=True):
    state = valid_state()
    state["deterministic"] = flag
    return state


def test_deterministic_states_stay_on_the_python_engine(reader):
    name, _, read = reader
    if name != "native-checks-only":  # the Python reader checks them like any other state
        invalid = deterministic_state(1)
        invalid["total"] = 0
        with pytest.raises(ValueError, match=r"^StreamLog total does not match"):
            read(invalid)
    if name == "python":
        assert read(deterministic_state()).to_dict() == deterministic_state()
        return
    with pytest.raises(ValueError, match=exactly(core.DETERMINISTIC_STATE_NEEDS_PYTHON)):
        read(deterministic_state())
    if name == "native-checks-only":  # refused before anything else is read
        with pytest.raises(ValueError, match=r"^Deterministic"):
            read({"deterministic": True, "latency": 1, "events": 2})


@pytest.mark.python_only
def test_deterministic_flag_survives_reset_and_spreads_by_merge():
    log = tallyloom._python.StreamLog.from_dict(deterministic_state())
    log.reset()
    assert log.to_dict()["deterministic"] is True
    target = small_log(tallyloom._python)
    assert target.to_dict()["deterministic"] is False
    target.merge(log)
    assert target.to_dict()["deterministic"] is True


def test_from_dict_takes_exactly_one_dict(engine):
    assert_argument_refused(lambda: engine.StreamLog.from_dict([("version", 1)]))
    assert_argument_refused(lambda: engine.StreamLog.from_dict(state=valid_state()))
