"""Summarises a request log's partitions in Ray tasks, checked against one process.

The partial StreamLogs are merged in a tree of Ray tasks; the one process is fed the same rows.

A StreamLog pickles through its state dictionary, so Ray moves it between tasks like any value:
each partition is generated and summarised inside its task, and only states travel.

Needs Ray: pip install ray numpy.
"""

import logging
import time

import numpy as np
import ray

from tallyloom import StreamLog

PARTITIONS = 16
ROWS = 50_000  # per partition
USERS = 200_000
FAN_IN = 4  # partial logs per merge task
ENDPOINTS = [f"{verb} /api/{name}" for verb in ("GET", "POST") for name in ("items", "orders")]


def requests(seed: int) -> tuple[np.ndarray, list[str], list[int]]:
    """One partition: latencies in ms, endpoints, user ids."""
    rng = np.random.default_rng(seed)
    latency_ms = rng.lognormal(3.0, 0.7, ROWS)
    endpoints = [ENDPOINTS[k] for k in rng.integers(0, len(ENDPOINTS), ROWS)]
    users = rng.integers(0, USERS, ROWS).tolist()
    return latency_ms, endpoints, users


def feed(log: StreamLog, seed: int) -> StreamLog:
    """Adds one partition's requests to the log."""
    latency_ms, endpoints, users = requests(seed)
    log.add_batch(latency_ms)
    for endpoint in endpoints:
        log.add_event(endpoint)
    for user in users:
        log.add_unique(user)
    return log


def summarize(seed: int) -> StreamLog:
    return feed(StreamLog(), seed)


def merge(*logs: StreamLog) -> StreamLog:
    merged = StreamLog()
    for log in logs:
        merged.merge(log)
    return merged


def main() -> None:
    ray.init(num_cpus=2, include_dashboard=False, logging_level=logging.ERROR)
    try:
        start = time.perf_counter()
        summarize_task, merge_task = ray.remote(summarize), ray.remote(merge)
        level = [summarize_task.remote(seed) for seed in range(PARTITIONS)]
        while len(level) > 1:  # Ray hands each merge task the logs its references stand for
            level = [
                merge_task.remote(*level[i : i + FAN_IN]) for i in range(0, len(level), FAN_IN)
            ]
        log: StreamLog = ray.get(level[0])
        elapsed = time.perf_counter() - start
    finally:
        ray.shutdown()

    print(f"{PARTITIONS * ROWS:,} rows in {PARTITIONS} Ray tasks, merged in {elapsed:.2f} s")
    print(f"p50 {log.p50():.1f} ms  p99 {log.p99():.1f} ms  distinct users ~{log.unique_count():,}")
    single = StreamLog()
    for seed in range(PARTITIONS):
        feed(single, seed)
    same = log.to_dict() == single.to_dict()
    print(f"state equal to one process fed the same rows: {same}")
    if not same:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
