"""Binary states: to_bytes, from_bytes and pickles through them, on both engines.

Both engines write the same bytes for equal objects, read each other's, and refuse a foreign,
cut, longer or inconsistent input with the same exception and message, the state dictionary's
reader's wherever it has one. Golden files hold the bytes of each format version and pickles of
the form objects took before pickles carried bytes.
"""

import json
import pathlib
import pickle
import random

import pytest
from conftest import engine_classes

from support import exactly
from tallyloom import _core_constants as core
from tallyloom._python.state_bytes import Writer, refusal
from tallyloom.cli import run
from tallyloom.logs import LogSummary
from tallyloom.logs.summary import StateError, read_state

BYTES_GOLDEN_DIR = pathlib.Path(__file__).parents[1] / "data" / "golden" / "bytes"
PICKLE_GOLDEN_DIR = pathlib.Path(__file__).parents[1] / "data" / "golden" / "pickles"
DETERMINISTIC = "ValueError: Deterministic serialized state must use the Python backend"
CLASSES = ("DDSketch", "HyperLogLog", "CountMinSketch", "StreamLog", "TopK", "Timeline")


def populated(engine, name):
    """An object of the class with a bit of everything its state holds."""
    rng = random.Random(5)
    latencies = [rng.lognormvariate(-3.0, 1.5) for _ in range(3_000)] + [0.0, -0.0, -2.5]
    made = getattr(engine, name)(
        **{"CountMinSketch": {"width": 64, "depth": 3}, "TopK": {"capacity": 8}}.get(name, {})
    )
    if name in ("DDSketch", "StreamLog"):
        made.add_batch(latencies)
    if name == "HyperLogLog":
        made.add_batch(list(range(2_000)))
    if name in ("CountMinSketch", "StreamLog"):
        add = made.add_string if name == "CountMinSketch" else made.add_event
        for index in range(300):
            add(f"event-{index}", index + 1)
        add("heavy", 2**40)
    if name == "StreamLog":
        made.add_uniques(list(range(5_000)))
    if name == "TopK":
        made.add_batch(["a", b"a", 97, "caf\u00e9", 2**64 - 1, b"\x00" * 40], [9, 7, 5, 3, 2, 1])
        made.add_batch([f"key-{index % 37}" for index in range(500)])
    if name == "Timeline":
        times = [1_717_200_000.0 + rng.uniform(0.0, 7_200.0) for _ in range(2_000)]
        made.add_batch(times, latencies[: len(times)], [rng.random() < 0.05 for _ in times])
        made.add(1_717_200_000.0, float("nan"))
    return made


def both(name):
    return [populated(engine_classes(kind), name) for kind in ("native", "python")]


def outcome(call):
    try:
        return call()
    except Exception as error:  # the outcome is compared, whatever it is
        return f"{type(error).__name__}: {error}"


def read_by_both(name, data):
    """What each engine makes of the bytes: the bytes of what it built, or its refusal.

    A StreamLog marked deterministic, which only the Python engine restores, counts as read
    alike.
    """
    native, python = (
        outcome(lambda kind=kind: getattr(engine_classes(kind), name).from_bytes(data).to_bytes())
        for kind in ("native", "python")
    )
    if native == DETERMINISTIC and python[4:5] == b"\x01":
        return [python, python]
    return [native, python]


@pytest.mark.parametrize("name", CLASSES)
def test_engines_write_the_same_bytes_and_read_each_others(name):
    native, python = both(name)
    assert native.to_dict() == python.to_dict()
    data = native.to_bytes()
    assert python.to_bytes() == data
    assert read_by_both(name, data) == [data, data]
    empty = [getattr(engine_classes(kind), name)().to_bytes() for kind in ("native", "python")]
    assert empty[0] == empty[1]


@pytest.mark.parametrize("name", CLASSES)
def test_round_trips_keep_everything(engine, name):
    original = populated(engine, name)
    cls = type(original)
    data = original.to_bytes()
    for given in (data, bytearray(data), memoryview(data)):
        rebuilt = cls.from_bytes(given)
        assert rebuilt == original
        assert rebuilt.to_dict() == original.to_dict()
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(original, protocol)) == original

    class Own(cls):
        pass

    assert type(Own.from_bytes(data)) is Own


@pytest.mark.parametrize("name", CLASSES)
def test_bytes_are_smaller_than_a_pickled_state_dictionary(engine, name):
    for made in (populated(engine, name), getattr(engine, name)()):
        assert len(made.to_bytes()) <= len(pickle.dumps(made.to_dict())), name


@pytest.mark.parametrize("name", CLASSES)
def test_pickles_carry_the_bytes(engine, name):
    made = populated(engine, name)
    _, (cls,), state = made.__reduce__()
    assert cls is type(made)
    assert state == made.to_bytes()


@pytest.mark.parametrize("name", CLASSES)
def test_every_cut_and_changed_byte_is_read_alike(name):
    """Both engines refuse or accept alike, and build equal objects from what they accept."""
    data = both(name)[0].to_bytes()
    rng = random.Random(11)
    cuts = sorted({*range(min(len(data), 64)), *rng.sample(range(len(data)), 40)})
    for cut in cuts:
        results = read_by_both(name, data[:cut])
        assert results[0] == results[1], cut
        assert isinstance(results[0], str), cut  # every prefix is refused
    for position in [*range(min(len(data), 48)), *rng.sample(range(len(data)), 60)]:
        for change in (1, 0x80, 0xFF):
            changed = bytearray(data)
            changed[position] ^= change
            results = read_by_both(name, bytes(changed))
            assert results[0] == results[1], (position, change)


def crafted(owner, *parts):
    """A binary state of the class: (struct layout, values...) tuples, packed runs as lists."""
    writer = Writer(owner)
    for part in parts:
        if isinstance(part, list):
            writer.packed(part)
        else:
            writer.pack(*part)
    return writer.done()


FOREIGN_INPUTS = [
    pytest.param(b"", "magic", "", id="empty"),
    pytest.param(b"TL", "magic", "", id="magic only"),
    pytest.param(b"{}\n\n", "magic", "", id="json"),
    pytest.param(b"TLZ\x01", "magic", "", id="unknown class"),
    pytest.param(b"TLK\x01", "class", "TopK", id="another class"),
    pytest.param(b"TLH\x02", "class", "HyperLogLog", id="another class and version"),
    pytest.param(b"TLD\x02", "version", "2", id="later version"),
    pytest.param(b"TLD\x00", "version", "0", id="version 0"),
    pytest.param(b"TLD\x01", "truncated", "", id="header only"),
]


@pytest.mark.parametrize("data, reason, detail", FOREIGN_INPUTS)
def test_foreign_inputs_are_refused(engine, data, reason, detail):
    with pytest.raises(ValueError, match=exactly(refusal("DDSketch", reason, detail))):
        engine.DDSketch.from_bytes(data)


@pytest.mark.parametrize("given", ["TLD\x01", {"version": 1}, [1, 2], 7, None])
def test_only_bytes_like_objects_are_read(engine, given):
    with pytest.raises(TypeError, match=exactly(refusal("DDSketch", "type"))):
        engine.DDSketch.from_bytes(given)


def test_from_dict_still_takes_only_dictionaries(engine):
    with pytest.raises(TypeError):
        engine.DDSketch.from_dict(engine.DDSketch().to_bytes())


def ddsketch(count=3, bins=((1, 2), (3, 1)), bin_limit=1024, extrema=(1.0, 1.07)):
    """A DDSketch's fields: positive bins, no negative ones."""
    return (
        ("dIqQdd", 0.01, bin_limit, 0, count, *extrema),
        ("I", len(bins)),
        [index for index, _ in bins],
        [count for _, count in bins],
        ("I", 0),
        [],
        [],
    )


def timeline(max_intervals=4, bin_limit=1024, round_widths=0, rows=0):
    return ("dIdIBQI", 60.0, max_intervals, 0.01, bin_limit, round_widths, 0, rows)


# (class, bytes, refusal): states well formed or not, whose values are not.
INCONSISTENT = [
    pytest.param(
        "DDSketch",
        crafted("DDSketch", *ddsketch(count=4)),
        core.DD_SKETCH_RESTORED_BINS_SUM_COUNT,
        id="ddsketch count",
    ),
    pytest.param(
        "DDSketch",
        crafted("DDSketch", *ddsketch(bins=((1, 1), (3, 1), (2, 1)))),
        core.DD_SKETCH_RESTORED_INDEXES_STRICTLY_INCREASING,
        id="ddsketch unsorted bins",
    ),
    pytest.param(
        "DDSketch",
        crafted("DDSketch", *ddsketch(bins=((3, 2), (1, 1)))),
        core.RESTORE_MIN_INDEX_ABOVE_MAX,
        id="ddsketch bins in reverse",
    ),
    pytest.param(
        "DDSketch",
        crafted("DDSketch", *ddsketch(bins=((1, 2), (2, 0)), count=2)),
        core.DD_SKETCH_RESTORED_BIN_COUNTS_POSITIVE,
        id="ddsketch empty bin",
    ),
    pytest.param(
        "DDSketch",
        crafted("DDSketch", *ddsketch(bin_limit=1)),
        core.DD_SKETCH_STORE_SIZE_INVALID,
        id="ddsketch bins past the limit",
    ),
    pytest.param(
        "DDSketch",
        crafted("DDSketch", *ddsketch(bin_limit=0)),
        core.DD_SKETCH_BIN_LIMIT_RANGE,
        id="ddsketch bin limit",
    ),
    pytest.param(
        "DDSketch",
        crafted("DDSketch", *ddsketch(extrema=(5.0, 1.0))),
        core.DD_SKETCH_RESTORED_EXTREMA_ARE_INVALID,
        id="ddsketch extrema",
    ),
    pytest.param(
        "HyperLogLog",
        crafted("HyperLogLog", ("B16B", 4, *([62] * 15), 61)),
        core.HYPER_LOG_LOG_REGISTER_VALUE_OUT_RANGE,
        id="hyperloglog register",
    ),
    pytest.param(
        "HyperLogLog",
        crafted("HyperLogLog", ("B8x", 3)),
        core.HYPER_LOG_LOG_PRECISION_RANGE,
        id="hyperloglog precision",
    ),
    pytest.param(
        "CountMinSketch",
        crafted("CountMinSketch", ("QQq", 1_000_001, 1, 0), [0] * 1_000_001),
        core.COUNT_MIN_SKETCH_DIMENSIONS_TOO_LARGE,
        id="countminsketch dimensions",
    ),
    pytest.param(
        "CountMinSketch",
        crafted("CountMinSketch", ("QQq", 2, 1, 1), [1, 1]),
        core.RESTORE_CMS_ROW_SUMS_DIFFER_TOTAL,
        id="countminsketch row sum",
    ),
    pytest.param(
        "CountMinSketch",
        crafted("CountMinSketch", ("QQq", 2, 1, 1), [-1, 2]),
        core.RESTORE_NEGATIVE_COUNTS_CMS_TABLE,
        id="countminsketch negative counter",
    ),
    pytest.param(
        "TopK",
        crafted("TopK", ("IqI", 0, 0, 0), [], []),
        core.TOP_K_STATE_CAPACITY_INTEGER,
        id="topk capacity",
    ),
    pytest.param(
        "TopK",
        crafted("TopK", ("IqI", 2, -1, 0), [], []),
        core.TOP_K_STATE_TOTAL_INTEGER,
        id="topk total",
    ),
    pytest.param(
        "TopK",
        crafted("TopK", ("IqIBBQQ", 1, 2, 2, 0, 0, 1, 2), [1, 1], [0, 0]),
        core.TOP_K_STATE_MORE_ENTRIES_CAPACITY,
        id="topk entries",
    ),
    pytest.param(
        "TopK",
        crafted("TopK", ("IqIB", 4, 3, 1, 3)),
        core.TOP_K_STATE_ENTRY_KIND,
        id="topk kind",
    ),
    pytest.param(
        "TopK",
        crafted("TopK", ("IqIBH2s", 4, 3, 1, 2, 2, b"\xc3("), [3], [0]),
        refusal("TopK", "utf8"),
        id="topk key not utf-8",
    ),
    pytest.param(
        "TopK",
        crafted("TopK", ("IqIBH2s", 4, 3, 1, 2, 2, b"ab"), [3], [3]),
        core.TOP_K_STATE_ENTRY_ERROR_RANGE,
        id="topk error",
    ),
    pytest.param(
        "TopK",
        crafted("TopK", ("IqIBH", 4, 1, 1, 1, 1025), ("1025x",), [1], [0]),
        core.TOP_K_KEY_TOO_LONG,
        id="topk key too long",
    ),
    pytest.param(
        "Timeline",
        crafted("Timeline", timeline(max_intervals=1)),
        core.TIMELINE_STATE_MAX_INTERVALS_INTEGER,
        id="timeline max intervals",
    ),
    pytest.param(
        "Timeline",
        crafted("Timeline", timeline(round_widths=2)),
        core.TIMELINE_STATE_ROUND_WIDTHS_TRUE_OR_FALSE,
        id="timeline round widths flag",
    ),
    pytest.param(
        "Timeline",
        crafted("Timeline", timeline(bin_limit=0)),
        core.TIMELINE_STATE_BIN_LIMIT_INTEGER,
        id="timeline bin limit",
    ),
    pytest.param(
        "Timeline",
        crafted(
            "Timeline",
            timeline(rows=1),
            ("qQQqQddI", 5, 0, 0, 0, 0, 0.0, 0.0, 0),
            [],
            [],
            ("I", 0),
            [],
            [],
        ),
        core.TIMELINE_STATE_ROW_HOLDS_NO_OBSERVATIONS,
        id="timeline empty row",
    ),
    pytest.param(
        "StreamLog",
        crafted("StreamLog", ("BQ", 2, 0)),
        refusal("StreamLog", "flag"),
        id="streamlog flag",
    ),
    pytest.param(
        "DDSketch",
        crafted("DDSketch", *ddsketch(bins=((2**31, 1),), count=1)),
        refusal("DDSketch", "packed"),
        id="index past 32 bits",
    ),
    pytest.param(
        "CountMinSketch",
        crafted("CountMinSketch", ("QQqI2B", 1, 1, 0, 2, 0x80, 0x80)),
        refusal("CountMinSketch", "packed"),
        id="unfinished varint",
    ),
    pytest.param(
        "CountMinSketch",
        crafted("CountMinSketch", ("QQqI11B", 1, 1, 0, 11, *[0xFF] * 10, 1)),
        refusal("CountMinSketch", "packed"),
        id="varint past 64 bits",
    ),
    pytest.param(
        "CountMinSketch",
        crafted("CountMinSketch", ("QQq", 2, 1, 0), [0, 0, 0]),
        refusal("CountMinSketch", "packed"),
        id="more values than cells",
    ),
    pytest.param(
        "CountMinSketch",
        crafted("CountMinSketch", ("QQq", 2**40, 2**40, 0), [0]),
        refusal("CountMinSketch", "packed"),
        id="cells past 64 bits",
    ),
    pytest.param(
        "HyperLogLog",
        crafted("HyperLogLog", ("B", 200)),
        refusal("HyperLogLog", "truncated"),
        id="registers past 64 bits",
    ),
    pytest.param(
        "DDSketch",
        crafted("DDSketch", *ddsketch(), ("B", 0)),
        refusal("DDSketch", "trailing"),
        id="trailing byte",
    ),
]


@pytest.mark.parametrize("name, data, message", INCONSISTENT)
def test_inconsistent_states_are_refused_with_the_readers_message(engine, name, data, message):
    cls = getattr(engine, name)
    with pytest.raises(ValueError, match=exactly(message)):
        cls.from_bytes(data)
    # Nothing half-made: an object refused its state has none, and takes a good one after.
    bare = cls.__new__(cls)
    with pytest.raises(ValueError, match=exactly(message)):
        bare.__setstate__(data)
    with pytest.raises(TypeError, match="is not initialised"):
        bare.to_dict()
    good = populated(engine, name)
    bare.__setstate__(good.to_bytes())
    assert bare == good


def test_deterministic_stream_logs_stay_with_the_python_engine():
    python = engine_classes("python").StreamLog.from_dict(
        {**engine_classes("python").StreamLog().to_dict(), "deterministic": True}
    )
    data = python.to_bytes()
    assert engine_classes("python").StreamLog.from_bytes(data) == python
    with pytest.raises(ValueError, match=exactly(DETERMINISTIC.partition(": ")[2])):
        engine_classes("native").StreamLog.from_bytes(data)


def test_every_refusal_has_one_text():
    for reason in ("magic", "truncated", "trailing", "flag", "packed", "utf8"):
        assert refusal("TopK", reason).startswith("TopK.from_bytes: ")


# --- Golden files ----------------------------------------------------------------------------

GOLDEN_BYTES = sorted(BYTES_GOLDEN_DIR.glob("format_*/*.bin"))
GOLDEN_PICKLES = sorted(PICKLE_GOLDEN_DIR.glob("*.pickle"))


def golden_state(name):
    """The JSON golden file of an object of that name: its class and its state dictionary."""
    golden_dir = BYTES_GOLDEN_DIR.parent
    path = golden_dir / "sketches" / f"{name}.json"
    if not path.exists():
        path = golden_dir / f"{name}.json"
    with path.open() as file:
        record = json.load(file)
    return record.get("class", "StreamLog"), record.get("written", record["state"])


def test_there_are_golden_bytes_for_every_class_and_format_version():
    versions = {path.parent.name for path in GOLDEN_BYTES}
    assert versions == {"format_1"}
    kinds = {golden_state(path.stem)[0] for path in GOLDEN_BYTES}
    assert kinds == set(CLASSES)
    assert {path.suffixes[0][1:] for path in SUMMARY_BYTES} == versions


@pytest.mark.parametrize(
    "path", GOLDEN_BYTES, ids=[f"{p.parent.name}/{p.stem}" for p in GOLDEN_BYTES]
)
def test_golden_bytes_read_as_their_state_and_write_back_unchanged(engine, path):
    kind, state = golden_state(path.stem)
    cls = getattr(engine, kind)
    rebuilt = cls.from_bytes(path.read_bytes())
    assert rebuilt.to_dict() == state
    assert rebuilt.to_bytes() == path.read_bytes()


@pytest.mark.parametrize("path", GOLDEN_PICKLES, ids=[p.stem for p in GOLDEN_PICKLES])
def test_pickles_of_state_dictionaries_still_load(path):
    kind, state = golden_state(path.stem)
    loaded = pickle.loads(path.read_bytes())
    assert type(loaded).__name__ == kind
    assert loaded.to_dict() == state


# --- Saved log summaries -------------------------------------------------------------------

SUMMARY_FILES = sorted((BYTES_GOLDEN_DIR.parent / "summaries").glob("*.json"))
SUMMARY_BYTES = sorted((BYTES_GOLDEN_DIR.parent / "summaries").glob("*.bin"))


@pytest.mark.parametrize("path", SUMMARY_BYTES, ids=[p.name for p in SUMMARY_BYTES])
def test_golden_binary_summaries_read_as_their_state_and_write_back_unchanged(path):
    with path.with_name(path.name.split(".")[0] + ".json").open() as file:
        state = json.load(file)["state"]
    data = path.read_bytes()
    assert read_state(data).to_dict() == state
    assert LogSummary.from_dict(state).to_bytes() == data


@pytest.mark.parametrize("path", SUMMARY_FILES, ids=[p.stem for p in SUMMARY_FILES])
def test_saved_summaries_travel_as_bytes(path):
    with path.open() as file:
        saved = json.load(file)["state"]
    summary = read_state(json.dumps(saved).encode())  # the JSON form still reads
    assert summary.to_dict() == LogSummary.from_dict(saved).to_dict()
    data = summary.to_bytes()
    assert data.startswith(b"TLL\x01")
    rebuilt = read_state(data)
    assert rebuilt.to_dict() == summary.to_dict()
    assert rebuilt.to_bytes() == data


@pytest.mark.parametrize(
    "data",
    [b"TLD\x01", b"TLL\x01", b"TLL\x01\x02\x00\x00\x00{}", b"TLL\x01\x00\x00\x00\x00"],
    ids=["a sketch's bytes", "header only", "not a summary", "no JSON"],
)
def test_broken_binary_summaries_are_refused(data):
    with pytest.raises(StateError):
        read_state(data)


def test_the_command_saves_and_reads_either_form(tmp_path, capsys):
    lines = [
        json.dumps(
            {
                "time": 1_717_200_000 + n,
                "request": f"GET /p{n % 7} HTTP/1.1",
                "status": 200 + 300 * (n % 9 == 0),
                "request_time": 0.001 * (n % 50 + 1),
            }
        )
        for n in range(400)
    ]
    parts = [tmp_path / "a.jsonl", tmp_path / "b.jsonl"]
    parts[0].write_text("\n".join(lines[:150]) + "\n")
    parts[1].write_text("\n".join(lines[150:]) + "\n")
    states = [tmp_path / "a.state", tmp_path / "b.json"]
    for part, state in zip(parts, states):
        assert run(["summarize", "--quiet", "--json", str(part), "--save", str(state)]) == 0
    assert states[0].read_bytes().startswith(b"TLL")
    assert states[1].read_text().startswith("{")
    assert run(["merge", *map(str, states), "-o", str(tmp_path / "m.state")]) == 0
    capsys.readouterr()
    reports = []
    for given in ([tmp_path / "m.state"], states):
        assert run(["report", "--json", *map(str, given)]) == 0
        report = json.loads(capsys.readouterr().out)
        del report["memory"]
        reports.append(report)
    assert reports[0] == reports[1]
    assert reports[0]["lines"]["parsed"] == 400


@pytest.mark.parametrize(
    "cells",
    [
        [0] * 7 + [64] + [1] * 9,  # a long value after seven short ones, then short ones again
        [63, 64, 8191, 8192, 2**62, 0, 1, 2, 3, 4, 5, 6, 7, 8, 300],
        [2**63 - 1, 0, 0, 0, 0, 0, 0, 0, 0],
        [1] * 16 + [2**35] + [1] * 3,
        [2**62, 2**62],  # a row that overflows
        [5, -1, 3, 4, 0, 0, 0, 0, 1],  # a negative counter among short ones
        [2**62] * 3 + [-(2**63)],
    ],
)
def test_packed_runs_of_mixed_lengths_are_read_alike(cells):
    """Counters of every length, in and out of groups of eight, each in a row of its own."""
    writer = Writer("CountMinSketch")
    writer.pack("QQq", len(cells), 1, min(sum(cells), 2**63 - 1))
    writer.packed(cells)
    data = writer.done()
    results = read_by_both("CountMinSketch", data)
    assert results[0] == results[1]
    if all(cell >= 0 for cell in cells) and sum(cells) < 2**63:
        assert results[0] == data
