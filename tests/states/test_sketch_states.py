"""The single sketches' states: their format, round trips, pickles, copies, ==, repr, refusals.

A sketch's state is its section of a StreamLog state with a "version" entry. Each reading case
runs through the three readers of the `reader` fixture.
"""

import copy
import json
import math
import pickle

import pytest
from test_state_dict import (
    BOUND_ERROR,
    DELETE,
    NOT_A_NUMBER,
    OUTSIDE_BINS_ERROR,
    REGISTER_ERROR,
    Endless,
    with_,
)

import _tallyloom_cpp
import tallyloom._python
from support import (
    PRECISION_ERROR,
    RELATIVE_ACCURACY_ERROR,
    assert_argument_refused,
    cast_error,
    empty_state,
)
from tallyloom import _core_constants as core

ENGINES = (_tallyloom_cpp, tallyloom._python)
SECTIONS = {"DDSketch": "latency", "HyperLogLog": "uniques", "CountMinSketch": "events"}
LATENCIES = (2.0, 0.5, -2.0, 0.0, 1e-3, 7.5)


def filled(engine, name, bin_limit=None):
    """A sketch fed what `filled_log` feeds the matching section of a StreamLog(0.01, 4, 4, 2)."""
    if name == "DDSketch":
        sketch = engine.DDSketch(0.01, **({"bin_limit": bin_limit} if bin_limit else {}))
        for value in LATENCIES:
            sketch.add(value)
    elif name == "HyperLogLog":
        sketch = engine.HyperLogLog(4)
        for item in ("x", "y", "z"):
            sketch.add_string(item)
        sketch.add_int(7)
    else:
        sketch = engine.CountMinSketch(4, 2)
        sketch.add_string("a", 3)
        sketch.add_int(7, 2)
    return sketch


def filled_log(engine, bin_limit=None):
    log = engine.StreamLog(0.01, 4, 4, 2, **({"bin_limit": bin_limit} if bin_limit else {}))
    for value in LATENCIES:
        log.add_latency(value)
    for item in ("x", "y", "z", 7):
        log.add_unique(item)
    log.add_event("a", 3)
    log.add_event(7, 2)
    return log


@pytest.mark.parametrize("name", SECTIONS)
@pytest.mark.parametrize("bin_limit", [None, 64])
def test_state_is_the_stream_log_section_with_a_version(engine, name, bin_limit):
    state = filled(engine, name, bin_limit).to_dict()
    section = filled_log(engine, bin_limit).to_dict()[SECTIONS[name]]
    assert state == {"version": 1, **section}
    assert list(state) == ["version", *section]


@pytest.mark.parametrize(
    "make, state",
    [
        (lambda engine: engine.DDSketch(), {"version": 1, **empty_state()["latency"]}),
        (
            lambda engine: engine.DDSketch(0.05, bin_limit=3),
            {"version": 1, **empty_state()["latency"], "alpha": 0.05, "bin_limit": 3},
        ),
        (
            lambda engine: engine.HyperLogLog(4),
            {"version": 1, "precision": 4, "registers": [0] * 16},
        ),
        (
            lambda engine: engine.CountMinSketch(3, 2),
            {"version": 1, "width": 3, "depth": 2, "total": 0, "table": [[0] * 3, [0] * 3]},
        ),
    ],
)
def test_new_sketches_write_the_exact_state(engine, make, state):
    assert make(engine).to_dict() == state


@pytest.mark.parametrize("name", SECTIONS)
def test_each_call_returns_new_objects(engine, name):
    sketch = filled(engine, name)
    first = sketch.to_dict()
    for value in first.values():
        if isinstance(value, (list, dict)):
            value.clear()
    assert sketch.to_dict() != first
    assert sketch.to_dict() == filled(engine, name).to_dict()


@pytest.mark.native_only
@pytest.mark.parametrize("name", SECTIONS)
def test_states_cross_engines_and_json(name):
    for source in ENGINES:
        text = json.dumps(filled(source, name).to_dict())
        for target in ENGINES:
            restored = getattr(target, name).from_dict(json.loads(text))
            assert restored == filled(target, name)
            assert json.dumps(restored.to_dict()) == text


@pytest.mark.parametrize("name", SECTIONS)
def test_a_stream_log_section_is_read_as_the_sketch(engine, name):
    section = filled_log(engine).to_dict()[SECTIONS[name]]
    assert getattr(engine, name).from_dict(section) == filled(engine, name)


class Labelled:
    """A subclass's own constructor, which neither from_dict nor unpickling calls."""

    def __init__(self, label):
        super().__init__()
        self.label = label


# Module-level subclasses of every sketch of both engines, so that pickle finds them by name.
SUBCLASSES = {}
for _engine, _prefix in zip(ENGINES, ("Native", "Python")):
    for _name in SECTIONS:
        _subclass = type(
            f"{_prefix}Labelled{_name}",
            (Labelled, getattr(_engine, _name)),
            {"__module__": __name__},
        )
        globals()[_subclass.__name__] = SUBCLASSES[_engine.__name__, _name] = _subclass


def extend(sketch):
    """One more item, of the sketch's own kind."""
    for method, value in (("add", 3.0), ("add_string", "new"), ("add_int", 99)):
        if hasattr(sketch, method):
            getattr(sketch, method)(value)
            return sketch
    raise AssertionError(sketch)


@pytest.mark.parametrize("name", SECTIONS)
def test_copies_pickles_and_subclasses_are_whole_and_separate(engine, name):
    original = filled(engine, name)
    subclass = SUBCLASSES[engine.__name__, name]
    labelled = subclass.from_dict(original.to_dict())
    assert type(labelled) is subclass
    assert not hasattr(labelled, "label")  # its own __init__ never ran
    for source in (original, labelled):
        twins = [copy.copy(source), copy.deepcopy(source)]
        twins += [pickle.loads(pickle.dumps(source, protocol)) for protocol in range(6)]
        for twin in twins:
            assert type(twin) is type(source)
            assert twin == source
            assert repr(twin) == repr(source)
            extend(twin)  # nothing is shared
            assert twin != source
            assert source == original


@pytest.mark.parametrize("name", SECTIONS)
def test_equality_compares_states(engine, name):
    sketch = filled(engine, name)
    assert sketch == filled(engine, name)
    assert sketch == SUBCLASSES[engine.__name__, name].from_dict(sketch.to_dict())
    assert sketch != extend(filled(engine, name))
    assert sketch != sketch.to_dict()
    assert sketch != getattr(engine, name)()  # another configuration, or nothing added
    others = [getattr(engine, other)() for other in SECTIONS if other != name]
    assert all(sketch != other for other in others)
    with pytest.raises(TypeError, match="unhashable"):
        hash(sketch)


def test_stream_logs_compare_states(engine):
    log = filled_log(engine)
    assert log == filled_log(engine)
    assert log == engine.StreamLog.from_dict(log.to_dict())
    changed = filled_log(engine)
    for identifier in range(50):  # the registers only: the total stays
        changed.add_unique(identifier)
    assert changed.total_events() == log.total_events()
    assert log != changed
    assert log != engine.StreamLog(0.01, 4, 4, 2)
    with pytest.raises(TypeError, match="unhashable"):
        hash(log)


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda e: e.DDSketch(), "DDSketch(relative_accuracy=0.01, count=0, bins=0)"),
        (
            lambda e: filled(e, "DDSketch", bin_limit=64),
            "DDSketch(relative_accuracy=0.01, bin_limit=64, count=6, bins=5)",
        ),
        (lambda e: e.DDSketch(1e-5), "DDSketch(relative_accuracy=1e-05, count=0, bins=0)"),
        (lambda e: e.DDSketch(0.0001), "DDSketch(relative_accuracy=0.0001, count=0, bins=0)"),
        (lambda e: e.DDSketch(0.123), "DDSketch(relative_accuracy=0.123, count=0, bins=0)"),
        # Four items in 16 registers: linear counting reads 4.6.
        (lambda e: filled(e, "HyperLogLog"), "HyperLogLog(precision=4, estimate=5)"),
        (lambda e: e.HyperLogLog(), "HyperLogLog(precision=14, estimate=0)"),
        (lambda e: filled(e, "CountMinSketch"), "CountMinSketch(width=4, depth=2, total=5)"),
    ],
)
def test_text_form_shows_configuration_and_size(engine, make, text):
    assert repr(make(engine)) == text


@pytest.fixture
def read(reader):
    """One engine's reader, called with a class name and a state; it reads its own states."""
    engine = reader[1]
    return lambda name, state: getattr(engine, name).from_dict(state)


def replaced(**values):
    """A state edit: top-level entries replaced."""
    return lambda state: state.update(values)


def refusal(read, name, mutate, error):
    """The message with which the reader refuses a valid state after `mutate`."""
    state = filled(_tallyloom_cpp, name).to_dict()
    mutate(state)
    with pytest.raises(error) as failure:
        read(name, state)
    return str(failure.value)


# filled(..., "DDSketch") has positive bins -345, -34, 35 and 101, negative bin 35 and a zero;
# its extrema are -2.0 and 7.5.
@pytest.mark.parametrize(
    "name, mutate, message",
    [
        ("DDSketch", with_("alpha", 0), RELATIVE_ACCURACY_ERROR),
        ("DDSketch", with_("alpha", math.nan), RELATIVE_ACCURACY_ERROR),
        ("DDSketch", with_("bin_limit", 0), core.DD_SKETCH_BIN_LIMIT_RANGE),
        ("DDSketch", with_("bin_limit", 65537), core.DD_SKETCH_BIN_LIMIT_RANGE),
        # Refused by its size, before a single bin is converted.
        ("DDSketch", with_("bin_limit", 2), core.DD_SKETCH_STORE_SIZE_INVALID),
        (
            "DDSketch",
            replaced(positive={str(k): NOT_A_NUMBER for k in range(1025)}),
            core.DD_SKETCH_STORE_SIZE_INVALID,
        ),
        ("DDSketch", with_("count", 7), core.DD_SKETCH_RESTORED_BINS_SUM_COUNT),
        ("DDSketch", with_("zero_count", -1), core.RESTORE_NEGATIVE_ZERO_COUNT),
        ("DDSketch", with_("max", 100.0), OUTSIDE_BINS_ERROR),
        ("DDSketch", with_("positive.101", 0), core.DD_SKETCH_RESTORED_BIN_COUNTS_POSITIVE),
        ("HyperLogLog", with_("precision", 3), PRECISION_ERROR),
        ("HyperLogLog", with_("precision", 19), PRECISION_ERROR),
        ("HyperLogLog", with_("registers", [0] * 15), core.HYPER_LOG_LOG_REGISTER_COUNT_MISMATCH),
        (
            "HyperLogLog",
            with_("registers", Endless(16)),
            core.HYPER_LOG_LOG_REGISTER_COUNT_MISMATCH,
        ),
        (
            "HyperLogLog",
            with_("registers", range(10**12)),
            core.HYPER_LOG_LOG_REGISTER_COUNT_MISMATCH,
        ),
        ("HyperLogLog", with_("registers", [62] + [0] * 15), REGISTER_ERROR),
        ("CountMinSketch", with_("width", 0), BOUND_ERROR),
        ("CountMinSketch", replaced(width=2**32, depth=2**32), BOUND_ERROR),
        # A size the constructor takes, but more than a state may make a reader allocate.
        ("CountMinSketch", replaced(width=1_000_001, depth=1), BOUND_ERROR),
        (
            "CountMinSketch",
            with_("table", [[3, 0, 0, 2]] * 3),
            core.COUNT_MIN_SKETCH_ROW_COUNT_MISMATCH,
        ),
        (
            "CountMinSketch",
            with_("table", [[3, 0, 0, 2], Endless(4)]),
            core.COUNT_MIN_SKETCH_COLUMN_COUNT_MISMATCH,
        ),
        (
            "CountMinSketch",
            with_("total", 4),
            core.RESTORE_CMS_ROW_SUMS_DIFFER_TOTAL,
        ),
        (
            "CountMinSketch",
            replaced(total=-1, table=[[-1, 0, 0, 0], [0, 0, 0, -1]]),
            core.RESTORE_NEGATIVE_TOTAL_COUNT,
        ),
    ],
)
def test_from_dict_refusals(read, name, mutate, message):
    assert refusal(read, name, mutate, ValueError) == message


@pytest.mark.parametrize(
    "name, mutate, refused",
    [
        ("DDSketch", with_("alpha", "0.01"), "0.01"),
        ("DDSketch", with_("count", -1), -1),
        ("DDSketch", with_("min", None), None),
        ("DDSketch", with_("bin_limit", 64.0), 64.0),
        ("HyperLogLog", with_("precision", 4.0), 4.0),
        ("HyperLogLog", with_("registers", [0] * 15 + [1.0]), 1.0),
        ("CountMinSketch", with_("width", 4.0), 4.0),
        ("CountMinSketch", with_("table", [[3, 0, 0, 2], [0, 0, 0, NOT_A_NUMBER]]), NOT_A_NUMBER),
    ],
)
def test_from_dict_values_that_do_not_convert(read, name, mutate, refused):
    assert refusal(read, name, mutate, RuntimeError) == cast_error(refused)


@pytest.mark.parametrize(
    "name, path",
    [
        ("DDSketch", "alpha"),
        ("DDSketch", "zero_count"),
        ("DDSketch", "max"),
        ("DDSketch", "negative"),
        ("HyperLogLog", "precision"),
        ("HyperLogLog", "registers"),
        ("CountMinSketch", "depth"),
        ("CountMinSketch", "total"),
        ("CountMinSketch", "table"),
    ],
)
def test_from_dict_missing_keys(read, name, path):
    state = filled(_tallyloom_cpp, name).to_dict()
    del state[path]
    with pytest.raises(KeyError) as failure:
        read(name, state)
    assert failure.value.args == (path,)


@pytest.mark.parametrize(
    "name, path",
    [("DDSketch", "positive"), ("CountMinSketch", "table"), ("HyperLogLog", "registers")],
)
def test_from_dict_sections_of_the_wrong_kind(read, name, path):
    assert refusal(read, name, with_(path, 5), TypeError) == "'int' object is not iterable"


@pytest.mark.parametrize("name", SECTIONS)
@pytest.mark.parametrize(
    "mutate",
    [with_("version", "anything"), with_("version", DELETE)],
    ids=["other", "missing"],
)
def test_from_dict_ignores_the_version_as_stream_log_does(read, name, mutate):
    state = filled(_tallyloom_cpp, name).to_dict()
    mutate(state)
    assert read(name, state).to_dict() == filled(_tallyloom_cpp, name).to_dict()


@pytest.mark.parametrize(
    "name, mutate",
    [
        (
            "DDSketch",
            lambda state: state.update(positive={int(k): v for k, v in state["positive"].items()}),
        ),
        ("HyperLogLog", lambda state: state.update(registers=tuple(state["registers"]))),
        ("CountMinSketch", lambda state: state.update(table=tuple(map(tuple, state["table"])))),
    ],
)
def test_from_dict_normalises_without_touching_the_callers_dict(read, name, mutate):
    state = filled(_tallyloom_cpp, name).to_dict()
    mutate(state)
    original = copy.deepcopy(state)
    assert read(name, state).to_dict() == filled(_tallyloom_cpp, name).to_dict()
    assert state == original


@pytest.mark.parametrize("name", SECTIONS)
def test_from_dict_takes_exactly_one_dict(engine, name):
    cls = getattr(engine, name)
    assert_argument_refused(lambda: cls.from_dict([("version", 1)]))
    assert_argument_refused(lambda: cls.from_dict(state=filled(engine, name).to_dict()))
