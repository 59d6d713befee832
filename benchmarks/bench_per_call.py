"""Cost of one call from Python of each updating method.

Beside it: the interpreter's floor for a call of a builtin (math.fabs, set.add) in the same
loop, and peers from PyPI.

Run: .venv/bin/python benchmarks/bench_per_call.py [--quick]
"""

import math

import numpy as np

from _timing import (
    QUICK,
    calls,
    in_turns_ns,
    ns_per_item,
    optional_import,
    per_call_ns,
    print_table,
    size,
)
from tallyloom import BACKEND, CountMinSketch, DDSketch, HyperLogLog, StreamLog

ENDPOINTS = 50


def workload(n):
    rng = np.random.default_rng(5)
    floats = rng.lognormal(3.0, 0.8, n).tolist()
    endpoint_names = [f"GET /api/resource-{k}" for k in range(ENDPOINTS)]
    names = [endpoint_names[k] for k in rng.integers(0, ENDPOINTS, n).tolist()]
    ids = rng.integers(0, 2**40, n).tolist()
    return floats, names, ids


def no_argument_ns(call, items):
    def run():
        for _ in items:
            call()

    return ns_per_item(run, len(items))


def peer_rows(floats, names, fabs):
    rows = []
    ddsketch = optional_import("ddsketch")
    datasketch = optional_import("datasketch")
    hyperloglog = optional_import("hyperloglog")
    few = min(len(floats), size(100_000, 2_000))
    if ddsketch is not None:
        peer = per_call_ns(lambda: ddsketch.DDSketch(0.01).add, floats[:few])
        rows.append(("ddsketch (PyPI) DDSketch.add(float)", peer, "math.fabs", fabs, "peer"))
    if datasketch is not None:
        encoded = [name.encode() for name in names[:few]]
        peer = per_call_ns(lambda: datasketch.HyperLogLog(p=14).update, encoded)
        rows.append(("datasketch HyperLogLog.update(bytes)", peer, "math.fabs", fabs, "peer"))
    if hyperloglog is not None:
        peer = per_call_ns(lambda: hyperloglog.HyperLogLog(0.01).add, names[:few])
        rows.append(("hyperloglog HyperLogLog.add(str)", peer, "math.fabs", fabs, "peer"))
    return rows


def main() -> None:
    n = size(200_000, 20_000)
    floats, names, ids = workload(n)
    fabs = per_call_ns(lambda: math.fabs, floats)
    set_add = per_call_ns(lambda: set().add, names)
    no_argument = no_argument_ns(DDSketch().count, floats)
    builtin_no_argument = no_argument_ns([].clear, floats)

    goal = "<= 2.5"
    methods = [
        ("DDSketch.add(float)", lambda: DDSketch().add, floats),
        ("StreamLog.add_latency(float)", lambda: StreamLog().add_latency, floats),
        ("StreamLog.add_event(str)", lambda: StreamLog().add_event, names),
        ("StreamLog.add_unique(str)", lambda: StreamLog().add_unique, names),
        ("StreamLog.add_unique(int)", lambda: StreamLog().add_unique, ids),
        ("HyperLogLog.add_string(str)", lambda: HyperLogLog(14).add_string, names),
        ("HyperLogLog.add_int(int)", lambda: HyperLogLog(14).add_int, ids),
        ("CountMinSketch.add_string(str)", lambda: CountMinSketch().add_string, names),
        ("CountMinSketch.add_int(int)", lambda: CountMinSketch().add_int, ids),
    ]
    # Equal names as new objects each call, as names parsed from a log arrive: their hashes are
    # worked out anew, where the same name objects again find theirs among the recent ones.
    new_names = [name[:1] + name[1:] for name in names]
    new_name_methods = [
        ("StreamLog.add_event(str), a new str each", lambda: StreamLog().add_event, new_names),
        ("CountMinSketch.add_string, a new str each", lambda: CountMinSketch().add_string,
         new_names),
    ]  # fmt: skip
    rows = [
        ("math.fabs(float)", fabs, "", None, "floor"),
        ("set.add(str), 50 distinct", set_add, "math.fabs", fabs, "floor"),
        ("DDSketch.count() (no argument)", no_argument, "list.clear()", builtin_no_argument, ""),
    ]
    timed = [(*method, goal) for method in methods] + [(*method, "") for method in new_name_methods]
    for label, make, items, method_goal in timed:
        # The floor again, in turns with the method: a shared machine's speed drifts.
        ns, floor = in_turns_ns(calls(make, items), calls(lambda: math.fabs, floats), n)
        rows.append((label, ns, "math.fabs, timed in turns", floor, method_goal))
    rows += peer_rows(floats, names, fabs)
    print_table(
        f"{n:,} calls each from a Python loop, {BACKEND} engine{' (quick)' if QUICK else ''}",
        "ns/call",
        rows,
    )


if __name__ == "__main__":
    main()
