"""Timing and reporting shared by the benchmark scripts.

Every figure is printed beside a floor or a peer timed in the same run, with their ratio, so a
busy or slow machine shifts both alike. `--quick` runs every figure on little data: a smoke
test that the scripts still work, whose numbers mean little.
"""

import sys
import time

QUICK = "--quick" in sys.argv[1:]
# Many short rounds: on a shared machine the fastest of many is the least disturbed.
ROUNDS = 2 if QUICK else 15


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


def ns_per_item(action, items, runs=ROUNDS):
    return best_of(runs, action) * 1e9 / items


def calls(make_call, arguments):
    """A Python loop calling a fresh target's method on each argument."""

    def run():
        call = make_call()
        for argument in arguments:
            call(argument)

    return run


def per_call_ns(make_call, arguments, runs=ROUNDS):
    """Fastest ns per call of a Python loop over the arguments, with a fresh target each run."""
    return ns_per_item(calls(make_call, arguments), len(arguments), runs)


def in_turns_ns(action, floor, items, runs=ROUNDS):
    """Fastest ns per item of `action` and of `floor`, timed in turns.

    So both meet the machine as it was at the time.
    """
    best = [best_of(1, action), best_of(1, floor)]
    for _ in range(runs - 1):
        best = [min(best[0], best_of(1, action)), min(best[1], best_of(1, floor))]
    return best[0] * 1e9 / items, best[1] * 1e9 / items


def size(full, quick):
    return quick if QUICK else full


def optional_import(name):
    """A peer from PyPI, or None where it is not installed."""
    try:
        return __import__(name)
    except ImportError:
        return None


def print_table(title, unit, rows):
    """Rows of (figure, value, beside, its value, goal): the ratio is value / beside's value."""
    print(title)
    print(f"  {'figure':46} {unit:>9}   {'beside':40} {unit:>9} {'ratio':>7}  goal")
    for label, value, reference, reference_value, goal in rows:
        if value is None:
            print(f"  {label:46} {'-':>9}   (not available here)")
            continue
        if reference_value is None:
            print(f"  {label:46} {value:9.2f}   {'':40} {'':>9} {'':>7}  {goal}")
            continue
        ratio = value / reference_value
        print(
            f"  {label:46} {value:9.2f}   {reference:40} {reference_value:9.2f} "
            f"{ratio:7.2f}  {goal}"
        )
    print()
