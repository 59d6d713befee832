"""The state dictionary: its exact format, and every refusal of the readers.

Each reading case runs through three readers: the native one with the pure-Python backend
normalising first (what callers get), the native one behind a pass-through backend (its own
checks alone), and the pure-Python backend by itself. All three must agree.
"""

import copy
import math
import pickle

import pytest
from engine_answers import answers

import tallyloom.facade
from _tallyloom_cpp import StreamLog
from tallyloom.facade import _PythonStreamLog

I64_MAX = 2**63 - 1
U64_MAX = 2**64 - 1
CAST_ERROR = "Unable to cast Python instance of type "


class PassThroughBackend:
    """Hands the native reader the caller's dictionary unchanged."""

    def __init__(self, state):
        self.state = state

    @classmethod
    def from_dict(cls, state):
        return cls(state)

    def to_dict(self):
        return self.state


@pytest.fixture(params=["native", "native-checks-only", "python"])
def reader(request, monkeypatch):
    if request.param == "python":
        return request.param, _PythonStreamLog.from_dict
    if request.param == "native-checks-only":
        monkeypatch.setattr(tallyloom.facade, "_PythonStreamLog", PassThroughBackend)
    return request.param, StreamLog.from_dict


@pytest.fixture(params=[StreamLog, _PythonStreamLog], ids=["native", "python"])
def engine(request):
    return request.param


def small_log(kind=StreamLog):
    log = kind(0.01, 4, 4, 2)
    for value in (2.0, 0.5, -2.0, 0.0):
        log.add_latency(value)
    log.add_event("a", 3)
    return log


def test_new_log_writes_the_exact_state(engine):
    assert engine(0.01, 4, 4, 2).to_dict() == {
        "version": 1,
        "total": 0,
        "deterministic": False,
        "latency": {
            "alpha": 0.01,
            "zero_count": 0,
            "count": 0,
            "min": None,
            "max": None,
            "positive": {},
            "negative": {},
        },
        "uniques": {"precision": 4, "registers": [0] * 16},
        "events": {"width": 4, "depth": 2, "total": 0, "table": [[0] * 4, [0] * 4]},
    }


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


def test_bin_keys_are_in_numeric_order():
    log = StreamLog()
    gamma = 1.01 / 0.99
    for value in (gamma**10 * 0.999, gamma**9 * 0.999, 1.0, 0.5):
        log.add_latency(value)
    assert list(log.to_dict()["latency"]["positive"]) == ["-34", "0", "9", "10"]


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


def test_each_call_returns_a_new_equal_graph():
    log = small_log()
    first, second = log.to_dict(), log.to_dict()
    assert first == second
    assert first["events"]["table"][0] is not second["events"]["table"][0]
    first["latency"]["positive"]["99"] = 5
    assert log.to_dict() == second


def busy_log(config=(0.01, 10, 2048, 5)):
    log = StreamLog(*config)
    log.add_batch([0.37 * i - 40.013 for i in range(400)])
    for i in range(300):
        log.add_event(f"event-{i % 37}", 1 + i % 5)
        log.add_unique(i * 7919)
    return log


@pytest.mark.parametrize("config", [(0.01, 10, 2048, 5), (0.001, 16, 7, 3), (0.05, 4, 200_000, 5)])
def test_round_trip_answers_the_same(reader, config):
    log = busy_log(config)
    _, read = reader
    restored = read(log.to_dict())
    assert restored.to_dict() == log.to_dict()
    assert answers(restored) == answers(log)


def test_reading_never_changes_the_callers_dictionary(reader):
    state = small_log().to_dict()
    state["latency"]["positive"] = {35: 1, "-34": 1}
    kept = copy.deepcopy(state)
    _, read = reader
    read(state)
    assert state == kept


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


def bins(positive, count=None, zero_count=0, negative=None):
    counts = list(positive.values()) + list((negative or {}).values())
    total = zero_count + sum(counts) if count is None else count
    return both(
        with_("latency.positive", positive),
        with_("latency.negative", negative or {}),
        with_("latency.zero_count", zero_count),
        with_("latency.count", total),
        with_("total", total + 3),
        with_("latency.min", -2.0),
        with_("latency.max", 2.0),
    )


REFUSED = [
    (
        "dims-too-big",
        with_("events.width", 1_000_001),
        ValueError,
        "CountMinSketch dimensions exceed bounded capacity",
    ),
    (
        "dims-200001x5",
        both(with_("events.width", 200_001), with_("events.depth", 5)),
        ValueError,
        "CountMinSketch dimensions exceed bounded capacity",
    ),
    (
        "dims-huge",
        both(with_("events.width", 2**32), with_("events.depth", 2**32)),
        ValueError,
        "CountMinSketch dimensions exceed bounded capacity",
    ),
    (
        "width-0",
        with_("events.width", 0),
        ValueError,
        "CountMinSketch dimensions exceed bounded capacity",
    ),
    (
        "depth-0",
        with_("events.depth", 0),
        ValueError,
        "CountMinSketch dimensions exceed bounded capacity",
    ),
    (
        "alpha-0",
        with_("latency.alpha", 0.0),
        ValueError,
        "DDSketch: relative_accuracy must be in [1e-6, 1.0)",
    ),
    (
        "alpha-1",
        with_("latency.alpha", 1),
        ValueError,
        "DDSketch: relative_accuracy must be in [1e-6, 1.0)",
    ),
    (
        "alpha-nan",
        with_("latency.alpha", math.nan),
        ValueError,
        "DDSketch: relative_accuracy must be in [1e-6, 1.0)",
    ),
    ("alpha-str", with_("latency.alpha", "0.01"), RuntimeError, CAST_ERROR),
    (
        "precision-3",
        with_("uniques.precision", 3),
        ValueError,
        "HyperLogLog: precision must be in [4, 18]",
    ),
    (
        "precision-19",
        with_("uniques.precision", 19),
        ValueError,
        "HyperLogLog: precision must be in [4, 18]",
    ),
    ("precision-256", with_("uniques.precision", 256), RuntimeError, CAST_ERROR),
    ("precision--1", with_("uniques.precision", -1), RuntimeError, CAST_ERROR),
    ("precision-float", with_("uniques.precision", 4.0), RuntimeError, CAST_ERROR),
    ("min-none", with_("latency.min", None), RuntimeError, CAST_ERROR),
    (
        "key-plus",
        bins({"+35": 1}),
        ValueError,
        "DDSketch bucket keys must be canonical integer strings",
    ),
    (
        "key-zero-pad",
        bins({"035": 1}),
        ValueError,
        "DDSketch bucket keys must be canonical integer strings",
    ),
    (
        "key-lead-blank",
        bins({" 35": 1}),
        ValueError,
        "DDSketch bucket keys must be canonical integer strings",
    ),
    (
        "key-trail-blank",
        bins({"35 ": 1}),
        ValueError,
        "DDSketch bucket keys must be canonical integer strings",
    ),
    (
        "key-minus-zero",
        bins({"-0": 1}),
        ValueError,
        "DDSketch bucket keys must be canonical integer strings",
    ),
    (
        "key-decimal",
        bins({"3.5": 1}),
        ValueError,
        "DDSketch bucket keys must be canonical integer strings",
    ),
    (
        "key-nul",
        bins({"35\x00": 1}),
        ValueError,
        "DDSketch bucket keys must be canonical integer strings",
    ),
    ("key-empty", bins({"": 1}), ValueError, "Invalid DDSketch bucket key"),
    ("key-letters", bins({"abc": 1}), ValueError, "Invalid DDSketch bucket key"),
    ("key-too-big-text", bins({"2147483648": 1}), ValueError, "Invalid DDSketch bucket key"),
    ("key-huge-text", bins({"9" * 30: 1}), ValueError, "Invalid DDSketch bucket key"),
    (
        "key-float",
        bins({35.0: 1}),
        ValueError,
        "DDSketch bucket keys must be integers or canonical integer strings",
    ),
    (
        "key-none",
        bins({None: 1}),
        ValueError,
        "DDSketch bucket keys must be integers or canonical integer strings",
    ),
    (
        "key-bytes",
        bins({b"35": 1}),
        ValueError,
        "DDSketch bucket keys must be integers or canonical integer strings",
    ),
    ("key-too-big-int", bins({2**31: 1}), RuntimeError, CAST_ERROR),
    (
        "key-twice",
        bins({35: 1, "35": 1}),
        ValueError,
        "DDSketch restored indexes must be strictly increasing",
    ),
    ("bin-count-0", bins({"35": 0}), ValueError, "DDSketch restored bin counts must be positive"),
    (
        "bin-count-negative",
        bins({"35": -1}, count=0),
        ValueError,
        "DDSketch restored bin counts must be positive",
    ),
    ("bin-count-float-first", bins({None: 1.5}, count=1), RuntimeError, CAST_ERROR),
    (
        "too-many-bins",
        bins({str(k): 1 for k in range(1025)}),
        ValueError,
        "DDSketch store has an invalid bounded size",
    ),
    (
        "bins-overflow",
        bins({"1": I64_MAX, "2": I64_MAX, "3": 2}, count=0),
        ValueError,
        "DDSketch bin totals overflow",
    ),
    (
        "count-overflow",
        bins({"1": I64_MAX, "2": 2}, zero_count=I64_MAX, count=0),
        ValueError,
        "DDSketch restored count overflows",
    ),
    (
        "count-mismatch",
        with_("latency.count", 5),
        ValueError,
        "DDSketch restored bins do not sum to count",
    ),
    (
        "negative-zero-count",
        with_("latency.zero_count", -1),
        ValueError,
        "Cannot restore state with negative zero_count",
    ),
    (
        "min-above-max",
        both(with_("latency.min", 3.0), with_("latency.max", 2.0)),
        ValueError,
        "DDSketch restored extrema are invalid",
    ),
    (
        "min-infinite",
        with_("latency.min", -math.inf),
        ValueError,
        "DDSketch restored extrema are invalid",
    ),
    (
        "max-nan",
        with_("latency.max", math.nan),
        ValueError,
        "DDSketch restored extrema are invalid",
    ),
    (
        "registers-short",
        with_("uniques.registers", [0] * 15),
        ValueError,
        "HyperLogLog register count mismatch",
    ),
    (
        "register-66-p",
        with_("uniques.registers.3", 62),
        ValueError,
        "HyperLogLog register value out of range",
    ),
    (
        "register-negative",
        with_("uniques.registers.0", -1),
        ValueError,
        "HyperLogLog register value out of range",
    ),
    ("register-float", with_("uniques.registers.0", 1.0), RuntimeError, CAST_ERROR),
    (
        "table-extra-row",
        lambda s: s["events"]["table"].append([0] * 4) or s,
        ValueError,
        "CountMinSketch row count mismatch",
    ),
    (
        "table-short-row",
        with_("events.table.1", [0, 0, 3]),
        ValueError,
        "CountMinSketch column count mismatch",
    ),
    (
        "events-total-negative",
        both(with_("events.total", -1), with_("events.table.0.0", -5)),
        ValueError,
        "Cannot restore state with negative total_count",
    ),
    (
        "counter-negative",
        with_("events.table.1.0", -1),
        ValueError,
        "Cannot restore state with negative counts in CMS table",
    ),
    (
        "row-overflow",
        both(with_("events.table.0", [I64_MAX, 1, 0, 0])),
        ValueError,
        "Cannot restore state with overflowing CMS row",
    ),
    (
        "row-sum",
        with_("events.table.1", [1, 1, 1, 1]),
        ValueError,
        "Cannot restore state whose CMS row sums differ from total_count",
    ),
    (
        "top-total",
        with_("total", 8),
        ValueError,
        "StreamLog total does not match latency and event totals",
    ),
    ("top-total-negative", with_("total", -1), RuntimeError, CAST_ERROR),
    ("missing-events", with_("events", DELETE), KeyError, "'events'"),
    ("missing-registers", with_("uniques.registers", DELETE), KeyError, "'registers'"),
    ("events-not-a-mapping", with_("events", 5), TypeError, None),
    ("table-not-a-sequence", with_("events.table", 5), TypeError, None),
]


@pytest.mark.parametrize(
    "edit, error, message", [case[1:] for case in REFUSED], ids=[case[0] for case in REFUSED]
)
def test_refused_states(reader, edit, error, message):
    _, read = reader
    state = edit(small_log().to_dict())
    with pytest.raises(error) as raised:
        read(state)
    text = str(raised.value)
    if message == CAST_ERROR:
        assert text.startswith(CAST_ERROR)
    elif message is not None:
        assert text == message


ACCEPTED = [
    ("no-version", with_("version", DELETE)),
    ("other-version", with_("version", "seven")),
    ("int-keys", both(with_("latency.positive", {35: 1, -34: 1}))),
    ("bool-key", bins({True: 2})),
    ("tuple-registers", lambda s: with_("uniques.registers", tuple(s["uniques"]["registers"]))(s)),
    ("pairs-latency", lambda s: with_("latency", list(s["latency"].items()))(s)),
    ("largest-register", with_("uniques.registers.3", 61)),
    ("1024-bins", bins({str(k): 1 for k in range(1024)})),
    ("deterministic-none", with_("deterministic", None)),
]


@pytest.mark.parametrize("edit", [case[1] for case in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_accepted_variants(reader, edit):
    _, read = reader
    state = edit(small_log().to_dict())
    restored = read(state)
    again = read(restored.to_dict())
    assert again.to_dict() == restored.to_dict()


def test_equivalent_keys_restore_the_same_log(reader):
    _, read = reader
    by_text = read(small_log().to_dict())
    state = small_log().to_dict()
    state["latency"]["positive"] = {35: 1, -34: 1}
    assert read(state).to_dict() == by_text.to_dict()


@pytest.mark.parametrize("extrema", [DELETE, None])
def test_empty_latency_needs_no_extrema(reader, extrema):
    _, read = reader
    state = StreamLog(0.01, 4, 4, 2).to_dict()
    state["latency"]["min"] = state["latency"]["max"] = None
    if extrema is DELETE:
        del state["latency"]["min"], state["latency"]["max"]
    restored = read(state)
    assert (restored.percentile(0.0), restored.percentile(1.0)) == (0.0, 0.0)


def test_deterministic_states_stay_on_the_python_backend(reader):
    name, read = reader
    state = small_log().to_dict()
    state["deterministic"] = True
    if name == "python":
        assert read(state).to_dict()["deterministic"] is True
        return
    with pytest.raises(
        ValueError, match="^Deterministic serialized state must use the Python backend$"
    ):
        read(state)
    if name == "native-checks-only":  # refused before anything else is read
        with pytest.raises(ValueError, match="^Deterministic"):
            read({"deterministic": True, "latency": 1, "events": 2})


def test_from_dict_takes_exactly_one_dict():
    with pytest.raises(TypeError):
        StreamLog.from_dict([("version", 1)])
    with pytest.raises(TypeError):
        StreamLog.from_dict(state=small_log().to_dict())


def test_logs_pickle_and_copy_through_their_state(engine):
    log = small_log(engine)
    for clone in (pickle.loads(pickle.dumps(log)), copy.copy(log), copy.deepcopy(log)):
        assert type(clone) is engine and clone.to_dict() == log.to_dict()
        clone.add_latency(9.0)
        assert clone.latency_count() == log.latency_count() + 1  # nothing shared
