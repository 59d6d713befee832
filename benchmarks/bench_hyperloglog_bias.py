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


def noise(found, n, which):
    """Three standard errors of the mean relative error of the streams."""
    errors = [record[which] / n - 1 for record in found]
    return 3 * statistics.pstdev(errors) / math.sqrt(len(errors))


def worst_overcount_past_switch(precision, records):
    """estimate()'s largest mean relative error past its switch, and the n/m where it is."""
    m = 1 << precision
    past = [n for n in records if 2.5 * m <= n <= 5 * m]
    worst = max(past, key=lambda n: mean_error(records[n], n, 0))
    return mean_error(records[worst], worst, 0), worst / m


def least_coverage(records, index, confidence):
    """The least share of streams whose bounds held the truth over the lengths.

    And whether it is within three binomial standard errors of the confidence.
    """
    streams = len(records[1])
    share = min(statistics.fmean(found[i][2][index] for i in range(streams))
                for found in records.values())  # fmt: skip
    return share, share >= confidence - 3 * math.sqrt(confidence * (1 - confidence) / streams)


def main():
    print(f"HyperLogLog against the truth, {BACKEND} engine{' (quick)' if QUICK else ''}")
    print("  unbiased: estimate_unbiased()'s mean relative error at the length where it strays")
    print("  furthest past three standard errors of the mean (noise) plus the goal; ok within.")
    print(
        f"  {'p':>2} {'streams':>7} | {'unbiased':>9} {'at n':>11} {'noise':>7} {'goal':>7}    "
        f" | {'estimate() past switch':>22} | least coverage at "
        + " / ".join(f"{confidence:g}" for confidence in CONFIDENCES)
    )
    for precision in PRECISIONS:
        started = time.perf_counter()
        streams = streams_at(precision)
        records = measure(precision, streams)
        goal = 0.2 * 1.04 / math.sqrt(1 << precision)
        # The length where the mean strays furthest past what noise and goal allow.
        worst_n = max(
            records,
            key=lambda n: abs(mean_error(records[n], n, 1)) / (goal + noise(records[n], n, 1)),
        )
        worst = mean_error(records[worst_n], worst_n, 1)
        spread = noise(records[worst_n], worst_n, 1)
        verdict = "ok" if abs(worst) <= goal + spread else "FAR"
        overcount, at = worst_overcount_past_switch(precision, records)
        coverage = [
            least_coverage(records, index, confidence)
            for index, confidence in enumerate(CONFIDENCES)
        ]
        print(
            f"  {precision:>2} {streams:>7} | {worst:>+9.3%} {worst_n:>11,} {spread:>7.3%}"
            f" {goal:>7.3%} {verdict:>3} | {overcount:>+12.2%} at {at:.2f} m | "
            + " / ".join(f"{share:.3f}{'' if ok else ' LOW'}" for share, ok in coverage)
            + f"   ({time.perf_counter() - started:.1f} s)"
        )


if __name__ == "__main__":
    main()
