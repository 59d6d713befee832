"""Summarises a request log spread over a Dask DataFrame's partitions, checked against one process.

The cluster is local, with two worker processes; the one process is fed the same rows.

Each partition is generated on the worker that summarises it, from a seed of its own, so no row
crosses a process boundary: only the partial logs' states do, merged in a tree.

Needs the extra: pip install 'tallyloom[dask]'.
"""

import time

import dask.dataframe as dd
import numpy as np
import pandas as pd
from distributed import Client, LocalCluster

from tallyloom import StreamLog
from tallyloom.dask import summarize

PARTITIONS = 16
ROWS = 50_000  # per partition
USERS = 200_000
ENDPOINTS = [
    f"{verb} /api/{name}"
    for verb in ("GET", "POST")
    for name in ("items", "orders", "users", "search", "carts")
]
POPULARITY = np.arange(len(ENDPOINTS), 0, -1) / (len(ENDPOINTS) * (len(ENDPOINTS) + 1) / 2)


def requests(seed: int) -> pd.DataFrame:
    """One partition: a latency in ms (missing for timed-out requests), an endpoint, a user."""
    rng = np.random.default_rng(seed)
    latency_ms = rng.lognormal(3.0, 0.7, ROWS)
    latency_ms[rng.random(ROWS) < 0.01] = np.nan
    return pd.DataFrame(
        {
            "ms": latency_ms,
            "endpoint": rng.choice(ENDPOINTS, ROWS, p=POPULARITY),
            "user": rng.integers(0, USERS, ROWS),
        }
    )


def one_process() -> StreamLog:
    """The same rows, all in this process."""
    log = StreamLog()
    for seed in range(PARTITIONS):
        part = requests(seed)
        log.add_batch(part["ms"].to_numpy())
        for endpoint in part["endpoint"]:
            log.add_event(endpoint)
        for user in part["user"]:
            log.add_unique(user)
    return log


def main() -> None:
    with (
        LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
        ) as cluster,
        Client(cluster),
    ):
        frame = dd.from_map(requests, range(PARTITIONS))
        start = time.perf_counter()
        log = summarize(frame, latency="ms", event="endpoint", unique="user")
        elapsed = time.perf_counter() - start

    rows = PARTITIONS * ROWS
    print(f"{rows:,} rows in {PARTITIONS} partitions summarised on 2 workers in {elapsed:.2f} s")
    print(f"latencies {log.latency_count():,}  p50 {log.p50():.1f} ms  p99 {log.p99():.1f} ms")
    items = log.event_count("GET /api/items")
    print(f"distinct users ~{log.unique_count():,}  GET /api/items ~{items:,}")
    same = log.to_dict() == one_process().to_dict()
    print(f"state equal to one process fed the same rows: {same}")
    if not same:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
