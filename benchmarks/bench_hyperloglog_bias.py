"""HyperLogLog's two estimates and its bounds over many streams, against the exact truth.

At every precision from 4 to 18, streams of distinct ids are measured at lengths n from 1 to
100 m (m = 2**precision registers), spaced evenly on a log scale and dense just past the count
2.5 m where estimate() switches from linear counting to its raw estimate. Per precision it
prints the worst mean relative error of estimate_unbiased() over those lengths beside the goal
(a fifth of one estimate's standard error 1.04/sqrt(m)), estimate()'s worst mean overcount past
its switch, and the least share of streams whose estimate_bounds held the truth, beside the
confidence. The tests check the same on fewer streams.

Run: .venv/bin/python benchmarks/bench_hyperloglog_bias.py [--quick]
"""

import math
import statistics
import time

import numpy as np
from _timing import QUICK, size
from tallyloom import BACKEND, HyperLogLog

PRECISIONS = (4, 10) if QUICK else tuple(range(4, 19))
CONFIDENCES = (0.8, 0.95, 0.99)
# Past the switch: where estimate()'s overcount is largest.
SWITCH_FRACTIONS = (2.5, 2.6, 2.7, 2.8, 3.0, 3.25, 3.5, 4.0, 5.0)


def streams_at(precision):
    """As many streams as keep the ids per precision near 32 million, and at least 20."""
    return max(size(20, 2), size(320_000, 640) >> precision)


def lengths_of(m):
    spaced = np.geomspace(1, 100 * m, 25).round().astype(int).tolist()
    return sorted({*spaced, *(round(fraction * m) for fraction in SWITCH_FRACTIONS)})


def measure(precision, streams):
    """{n: [(estimate, estimate_unbiased, hits of the bounds at each confidence) per stream]}.

    Stream s adds the distinct ids s * 2**40, s * 2**40 + 1, ..., which the item hash scatters
    as it scatters any ids.
    """
    lengths = lengths_of(1 << precision)
    records = {n: [] for n in lengths}
    for stream in range(streams):
        ids = np.arange(lengths[-1], dtype=np.uint64) + np.uint64(stream << 40)
        sketch = HyperLogLog(precision)
        added = 0
        for n in lengths:
            sketch.add_batch(ids[added:n])
            added = n
            hits = tuple(
                low <= n <= high
                for low, high in (sketch.estimate_bounds(confidence) for confidence in CONFIDENCES)
            )
            records[n].append((sketch.estimate(), sketch.estimate_unbiased(), hits))
    return records


def mean_error(found, n, which):
    return statistics.fmean(record[which] / n - 1 for record in found)


def worst_overcount_past_switch(precision, records):
    """estimate()'s largest mean relative error past its switch, and the n/m where it is."""
    m = 1 << precision
    past = [n for n in records if n >= 2.5 * m and n <= 5 * m]
    worst = max(past, key=lambda n: mean_error(records[n], n, 0))
    return mean_error(records[worst], worst, 0), worst / m


def main():
    print(f"HyperLogLog against the truth, {BACKEND} engine{' (quick)' if QUICK else ''}")
    print(
        f"  {'p':>2} {'streams':>7} | {'unbiased: worst |mean error|':>28} {'goal':>7} {'ratio':>6}"
        f" | {'estimate(): past switch':>23} | least coverage at "
        + " / ".join(f"{confidence:g}" for confidence in CONFIDENCES)
    )
    for precision in PRECISIONS:
        started = time.perf_counter()
        streams = streams_at(precision)
        records = measure(precision, streams)
        m = 1 << precision
        goal = 0.2 * 1.04 / math.sqrt(m)
        worst_n = max(records, key=lambda n: abs(mean_error(records[n], n, 1)))
        worst = mean_error(records[worst_n], worst_n, 1)
        overcount, at = worst_overcount_past_switch(precision, records)
        coverage = [
            min(statistics.fmean(hits[index] for *_, hits in found) for found in records.values())
            for index in range(len(CONFIDENCES))
        ]
        print(
            f"  {precision:>2} {streams:>7} | {worst:>+18.3%} at n={worst_n:<8,}"
            f" {goal:>7.3%} {abs(worst) / goal:>6.2f} | {overcount:>+12.2%} at {at:.2f} m"
            " | " + " / ".join(f"{share:.3f}" for share in coverage)
            + f"   ({time.perf_counter() - started:.1f} s)"
        )


if __name__ == "__main__":
    main()
