"""Cost per observation of Timeline ingest, beside DDSketch.add_batch and math.fabs.

A day of requests at 60 s intervals (1,440 of them): add_batch with the timestamps sorted, then
shuffled, beside DDSketch.add_batch over the same latencies; then one add() per request from a
Python loop, beside the same loop calling math.fabs, and beside math.fabs in a plain loop over
one list. Every state built must equal the one built by single adds: its digest is printed, so
runs before and after a change can be compared.

Run: .venv/bin/python benchmarks/bench_timeline.py [--quick]
"""

import hashlib
import json
import math
import sys

import numpy as np

from _timing import QUICK, in_turns_ns, per_call_ns, print_table, size
from tallyloom import BACKEND, DDSketch, Timeline

DAY = 86_400.0


def day_of_requests(n):
    """Sorted timestamps over a day, log-normal latencies (ms), a share with none, 2 % errors."""
    rng = np.random.default_rng(23)
    times = np.sort(rng.uniform(0.0, DAY, n))
    latencies = rng.lognormal(3.0, 1.0, n)
    latencies[rng.random(n) < 0.01] = math.nan
    errors = (rng.random(n) < 0.02).astype(np.float64)
    return times, latencies, errors


def batch(times, latencies, errors):
    def run():
        Timeline(60.0, 1440).add_batch(times, latencies, errors)

    return run


def single_adds(times, latencies, errors):
    def run():
        add = Timeline(60.0, 1440).add
        for time, latency, error in zip(times, latencies, errors):
            add(time, latency, error)

    return run


def fabs_in_the_same_loop(times, latencies, errors):
    def run():
        fabs = math.fabs
        for time, _latency, _error in zip(times, latencies, errors):
            fabs(time)

    return run


def digest(timeline):
    return hashlib.sha256(json.dumps(timeline.to_dict(), sort_keys=True).encode()).hexdigest()


def states_agree(data, shuffled, lists):
    """Sorted and shuffled batches and single adds build the same state; its digest."""
    built = []
    for columns in (data, shuffled):
        timeline = Timeline(60.0, 1440)
        timeline.add_batch(*columns)
        built.append(timeline)
    one_by_one = Timeline(60.0, 1440)
    for time, latency, error in zip(*lists):
        one_by_one.add(time, latency, error)
    built.append(one_by_one)
    return all(timeline == one_by_one for timeline in built), digest(one_by_one)


def main():
    n = size(1_000_000, 20_000)
    data = day_of_requests(n)
    order = np.random.default_rng(7).permutation(n)
    shuffled = tuple(column[order] for column in data)
    times, latencies, errors = data
    lists = (times.tolist(), latencies.tolist(), [bool(flag) for flag in errors.tolist()])

    sorted_ns, sketch_ns = in_turns_ns(batch(*data), lambda: DDSketch().add_batch(latencies), n)
    unsorted_ns, sketch_again_ns = in_turns_ns(
        batch(*shuffled), lambda: DDSketch().add_batch(shuffled[1]), n
    )
    add_ns, fabs_ns = in_turns_ns(single_adds(*lists), fabs_in_the_same_loop(*lists), n)
    # The floor of bench_per_call.py: a loop over one list, no unpacking.
    plain_fabs_ns = per_call_ns(lambda: math.fabs, lists[0])
    rows = [
        ("add_batch, sorted (NumPy)", sorted_ns, "DDSketch.add_batch (NumPy)", sketch_ns,
         "<= 10 ns"),
        ("add_batch, shuffled (NumPy)", unsorted_ns, "DDSketch.add_batch (NumPy)",
         sketch_again_ns, "<= 25 ns"),
        ("add(t, latency, error) per call", add_ns, "math.fabs(t), the same loop", fabs_ns,
         "<= 3.00"),
        ("add(t, latency, error) per call", add_ns, "math.fabs(x), a loop over one list",
         plain_fabs_ns, ""),
    ]  # fmt: skip
    print_table(
        f"{n:,} requests over a day at 60 s intervals, {BACKEND} engine"
        f"{' (quick)' if QUICK else ''}",
        "ns/value",
        rows,
    )
    agree, state = states_agree(data, shuffled, lists)
    print(f"states of sorted, shuffled and single adds identical: {agree}; digest {state[:16]}")
    if not agree:
        sys.exit(1)


if __name__ == "__main__":
    main()
