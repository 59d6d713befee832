"""Writes the golden states of tests/data/golden, with the answers each must give.

The files record what this library wrote and answered when they were made; the tests read them
and never call this script. Run it again only for a deliberate change of the state format or of
an answer, and review the diff:

    .venv/bin/python tests/data/make_golden.py

Every StreamLog file holds {"config", "state", "answers"}: the constructor's arguments,
`to_dict()`, and what `golden_answers` of tests/states/test_golden_states.py reads from the log.
Every file under golden/sketches holds {"class", "config", "state", "answers"}: the class, its
constructor's keyword arguments, the state, and what `sketch_answers` reads from it. Every file
under golden/summaries holds {"state", "answers"}: a saved log summary and what
`summary_answers` reads from it. A state of an older format version also holds "written", the
state of today's version that reading it gives back. Every file under golden/bytes/format_N
holds the binary state of format version N of the object of the JSON file of the same name
(golden/summaries/NAME.format_N.bin that of a saved summary of today's version),
and every file under golden/pickles a pickle in the form objects took before they pickled as
bytes: the class and its state dictionary.

Each format version has its writer here, so an older version can be written again on purpose:
today's version is what `to_dict()` writes, and each older one is a function that turns
today's state of an object that version could hold into that version's.
"""

import contextlib
import copyreg
import datetime as dt
import json
import math
import pathlib
import pickle
import random
import sys
import tempfile

import _tallyloom_cpp
import tallyloom._native
from _tallyloom_cpp import StreamLog
from tallyloom.logs import LogSummary, Options
from tallyloom.logs.summary import PANELS

# The golden-state readers live with the state tests, which import the shared test support.
sys.path.insert(0, str(pathlib.Path(__file__).parents[1]))
sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "states"))
from test_binary_states import BYTES_GOLDEN_DIR, PICKLE_GOLDEN_DIR
from test_golden_states import (
    GOLDEN_DIR,
    SKETCH_GOLDEN_DIR,
    SUMMARY_GOLDEN_DIR,
    golden_answers,
    sketch_answers,
    summary_answers,
)


def _lognormal_ms(rng, n):
    return [rng.lognormvariate(3.0, 1.2) for _ in range(n)]


def _populate_default(log):
    rng = random.Random(1)
    log.add_batch(_lognormal_ms(rng, 5_000))
    for value in (0.0, 0.25, 1.0, 1e-3, 12_345.678):
        log.add_latency(value)
    for name, count in (("login", 40), ("logout", 35), ("checkout", 7), ("caf\u00e9", 2), ("", 1)):
        log.add_event(name, count)
    log.add_event(b"login", 3)  # the same event as the str
    for key in (1, 7, 2**64 - 1):
        log.add_event(key, 5)
    for user in range(3_000):
        log.add_unique(f"user-{user}")
    for user in range(2_000):
        log.add_unique(user)


def _populate_small(log):
    # Coarse accuracy and tiny sketches: colliding event counters, saturated registers.
    rng = random.Random(2)
    log.add_batch([rng.paretovariate(1.3) * 2.0 for _ in range(2_000)])
    for index in range(60):
        log.add_event(f"event-{index}", index + 1)
    log.add_event("login", 1_000)
    for user in range(500):
        log.add_unique(user)


def _populate_negatives_and_zeros(log):
    rng = random.Random(3)
    log.add_latency(-0.0)
    log.add_batch([rng.uniform(-500.0, 500.0) for _ in range(1_500)])
    log.add_batch([0.0] * 40 + [-0.0] * 40)
    log.add_batch([-1e-250, -3e200, 7e-300, 2.5, -2.5])
    log.add_event("logout", 9)
    log.add_unique("only one")


def _populate_signed_zeros(log):
    # The first latency is -0.0 and none is below it: min and max both stay -0.0.
    log.add_batch([-0.0, 0.0, -0.0, 0.0])


def _populate_extreme(log):
    # The finest accuracy: keys in the hundreds of millions, one counter for every event.
    log.add_batch([1e-300, 1e300, math.pi, -math.e, 0.0])
    log.add_event("login", 4)
    log.add_event(7, 3)
    for user in range(100):
        log.add_unique(user)


def _populate_heavy_counts(log):
    # Counts near the limits: doubling through self-merges reaches them in a few steps.
    log.add_batch([0.5, 1.0, 2.0, 250.0, -3.0, 0.0])
    log.add_event("login", 1)
    for _ in range(58):
        log.merge(log)
    log.add_event("logout", 2**62)
    log.add_event("checkout", 2**62 - 2**59 - 7)
    log.add_event(7, 12_345)
    for user in range(20_000):
        log.add_unique(user)


def _populate_many_bins(log):
    # Every bin of both signs occupied: 1,024 distinct keys each.
    gamma = 1.02 / 0.98
    for key in range(-400, 624):
        magnitude = gamma ** (key - 0.5)
        log.add_batch([magnitude] * (1 + key % 5) + [-magnitude])
    log.add_batch([0.0] * 3)
    log.add_event("login", 17)


# name: (constructor arguments, populate or None for an empty log)
CASES = {
    "default_empty": ((), None),
    "default_populated": ((), _populate_default),
    "small_empty": ((0.05, 4, 16, 3), None),
    "small_populated": ((0.05, 4, 16, 3), _populate_small),
    "extreme_empty": ((1e-6, 4, 1, 1), None),
    "extreme_populated": ((1e-6, 4, 1, 1), _populate_extreme),
    "negatives_and_zeros": ((0.02, 6, 64, 2), _populate_negatives_and_zeros),
    "signed_zeros": ((0.01, 4, 8, 1), _populate_signed_zeros),
    "heavy_counts": ((0.01, 12, 256, 4), _populate_heavy_counts),
    "many_bins": ((0.02, 8, 32, 2), _populate_many_bins),
}


def _fill_ddsketch(sketch):
    rng = random.Random(11)
    sketch.add_batch([rng.lognormvariate(3.0, 1.2) * rng.choice([1, 1, -1]) for _ in range(4_000)])
    sketch.add_batch([0.0, -0.0, 0.25, 12_345.678])


def _fill_ddsketch_limited(sketch):
    rng = random.Random(12)
    sketch.add_batch([min(rng.paretovariate(1.3), 1e6) for _ in range(3_000)])


def _fill_ddsketch_extreme(sketch):
    sketch.add_batch([1e-300, 1e300, math.pi, -math.e, 0.0])


def _fill_hyperloglog(count):
    def fill(sketch):
        for item in range(count // 2):
            sketch.add_string(f"user-{item}")
        for item in range(count - count // 2):
            sketch.add_int(item)

    return fill


def _fill_count_min_sketch(sketch):
    for index in range(60):
        sketch.add_string(f"event-{index}", index + 1)
    for name, count in (("login", 40), ("logout", 35), ("checkout", 7), ("caf\u00e9", 2), ("", 1)):
        sketch.add_string(name, count)
    for key in (1, 7, 2**64 - 1):
        sketch.add_int(key, 5)
    sketch.add_string("login", 2**62)  # counters near their limits


def _fill_top_k(sketch):
    # Three kinds of key, weights, and more keys than counters: evictions leave errors.
    rng = random.Random(13)
    paths = [f"GET /api/items/{index}" for index in range(40)] + ["caf\u00e9", "", "x" * 300]
    sketch.add_batch([rng.choice(paths[: 1 + rng.randrange(len(paths))]) for _ in range(2_000)])
    sketch.add_batch([b"login", b"\x00\xff", b""], [70, 5, 3])
    sketch.add_batch([0, 7, 2**64 - 1, 7], [9, 60, 4, 1])
    sketch.add("login", 55)


def _fill_top_k_exact(sketch):
    # Fewer keys than counters: every count exact.
    for key, count in (("login", 40), (b"login", 3), (97, 12), ("caf\u00e9", 2), (b"", 1)):
        sketch.add(key, count)


def _fill_top_k_merged(sketch):
    other = type(sketch)(sketch.capacity())
    other.add_batch([f"GET /{index % 11}" for index in range(300)])
    other.add(2**64 - 1, 2**40)
    sketch.add_batch([f"GET /{index % 7}" for index in range(500)] + [b"\x01"] * 30)
    sketch.merge(other)


def _fill_timeline(sketch):
    # Out of order, negative times, requests without a latency, errors, and coarsening.
    rng = random.Random(14)
    times = [rng.uniform(-20.0, 40.0) for _ in range(3_000)]
    latencies = [rng.lognormvariate(-2.0, 1.0) if rng.random() < 0.9 else math.nan for _ in times]
    sketch.add_batch(times, latencies, [rng.random() < 0.05 for _ in times])
    sketch.add(math.inf, 1.0)  # skipped
    sketch.add(55.5, math.inf, True)


def _fill_timeline_timed(sketch):
    # Every request with a latency, so version 1 could hold it.
    rng = random.Random(15)
    times = sorted(rng.uniform(0.0, 30.0) for _ in range(1_000))
    sketch.add_batch(times, [rng.paretovariate(1.5) * 0.01 for _ in times])
    sketch.add(-3.0, 0.5, True)


def _fill_timeline_round(sketch):
    # Six hours of minutes into at most twelve intervals: they widen to 30 minutes.
    rng = random.Random(16)
    start = 1_717_200_000.0
    times = [start + rng.uniform(0.0, 6 * 3_600.0) for _ in range(2_000)]
    sketch.add_batch(times, [rng.expovariate(8.0) for _ in times], [t % 97 < 2 for t in times])
    sketch.add(start, math.nan)


def _current_state(sketch):
    """Today's format of every class: what to_dict() writes."""
    return sketch.to_dict()


def _timeline_state_v1(timeline):
    """A Timeline state of version 1: no round widths, no request counts of the rows."""
    state = timeline.to_dict()
    rows = state["rows"]
    if state["round_widths"] or any(row["requests"] != row["latency"]["count"] for row in rows):
        raise ValueError("version 1 had no round widths, and every request had a latency")
    del state["round_widths"]
    for row in rows:
        del row["requests"]
    state["version"] = 1
    return state


# name: (class, constructor keywords, fill or None for an empty sketch, state writer); the
# name's first word is the class in lower case.
SKETCH_CASES = {
    "ddsketch_default_empty": ("DDSketch", {}, None),
    "ddsketch_populated": ("DDSketch", {}, _fill_ddsketch),
    "ddsketch_limited": (
        "DDSketch",
        {"relative_accuracy": 0.05, "bin_limit": 64},
        _fill_ddsketch_limited,
    ),
    "ddsketch_extreme": ("DDSketch", {"relative_accuracy": 1e-6}, _fill_ddsketch_extreme),
    "hyperloglog_default_empty": ("HyperLogLog", {}, None),
    "hyperloglog_small": ("HyperLogLog", {"precision": 4}, _fill_hyperloglog(500)),
    # Where estimate() has just switched from linear counting.
    "hyperloglog_switch": ("HyperLogLog", {"precision": 10}, _fill_hyperloglog(2_600)),
    "hyperloglog_large": ("HyperLogLog", {"precision": 12}, _fill_hyperloglog(300_000)),
    "countminsketch_default_empty": ("CountMinSketch", {}, None),
    "countminsketch_populated": (
        "CountMinSketch",
        {"width": 16, "depth": 3},
        _fill_count_min_sketch,
    ),
    "countminsketch_one_column": (
        "CountMinSketch",
        {"width": 1, "depth": 65},
        _fill_count_min_sketch,
    ),
    "topk_default_empty": ("TopK", {}, None),
    "topk_populated": ("TopK", {"capacity": 16}, _fill_top_k),
    "topk_exact": ("TopK", {"capacity": 64}, _fill_top_k_exact),
    "topk_merged": ("TopK", {"capacity": 8}, _fill_top_k_merged),
    "topk_one_counter": ("TopK", {"capacity": 1}, _fill_top_k),
    "timeline_default_empty": ("Timeline", {}, None),
    "timeline_populated": (
        "Timeline",
        {"interval": 1.0, "max_intervals": 16, "relative_accuracy": 0.02},
        _fill_timeline,
    ),
    "timeline_round_widths": (
        "Timeline",
        {"interval": 60.0, "max_intervals": 12, "round_widths": True},
        _fill_timeline_round,
    ),
    "timeline_version_1": (
        "Timeline",
        {"interval": 0.5, "max_intervals": 32, "relative_accuracy": 0.05},
        _fill_timeline_timed,
        _timeline_state_v1,
    ),
}

_LOG_START = dt.datetime(2024, 6, 1, tzinfo=dt.UTC)


_AGENTS = ("Mozilla/5.0 (X11; Linux x86_64)", "curl/8.5.0", "Googlebot/2.1", "-")


def _json_log(seed, requests, endpoints, untimed, panels=False):
    """Lines of a JSON access log, with a bad and a blank line among them.

    With `panels`, the lines also have a user agent, referrer, size and host, made from the
    line's number so the random draws stay those of the logs without.
    """
    rng = random.Random(seed)
    lines = []
    for number in range(requests):
        moment = _LOG_START + dt.timedelta(seconds=int(rng.uniform(0.0, 1_800.0)))
        fields = {
            "time_iso8601": moment.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "remote_addr": f"10.0.{rng.randrange(4)}.{rng.randrange(250)}",
            "request": f"GET /api/{rng.choice(endpoints)} HTTP/1.1",
            "status": rng.choice((200, 200, 200, 201, 304, 404, 500, 503)),
        }
        if not (untimed and number % 17 == 0):
            fields["request_time"] = round(rng.lognormvariate(-3.0, 1.0), 3)
        if panels:
            fields["http_user_agent"] = _AGENTS[number % len(_AGENTS)]
            fields["http_referer"] = f"https://site{number % 3}.example/page" if number % 5 else "-"
            fields["body_bytes_sent"] = 100 + number % 900
            fields["host"] = f"shop{number % 2}.example"
        lines.append(json.dumps(fields))
    lines[len(lines) // 2 : len(lines) // 2] = ["{not json", ""]
    return "\n".join(lines) + "\n"


def _summary_of(log_text, options):
    with tempfile.TemporaryDirectory() as folder, contextlib.chdir(folder):
        pathlib.Path("access.jsonl").write_text(log_text)
        summary = LogSummary(options)
        summary.read("access.jsonl")
    return summary


def _summary_state_v2(summary):
    """A saved summary of version 2: no panels, status codes, bytes, filters nor filtered lines.

    Only a summary that version could hold is taken: one read with no filter.
    """
    state = summary.to_dict()
    if state["lines"]["filtered"] or state["filters"]:
        raise ValueError("version 2 had no filters")
    del state["lines"]["filtered"]
    for name in (
        "endpoint_bytes",
        "panels",
        "status_codes",
        "agent_classes",
        "bytes",
        "interval_bytes",
        "filters",
        "panels_counted",
    ):
        del state[name]
    state["version"] = 2
    return state


def _summary_state_v1(summary):
    """A saved summary of version 1.

    Its timeline had the version 1 state and its endpoint sketches were StreamLog states; it
    kept no SLO, latency range, out-of-range count, field names or failures. Only a summary
    that version could hold is taken: a timeline that never widened, every request timed, no
    more endpoints than the report lists.
    """
    state = _summary_state_v2(summary)
    timeline = state["timeline"]
    if timeline["coarsenings"] or summary.options.slo is not None:
        raise ValueError("version 1 had neither widened round intervals nor an SLO")
    if summary.log.latency_count() != summary.counts.parsed or state["lines"]["out_of_range"]:
        raise ValueError("version 1 had every request timed and none out of range")
    if len(summary.endpoints) > summary.options.top:
        raise ValueError("version 1 kept sketches for the endpoints the report lists")
    timeline["round_widths"] = False  # equal rows while the intervals never widened
    state["timeline"] = _timeline_state_v1(tallyloom._native.Timeline.from_dict(timeline))
    endpoint = StreamLog(
        summary.options.relative_accuracy, hll_precision=4, cms_width=1, cms_depth=1
    ).to_dict()
    for key, sketch in state["endpoints"].items():
        latency = {name: value for name, value in sketch.items() if name != "version"}
        state["endpoints"][key] = {**endpoint, "latency": latency}
    del state["options"]["slo"]
    del state["lines"]["out_of_range"]
    for name in ("latency_range", "slo_over", "field_names", "roles_seen", "failures"):
        del state[name]
    state["version"] = 1
    return state


# name: (the log, options, state writer)
SUMMARY_CASES = {
    "summary_version_3": (
        _json_log(23, 600, [f"items/{index}" for index in range(14)], untimed=True, panels=True),
        Options(slo=0.1, top=5, top_capacity=8, max_intervals=6, hll_precision=8, panels=PANELS),
        _current_state,
    ),
    "summary_version_2": (
        _json_log(21, 600, [f"items/{index}" for index in range(14)], untimed=True),
        Options(slo=0.1, top=5, top_capacity=8, max_intervals=6, hll_precision=8),
        _summary_state_v2,
    ),
    "summary_version_1": (
        _json_log(22, 300, ["items", "orders", "login"], untimed=False),
        Options(hll_precision=8),
        _summary_state_v1,
    ),
}


def _bytes_format_1(thing):
    """Format version 1 of the binary state: today's, what to_bytes() writes."""
    return thing.to_bytes()


# format version: the writer of that version's bytes.
BYTES_WRITERS = {1: _bytes_format_1}
# The objects pickled in the form of states that travelled as dictionaries.
DICT_PICKLE_CASES = (
    "default_populated",
    "ddsketch_populated",
    "hyperloglog_switch",
    "countminsketch_populated",
    "topk_populated",
    "timeline_populated",
)


class _PickledAsDictionary:
    """Pickles as `thing` did before pickles carried bytes: made by __new__, given its dict."""

    def __init__(self, thing):
        self.thing = thing

    @property
    def __class__(self):
        # What the pickler checks the reduction's class against.
        return type(self.thing)

    def __reduce__(self):
        return copyreg.__newobj__, (type(self.thing),), self.thing.to_dict()


def _write(path, record):
    with path.open("w") as file:
        json.dump(record, file, separators=(",", ":"))
        file.write("\n")


def main():
    made = {}
    GOLDEN_DIR.mkdir(exist_ok=True)
    for name, (config, populate) in CASES.items():
        log = made[name] = StreamLog(*config)
        if populate is not None:
            populate(log)
        record = {"config": list(config), "state": log.to_dict(), "answers": golden_answers(log)}
        _write(GOLDEN_DIR / f"{name}.json", record)
    SKETCH_GOLDEN_DIR.mkdir(exist_ok=True)
    for name, (kind, config, fill, *writer) in SKETCH_CASES.items():
        module = _tallyloom_cpp if hasattr(_tallyloom_cpp, kind) else tallyloom._native
        sketch = made[name] = getattr(module, kind)(**config)
        if fill is not None:
            fill(sketch)
        record = {"class": kind, "config": config}
        record.update(_saved(sketch, writer[0] if writer else _current_state))
        record["answers"] = sketch_answers(sketch)
        _write(SKETCH_GOLDEN_DIR / f"{name}.json", record)
    for version, write_bytes in BYTES_WRITERS.items():
        folder = BYTES_GOLDEN_DIR / f"format_{version}"
        folder.mkdir(parents=True, exist_ok=True)
        for name, thing in made.items():
            (folder / f"{name}.bin").write_bytes(write_bytes(thing))
    PICKLE_GOLDEN_DIR.mkdir(exist_ok=True)
    for name in DICT_PICKLE_CASES:
        data = pickle.dumps(_PickledAsDictionary(made[name]), protocol=2)
        (PICKLE_GOLDEN_DIR / f"{name}.pickle").write_bytes(data)
    SUMMARY_GOLDEN_DIR.mkdir(exist_ok=True)
    for name, (log_text, options, writer) in SUMMARY_CASES.items():
        record = _saved(_summary_of(log_text, options), writer)
        # What a reader answers from the state as saved, which an older one holds less of.
        record["answers"] = summary_answers(LogSummary.from_dict(record["state"]))
        _write(SUMMARY_GOLDEN_DIR / f"{name}.json", record)
        if writer is _current_state:
            # The binary form a summary is saved in by default, of the same state.
            for version, write_bytes in BYTES_WRITERS.items():
                data = write_bytes(LogSummary.from_dict(record["state"]))
                (SUMMARY_GOLDEN_DIR / f"{name}.format_{version}.bin").write_bytes(data)


def _saved(thing, writer):
    """The state `writer` gives, and for an older version the state reading it writes back."""
    state = writer(thing)
    if writer is _current_state:
        return {"state": state}
    written = type(thing).from_dict(json.loads(json.dumps(state))).to_dict()
    return {"state": state, "written": written}


if __name__ == "__main__":
    main()
