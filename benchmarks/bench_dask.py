"""What tallyloom.dask does with one partition: a pandas frame of requests into a StreamLog.

One partition of latencies, endpoint names and nullable integer user ids goes through the
function each Dask task runs, beside the floor (the same columns as NumPy arrays straight into
the batch methods, no pandas) and beside feeding events and ids one call at a time. The cluster
adds only the merges of fixed-size states, which bench_stream_log.py times.

Run: .venv/bin/python benchmarks/bench_dask.py [--quick]
"""

import math

import numpy as np
import pandas as pd

from _timing import QUICK, best_of, print_table, size
from tallyloom import BACKEND, StreamLog
from tallyloom.dask import _summarize_partition

FIELDS = {"latency": "ms", "event": "path", "unique": "user"}


def partition(n):
    rng = np.random.default_rng(4)
    users = pd.array(rng.integers(0, 200_000, n), dtype="Int64")
    users[rng.random(n) < 0.01] = pd.NA
    return pd.DataFrame(
        {
            "ms": rng.lognormal(3.0, 1.0, n),
            "path": [f"GET /api/{k}" for k in rng.integers(0, 500, n).tolist()],
            "user": users,
        }
    )


def one_call_each(frame):
    log = StreamLog()
    log.add_batch(frame["ms"].to_numpy(dtype="float64", na_value=math.nan))
    for name in frame["path"].dropna():
        log.add_event(name)
    for user in frame["user"].dropna():
        log.add_unique(user)
    return log


def main():
    n = size(1_000_000, 20_000)
    rounds = 2 if QUICK else 5
    frame = partition(n)
    latencies = frame["ms"].to_numpy()
    names = frame["path"].to_numpy()
    users = frame["user"].dropna().to_numpy()

    def floor():
        log = StreamLog()
        log.add_batch(latencies)
        log.add_events(names)
        log.add_uniques(users)

    if _summarize_partition(frame, FIELDS, {}).to_dict() != one_call_each(frame).to_dict():
        raise SystemExit("the partition's log differs from one fed a call at a time")
    summarized = best_of(rounds, lambda: _summarize_partition(frame, FIELDS, {}))
    bare = best_of(rounds, floor)
    one_by_one = best_of(rounds, lambda: one_call_each(frame))
    print_table(
        f"one partition of {n:,} rows into a StreamLog, {BACKEND} engine"
        + (" (quick)" if QUICK else ""),
        "s",
        [
            ("tallyloom.dask's partition task", summarized, "the batch methods on arrays",
             bare, "near the floor"),
            ("events and ids one call each (before)", one_by_one, "tallyloom.dask's task",
             summarized, "slower"),
        ],
    )  # fmt: skip


if __name__ == "__main__":
    main()
