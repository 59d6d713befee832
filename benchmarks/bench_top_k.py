"""Cost per key of TopK from Python, beside CountMinSketch and collections.Counter.

One add() call per str key, and add_batch() on a list of str, beside CountMinSketch.add_string
and collections.Counter over the same keys, measured in the same run.

Run: .venv/bin/python benchmarks/bench_top_k.py [--quick]
"""

import argparse
import collections

import numpy as np

from _timing import calls, ns_per_item
from tallyloom import CountMinSketch, TopK

# The goals, per key.
GOAL_PER_CALL_NS = 60.0
GOAL_BATCH_NS = 25.0


def endpoint_keys(n, distinct):
    """Zipf-distributed endpoint names, as a log of requests would name them."""
    rng = np.random.default_rng(12)
    ranks = np.minimum(rng.zipf(1.2, n), distinct)
    names = [f"GET /api/v1/resource/{rank}" for rank in range(distinct + 1)]
    return [names[rank] for rank in ranks.tolist()]


def counter_per_call(keys):
    def run():
        counter = collections.Counter()
        for key in keys:
            counter[key] += 1

    return run


def report(keys, rounds):
    n = len(keys)

    def figure(action):
        return ns_per_item(action, n, rounds)

    figures = {
        "TopK(1024).add per call": figure(calls(lambda: TopK(1024).add, keys)),
        "CountMinSketch.add_string per call": figure(
            calls(lambda: CountMinSketch(2048, 5).add_string, keys)
        ),
        "Counter[key] += 1 per call": figure(counter_per_call(keys)),
        "Python loop calling a no-op builtin": figure(calls(lambda: id, keys)),
        "TopK(1024).add_batch(list)": figure(lambda: TopK(1024).add_batch(keys)),
        "Counter.update(list)": figure(lambda: collections.Counter().update(keys)),
    }
    print(f"{n:,} str keys, {len(set(keys)):,} distinct (Zipf 1.2), best of {rounds} rounds")
    print(f"{'operation':<38}{'ns/key':>9}{'vs Counter':>12}")
    for operation, ns in figures.items():
        # Calls against the per-call Counter, whole lists against Counter.update.
        peer = "Counter.update(list)" if "(list)" in operation else "Counter[key] += 1 per call"
        print(f"{operation:<38}{ns:>9.1f}{ns / figures[peer]:>11.2f}x")
    for operation, goal in [
        ("TopK(1024).add per call", GOAL_PER_CALL_NS),
        ("TopK(1024).add_batch(list)", GOAL_BATCH_NS),
    ]:
        ns = figures[operation]
        print(f"goal for {operation}: <= {goal:.0f} ns/key, measured {ns:.1f} ({ns / goal:.2f}x)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer keys and rounds, for CI")
    arguments = parser.parse_args()
    n, rounds = (100_000, 3) if arguments.quick else (1_000_000, 5)
    print(f"TopK is {TopK.__module__}.TopK")
    # Fewer endpoints than counters (no key is ever evicted), then a long tail that keeps the
    # summary evicting.
    for distinct in (500, 50_000):
        print()
        report(endpoint_keys(n, distinct), rounds)


if __name__ == "__main__":
    main()
