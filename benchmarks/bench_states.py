"""Saved states: binary round trips, pickles, state dictionaries and many summaries merged.

For each class (the compiled engine): to_bytes + from_bytes, and a pickle round trip (which
carries the bytes), beside a pickle that carries the state dictionary, as every pickle did
before, and beside the peers where installed (ddsketch's DDSketch and DataSketches' KLL and
Count-Min pickled or serialised with the same data); without a peer, a plain pickle round trip
of the state dictionary is the floor. Then the bytes beside that pickle's size, to_dict beside
from_dict, and the merge of 1,000 saved log summaries, read from files as `tallyloom merge`
reads them, in the binary form and in JSON.

Run: .venv/bin/python benchmarks/bench_states.py [--quick]
"""

import json
import pickle
import tempfile
from pathlib import Path

import numpy as np

from _timing import QUICK, best_of, optional_import, print_table, size
from tallyloom import CountMinSketch, DDSketch, HyperLogLog, StreamLog, Timeline, TopK
from tallyloom.logs import LogSummary, Options
from tallyloom.logs.summary import read_state


def _cases():
    rng = np.random.default_rng(3)
    latencies = rng.lognormal(-3.0, 1.0, size(1_000_000, 20_000))
    ddsketch = DDSketch()
    ddsketch.add_batch(latencies)
    hyperloglog = HyperLogLog(10)
    hyperloglog.add_batch(np.arange(size(100_000, 5_000), dtype=np.uint64))
    keys = rng.zipf(1.3, size(100_000, 5_000)).astype(np.uint64)
    count_min = CountMinSketch(2048, 5)
    count_min.add_batch(keys)
    log = StreamLog()
    log.add_batch(latencies[: size(100_000, 5_000)])
    log.add_events(keys)
    log.add_uniques(keys)
    top_k = TopK(1024)
    top_k.add_batch(keys)
    timeline = Timeline(60.0, 1440)
    times = np.sort(rng.uniform(0.0, 86_400.0, size(200_000, 20_000)))
    timeline.add_batch(times, rng.lognormal(-3.0, 1.0, len(times)))
    return {
        f"DDSketch of {len(latencies):,} values": (ddsketch, 10.0, latencies),
        "HyperLogLog(10)": (hyperloglog, 10.0, None),
        "CountMinSketch 2048x5": (count_min, 30.0, keys),
        "StreamLog() populated": (log, 60.0, None),
        "TopK(1024)": (top_k, None, None),
        f"Timeline of {len(timeline.rows())} intervals": (timeline, 5_000.0, None),
    }


def _round_trip_us(action, repeat):
    def run():
        for _ in range(repeat):
            action()

    return best_of(size(9, 2), run) * 1e6 / repeat


def _peer_rows(name, data):
    """Round trips of the peers holding the same data, where installed."""
    rows = []
    if name.startswith("DDSketch"):
        ddsketch = optional_import("ddsketch")
        if ddsketch is not None:
            peer = ddsketch.DDSketch(relative_accuracy=0.01)
            for value in data[: size(100_000, 2_000)]:
                peer.add(float(value))
            rows.append(("ddsketch (PyPI) pickle", lambda: pickle.loads(pickle.dumps(peer))))
    datasketches = optional_import("datasketches")
    if datasketches is not None and name.startswith("DDSketch"):
        kll = datasketches.kll_doubles_sketch(200)
        kll.update(data)
        rows.append(
            (
                "DataSketches KLL serialize",
                lambda: datasketches.kll_doubles_sketch.deserialize(kll.serialize()),
            )
        )
    if datasketches is not None and name.startswith("CountMinSketch"):
        cms = datasketches.count_min_sketch(5, 2048)
        for key in data:
            cms.update(int(key))
        rows.append(
            (
                "DataSketches count_min serialize",
                lambda: datasketches.count_min_sketch.deserialize(cms.serialize()),
            )
        )
    return rows


def _states_tables():
    trips, sizes, dictionaries = [], [], []
    for name, (thing, goal, data) in _cases().items():
        cls = type(thing)
        repeat = size(200, 5) if "Timeline" not in name else size(10, 2)
        as_bytes = _round_trip_us(lambda: cls.from_bytes(thing.to_bytes()), repeat)
        pickled = _round_trip_us(lambda: pickle.loads(pickle.dumps(thing)), repeat)
        # What a pickle did before it carried bytes: pickle the state dictionary, read it back.
        before = _round_trip_us(
            lambda: cls.from_dict(pickle.loads(pickle.dumps(thing.to_dict()))),
            max(1, repeat // 10),
        )
        state = thing.to_dict()
        floor = _round_trip_us(lambda: pickle.loads(pickle.dumps(state)), max(1, repeat // 10))
        peers = [(peer, _round_trip_us(trip, repeat)) for peer, trip in _peer_rows(name, data)]
        target = f"<= {goal:g} us" if goal is not None else ""
        rows = [
            (
                f"{name}: to_bytes + from_bytes",
                as_bytes,
                "pickle of the dict state (before)",
                before,
                target,
            ),
            (
                f"{name}: pickle round trip",
                pickled,
                "pickle of the dict state (before)",
                before,
                target,
            ),
        ]
        rows += [
            (f"{name}: pickle round trip", pickled, peer, value, "peer") for peer, value in peers
        ]
        if not peers:
            rows.append(
                (
                    f"{name}: pickle round trip",
                    pickled,
                    "pickle of a plain dict (floor)",
                    floor,
                    "floor",
                )
            )
        trips += rows
        sizes.append(
            (
                f"{name}: to_bytes()",
                len(thing.to_bytes()) / 1e3,
                "pickle of the dict state (before)",
                len(pickle.dumps(state)) / 1e3,
                "<= 1",
            )
        )
        to_dict = _round_trip_us(thing.to_dict, max(1, repeat // 10))
        from_dict = _round_trip_us(lambda: cls.from_dict(state), max(1, repeat // 10))
        dictionaries.append((f"{name}: from_dict", from_dict, "to_dict", to_dict, "<= 3"))
    print_table("Round trips (compiled engine)", "us", trips)
    print_table("State sizes", "kB", sizes)
    print_table("State dictionaries", "us", dictionaries)


def _partial_summaries(folder, parts):
    """Saved summaries of parts of one log, each of a few hundred requests of its own."""
    rng = np.random.default_rng(9)
    paths = []
    for part in range(parts):
        lines = []
        for number in range(200):
            moment = 1_717_200_000 + part * 60 + number % 60
            path = f"/api/items/{rng.zipf(1.5) % 500}"
            latency = rng.lognormal(-3.0, 1.0)
            status = 500 if number % 50 == 0 else 200
            lines.append(
                json.dumps(
                    {
                        "time": moment,
                        "remote_addr": f"10.0.{part % 256}.{number % 256}",
                        "request": f"GET {path} HTTP/1.1",
                        "status": status,
                        "request_time": round(latency, 4),
                    }
                )
            )
        log = Path(folder) / f"part-{part}.jsonl"
        log.write_text("\n".join(lines) + "\n")
        summary = LogSummary(Options())
        summary.read(str(log))
        paths.append(summary)
    return paths


def _merge_table():
    parts = size(1_000, 20)
    with tempfile.TemporaryDirectory() as folder:
        summaries = _partial_summaries(folder, parts)
        binary = []
        textual = []
        for index, summary in enumerate(summaries):
            path = Path(folder) / f"part-{index}.state"
            path.write_bytes(summary.to_bytes())
            binary.append(path)
            path = Path(folder) / f"part-{index}.json"
            path.write_text(json.dumps(summary.to_dict()))
            textual.append(path)

        def merged(paths):
            def run():
                whole = None
                for path in paths:
                    summary = read_state(path.read_bytes())
                    if whole is None:
                        whole = summary
                    else:
                        whole.merge(summary)

            return run

        runs = size(3, 1)
        binary_s = best_of(runs, merged(binary))
        json_s = best_of(runs, merged(textual))
        read_only = best_of(runs, lambda: [path.read_bytes() for path in binary])
    print_table(
        f"Merging {parts:,} saved log summaries, states read from files",
        "s",
        [
            (
                "binary states: read, rebuild and merge",
                binary_s,
                "JSON states (before)",
                json_s,
                "<= 1 s",
            ),
            (
                "binary states: read, rebuild and merge",
                binary_s,
                "reading the files (floor)",
                read_only,
                "",
            ),
        ],
    )


def main():
    _states_tables()
    _merge_table()
    if QUICK:
        print("(quick mode: little data, the figures mean little)")


if __name__ == "__main__":
    main()
