"""Timing helper shared by the benchmark scripts."""

import time


def best_of(runs, action):
    """Seconds taken by the fastest of `runs` calls of `action`.

    The minimum is the figure least disturbed by the rest of the machine.
    """
    timings = []
    for _ in range(runs):
        start = time.perf_counter()
        action()
        timings.append(time.perf_counter() - start)
    return min(timings)
