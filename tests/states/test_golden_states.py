"""Stored states stay readable.

Every golden state under data/golden (StreamLog states) and data/golden/sketches (states of the
single sketches, TopK and Timeline), written by an earlier version of this library, must be read
by both engines, answer exactly what it answered then and be written back unchanged, or for an
older format version as the state it was upgraded to then. The saved log summaries of
data/golden/summaries are read the same way by the compiled engine that makes them. A failure
here means the format or an answer changed; if that was deliberate, regenerate the files with
data/make_golden.py and review their diff.
"""

import json
import math
import pathlib
import pickle

import pytest

from tallyloom.logs import LogSummary, report_data

GOLDEN_DIR = pathlib.Path(__file__).parents[1] / "data" / "golden"
GOLDEN_FILES = sorted(GOLDEN_DIR.glob("*.json"))
EMPTY_FILES = [path for path in GOLDEN_FILES if path.stem.endswith("_empty")]
SKETCH_GOLDEN_DIR = GOLDEN_DIR / "sketches"
SKETCH_GOLDEN_FILES = sorted(SKETCH_GOLDEN_DIR.glob("*.json"))
SUMMARY_GOLDEN_DIR = GOLDEN_DIR / "summaries"
SUMMARY_GOLDEN_FILES = sorted(SUMMARY_GOLDEN_DIR.glob("*.json"))

QUANTILES = (-1.0, 0.0, 1e-9, 0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99, 0.999, 1.0, 2.0)
THRESHOLDS = (-math.inf, -1e9, -2.5, -0.0, 0.0, 1e-300, 0.5, 1.0, 2.5, 1e3, 1e9, math.inf)
EVENT_NAMES = ("login", "logout", "checkout", "", "caf\u00e9", "never seen")
EVENT_KEYS = (0, 1, 7, 2**64 - 1)
TOP_K_KEYS = (*EVENT_NAMES, *EVENT_KEYS, 97, b"login", b"\x00\xff", b"", "x" * 300)
# (start, end) of the time ranges a timeline's quantiles are read over; None is no bound.
TIME_RANGES = ((None, None), (None, 0.0), (-5.0, 12.5), (10.0, None), (1_717_200_000.0, 1e10))


def golden_answers(log):
    """What a caller reads from a log, as stored in the golden files."""
    return {
        "percentile": [log.percentile(q) for q in QUANTILES],
        "p50_p95_p99_p999": [log.p50(), log.p95(), log.p99(), log.p999()],
        "count_greater_than": [log.count_greater_than(t) for t in THRESHOLDS],
        "event_count_names": [log.event_count(name) for name in EVENT_NAMES],
        "event_count_keys": [log.event_count(key) for key in EVENT_KEYS],
        "unique_count": log.unique_count(),
        "total_events": log.total_events(),
        "latency_count": log.latency_count(),
        "memory_bytes": log.memory_bytes(),
        "memory_kb": log.memory_kb(),
        "memory_breakdown": log.memory_breakdown(),
        "stats": list(log.stats()),
        "repr": repr(log),
    }


def sketch_answers(sketch):
    """What a caller reads from a single sketch, as stored in the golden files."""
    kind = type(sketch).__name__
    if kind == "DDSketch":
        return {
            "quantile": [sketch.quantile(q) for q in QUANTILES],
            "quantile_bounds": [sketch.quantile_bounds(q) for q in QUANTILES],
            "count_min_max": [sketch.count(), sketch.min(), sketch.max()],
            "memory_bytes": sketch.memory_bytes(),
            "repr": repr(sketch),
        }
    if kind == "HyperLogLog":
        return {
            "estimate": [sketch.estimate(), sketch.estimate_unbiased()],
            "estimate_bounds": [sketch.estimate_bounds(c) for c in (0.5, 0.95, 0.999)],
            "precision_memory": [sketch.precision(), sketch.memory_bytes()],
            "repr": repr(sketch),
        }
    if kind == "TopK":
        return {
            # repr tells the kinds of key apart: "a", b"a" and 97 are three keys.
            "top": [[repr(key), count, error] for key, count, error in sketch.top()],
            "top_3": [[repr(key), count, error] for key, count, error in sketch.top(3)],
            "estimate": [sketch.estimate(key) for key in TOP_K_KEYS],
            "sizes": [sketch.total(), sketch.capacity(), sketch.size(), sketch.memory_bytes()],
            "repr": repr(sketch),
        }
    if kind == "Timeline":
        return {
            "rows": sketch.rows(),
            "quantile": [sketch.quantile(q) for q in QUANTILES],
            "quantile_over": [sketch.quantile(0.9, *bounds) for bounds in TIME_RANGES],
            "sizes": [sketch.current_interval(), sketch.count(), sketch.memory_bytes()],
            "repr": repr(sketch),
        }
    return {
        "estimate_string": [sketch.estimate_string(name) for name in EVENT_NAMES],
        "estimate_int": [sketch.estimate_int(key) for key in EVENT_KEYS],
        "count_bounds": [sketch.count_bounds(item, 0.9) for item in (*EVENT_NAMES, *EVENT_KEYS)],
        "error_bound": [sketch.error_bound(c) for c in (0.5, 0.95, 0.999)],
        "sizes": [sketch.total_count(), sketch.width(), sketch.depth(), sketch.memory_bytes()],
        "repr": repr(sketch),
    }


def summary_answers(summary):
    """The figures of a saved log summary's report, as stored in the golden files.

    The memory the process holds is no answer of the state.
    """
    reports = {
        "report": report_data(summary),
        "report_narrowed": report_data(summary, slo=0.05, top=2, timeline_rows=3),
    }
    for report in reports.values():
        del report["memory"]
    return reports


def as_json(value):
    # Compared as JSON text: exact for every float, and -0.0 differs from 0.0.
    return json.dumps(value)


def load(path):
    with path.open() as file:
        return json.load(file)


def by_name(paths):
    return pytest.mark.parametrize("path", paths, ids=[path.stem for path in paths])


def test_the_golden_files_are_there():
    assert {path.stem.partition("_")[0] for path in SKETCH_GOLDEN_FILES} == {
        "ddsketch",
        "hyperloglog",
        "countminsketch",
        "topk",
        "timeline",
    }
    assert {path.stem for path in SKETCH_GOLDEN_FILES} >= {
        "timeline_version_1",
        "timeline_round_widths",
        "timeline_populated",
    }
    assert {path.stem for path in SUMMARY_GOLDEN_FILES} == {
        "summary_version_1",
        "summary_version_2",
        "summary_version_3",
    }
    assert {path.stem for path in GOLDEN_FILES} >= {
        "default_empty",
        "small_empty",
        "default_populated",
        "small_populated",
        "negatives_and_zeros",
        "heavy_counts",
        "many_bins",
    }


@by_name(GOLDEN_FILES)
def test_golden_state_reads_answers_and_writes_back_unchanged(engine, path):
    golden = load(path)
    log = engine.StreamLog.from_dict(load(path)["state"])
    assert as_json(golden_answers(log)) == as_json(golden["answers"])
    assert as_json(log.to_dict()) == as_json(golden["state"])
    copied = pickle.loads(pickle.dumps(log))
    assert as_json(copied.to_dict()) == as_json(golden["state"])


@by_name(EMPTY_FILES)
def test_new_log_writes_the_golden_empty_state(engine, path):
    golden = load(path)
    log = engine.StreamLog(*golden["config"])
    assert as_json(log.to_dict()) == as_json(golden["state"])
    assert as_json(golden_answers(log)) == as_json(golden["answers"])


@by_name(SKETCH_GOLDEN_FILES)
def test_golden_sketch_state_reads_answers_and_writes_back_unchanged(engine, path):
    golden = load(path)
    cls = getattr(engine, golden["class"])
    sketch = cls.from_dict(load(path)["state"])
    assert as_json(sketch_answers(sketch)) == as_json(golden["answers"])
    assert as_json(sketch.to_dict()) == as_json(golden.get("written", golden["state"]))
    assert pickle.loads(pickle.dumps(sketch)) == sketch
    if path.stem.endswith("_empty"):
        assert as_json(cls(**golden["config"]).to_dict()) == as_json(golden["state"])


@by_name(SUMMARY_GOLDEN_FILES)
def test_golden_summary_reads_answers_and_writes_back_unchanged(path):
    golden = load(path)
    summary = LogSummary.from_dict(load(path)["state"])
    assert as_json(summary_answers(summary)) == as_json(golden["answers"])
    written = summary.to_dict()
    assert as_json(written) == as_json(golden.get("written", golden["state"]))
    assert as_json(LogSummary.from_dict(written).to_dict()) == as_json(written)
