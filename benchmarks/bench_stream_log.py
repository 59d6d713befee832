"""Cost per request of StreamLog ingestion from Python, and of to_dict/from_dict.

Each request adds one latency, one event and one unique id; the bare interpreter loop over the
same data is measured beside it.

Run: .venv/bin/python benchmarks/bench_stream_log.py [requests]
"""

import sys

import numpy as np

from _timing import best_of
from tallyloom import BACKEND, StreamLog

ENDPOINTS = 50
USERS = 50_000
STATE_ROUNDS = 200


def workload(n):
    rng = np.random.default_rng(3)
    latencies = rng.lognormal(3.0, 0.8, n)
    weights = 1.0 / np.arange(1, ENDPOINTS + 1) ** 1.1
    ranks = rng.choice(ENDPOINTS, size=n, p=weights / weights.sum())
    endpoint_names = [f"GET /api/resource-{k}" for k in range(ENDPOINTS)]
    names = [endpoint_names[k] for k in ranks.tolist()]
    ids = rng.integers(0, 2**40, USERS)[rng.integers(0, USERS, n)].tolist()
    return latencies, names, ids


def three_calls(log, latencies, names, ids):
    add_latency, add_event, add_unique = log.add_latency, log.add_event, log.add_unique
    for latency, name, user in zip(latencies, names, ids):
        add_latency(latency)
        add_event(name)
        add_unique(user)


def batch_then_two_calls(log, latencies, names, ids):
    log.add_batch(latencies)
    add_event, add_unique = log.add_event, log.add_unique
    for name, user in zip(names, ids):
        add_event(name)
        add_unique(user)


def bare_loop(latencies, names, ids):
    for _latency, _name, _user in zip(latencies, names, ids):
        pass


def seconds_per_call(action):
    # Results are dropped at once: keeping hundreds of states alive would time the cyclic
    # garbage collector as well.
    def rounds():
        for _ in range(STATE_ROUNDS):
            action()

    return best_of(5, rounds) / STATE_ROUNDS


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    latencies, names, ids = workload(n)
    latency_list = latencies.tolist()

    floor = best_of(5, lambda: bare_loop(latency_list, names, ids))
    figures = {
        "add_latency + add_event + add_unique": best_of(
            5, lambda: three_calls(StreamLog(), latency_list, names, ids)
        ),
        "add_batch(array) + add_event + add_unique": best_of(
            5, lambda: batch_then_two_calls(StreamLog(), latencies, names, ids)
        ),
        "loop over the three lists, empty body": floor,
    }
    print(
        f"{n:,} requests (a float latency, a str event name, an int user id each); "
        f"{BACKEND} engine, best of 5 runs"
    )
    print(f"{'':44} {'ns/request':>11} {'x loop':>7} {'ns above loop':>14}")
    for label, seconds in figures.items():
        print(
            f"{label:44} {seconds / n * 1e9:11.1f} {seconds / floor:7.2f} "
            f"{(seconds - floor) / n * 1e9:14.1f}"
        )

    filled = StreamLog()
    batch_then_two_calls(filled, latencies, names, ids)
    per_request = figures["add_latency + add_event + add_unique"] / n
    print(
        f"\nstate dictionary of a default StreamLog, best of 5 x {STATE_ROUNDS} calls; "
        f"'requests': three-call requests ingested in the same time"
    )
    print(f"{'':34} {'us/call':>9} {'x to_dict':>10} {'requests':>9}")
    for which, log in (("new", StreamLog()), ("after the stream", filled)):
        state = log.to_dict()
        to_dict = seconds_per_call(log.to_dict)
        from_dict = seconds_per_call(lambda: StreamLog.from_dict(state))
        for label, seconds in (
            (f"to_dict(), {which}", to_dict),
            (f"from_dict(), {which}", from_dict),
        ):
            print(
                f"{label:34} {seconds * 1e6:9.1f} {seconds / to_dict:10.2f} "
                f"{seconds / per_request:9,.0f}"
            )


if __name__ == "__main__":
    main()
