"""Cost per request of StreamLog ingestion from Python, and of merge, to_dict and from_dict.

Each request adds one latency, one event and one unique id, one call at a time or through the
batch methods; beside them, the bare loop over the same data and a read of the same arrays.

Run: .venv/bin/python benchmarks/bench_stream_log.py [--quick]
"""

import numpy as np

from _timing import QUICK, ROUNDS, best_of, ns_per_item, print_table, size
from tallyloom import BACKEND, CountMinSketch, HyperLogLog, StreamLog

ENDPOINTS = 50
USERS = 50_000


def workload(n):
    rng = np.random.default_rng(3)
    latencies = rng.lognormal(3.0, 0.8, n)
    weights = 1.0 / np.arange(1, ENDPOINTS + 1) ** 1.1
    ranks = rng.choice(ENDPOINTS, size=n, p=weights / weights.sum())
    endpoint_names = [f"GET /api/resource-{k}" for k in range(ENDPOINTS)]
    names = [endpoint_names[k] for k in ranks.tolist()]
    ids = rng.integers(0, 2**40, USERS, dtype=np.uint64)[rng.integers(0, USERS, n)]
    return latencies, names, ids


def three_calls(log, latencies, names, ids):
    add_latency, add_event, add_unique = log.add_latency, log.add_event, log.add_unique
    for latency, name, user in zip(latencies, names, ids):
        add_latency(latency)
        add_event(name)
        add_unique(user)


def bare_loop(latencies, names, ids):
    for _latency, _name, _user in zip(latencies, names, ids):
        pass


def request_rows(n, latencies, names, ids):
    latency_list, id_list = latencies.tolist(), ids.tolist()
    loop = ns_per_item(lambda: bare_loop(latency_list, names, id_list), n)
    rows = [
        ("loop over the three lists, empty body", loop, "", None, "floor"),
        (
            "add_latency + add_event + add_unique",
            ns_per_item(lambda: three_calls(StreamLog(), latency_list, names, id_list), n),
            "the empty loop",
            loop,
            "",
        ),
    ]

    read = ns_per_item(lambda: (latencies.sum(), ids.sum()), n)
    name_floor = ns_per_item(lambda: set().update(names), n)

    def batches(events, uniques):
        log = StreamLog()
        log.add_batch(latencies)
        log.add_events(events)
        log.add_uniques(uniques)

    keys = np.array([hash(name) & 0x7FFFFFFFFFFFFFFF for name in names], dtype=np.int64)
    rows += [
        ("numpy sum of the latency and id arrays", read, "", None, "floor"),
        ("set.update(list of str event names)", name_floor, "", None, "floor"),
        (
            "add_batch + add_events(str) + add_uniques",
            ns_per_item(lambda: batches(names, ids), n),
            "numpy sums + set.update",
            read + name_floor,
            "<= 25 ns",
        ),
        (
            "add_batch + add_events(int64) + add_uniques",
            ns_per_item(lambda: batches(keys, ids), n),
            "numpy sums",
            read,
            "<= 25 ns",
        ),
    ]
    return rows


def batch_method_rows(n, names, ids):
    keys = ids.astype(np.int64)
    read = ns_per_item(ids.sum, n)
    list_floor = ns_per_item(lambda: set().update(names), n)
    floors = {"numpy sum": read, "set.update(list)": list_floor}
    # (class, method, batch, what the batch is, floor, goal)
    batches = [
        (StreamLog, "add_uniques", ids, "uint64 array", "numpy sum", "<= 3 ns"),
        (StreamLog, "add_uniques", ids.tolist(), "list of int", "set.update(list)", ""),
        (StreamLog, "add_uniques", names, "list of str", "set.update(list)", "<= 15 ns"),
        (StreamLog, "add_events", keys, "int64 array", "numpy sum", "<= 10 ns"),
        (StreamLog, "add_events", names, "list of str", "set.update(list)", "<= 20 ns"),
        (HyperLogLog, "add_batch", ids, "uint64 array", "numpy sum", ""),
        (CountMinSketch, "add_batch", names, "list of str", "set.update(list)", ""),
    ]
    rows = [
        ("numpy sum of the uint64 array", read, "", None, "floor"),
        ("set.update(list of str)", list_floor, "", None, "floor"),
    ]
    for kind, method, batch, what, floor, goal in batches:
        seconds = ns_per_item(
            lambda kind=kind, method=method, batch=batch: getattr(kind(), method)(batch), n
        )
        rows.append((f"{kind.__name__}.{method}({what})", seconds, floor, floors[floor], goal))
    return rows


def seconds_per_call(action, calls):
    def rounds():
        for _ in range(calls):
            action()

    return best_of(ROUNDS, rounds) / calls


def merge_rows(latencies):
    calls = size(2_000, 50)
    method_floor = seconds_per_call(StreamLog().total_events, calls) * 1e6
    target, empty = StreamLog(), StreamLog()
    target.add_batch(latencies)
    empty_merge = seconds_per_call(lambda: target.merge(empty), calls) * 1e6

    # Two default logs of 1,000 bins each, merged into fresh targets so no merge finds its bins
    # already there; few enough targets that they stay in cache, as a log being merged into
    # usually is.
    steps = 1.03 ** np.arange(1_020.0)
    source = StreamLog()
    source.add_batch(steps[20:])

    def fresh_targets():
        targets = [StreamLog() for _ in range(16)]
        for log in targets:
            log.add_batch(steps[:1_000])
        return targets

    def seconds_per_merge():
        targets = fresh_targets()
        return best_of(1, lambda: [log.merge(source) for log in targets]) / len(targets)

    full_merge = min(seconds_per_merge() for _ in range(size(20, 2))) * 1e6
    tables = np.zeros((2, 5, 2048), dtype=np.int64)
    table_add = seconds_per_call(lambda: np.add(tables[0], tables[1], out=tables[0]), calls) * 1e6
    return [
        ("StreamLog.total_events() (no argument)", method_floor, "", None, "floor"),
        ("merge an empty StreamLog", empty_merge, "a no-argument method", method_floor, "<= 1 us"),
        ("numpy add of two 5 x 2048 int64 tables", table_add, "", None, "floor"),
        (
            "merge two logs of 1,000 bins each",
            full_merge,
            "numpy add of the tables",
            table_add,
            "<= 30 us",
        ),
    ]


def state_rows(latencies, names, ids):
    calls = size(200, 5)
    filled = StreamLog()
    three_calls(filled, latencies.tolist(), names, ids.tolist())
    rows = []
    for which, log in (("new", StreamLog()), ("after the stream", filled)):
        state = log.to_dict()
        to_dict = seconds_per_call(log.to_dict, calls) * 1e6
        from_dict = seconds_per_call(lambda: StreamLog.from_dict(state), calls) * 1e6
        rows.append((f"to_dict(), {which}", to_dict, "", None, ""))
        rows.append((f"from_dict(), {which}", from_dict, "to_dict()", to_dict, ""))
    return rows


def main() -> None:
    n = size(1_000_000, 20_000)
    latencies, names, ids = workload(n)
    quick = " (quick)" if QUICK else ""
    print_table(
        f"{n:,} requests (a float latency, a str event name, a uint64 user id each), "
        f"{BACKEND} engine{quick}",
        "ns/req",
        request_rows(n, latencies, names, ids),
    )
    print_table(f"Batch methods, {n:,} items{quick}", "ns/item", batch_method_rows(n, names, ids))
    print_table(f"Merging default StreamLogs{quick}", "us/call", merge_rows(latencies))
    print_table(
        f"State dictionary of a default StreamLog{quick}",
        "us/call",
        state_rows(latencies, names, ids),
    )


if __name__ == "__main__":
    main()
