"""Cost per value of DDSketch ingestion, next to numpy.percentile on the same data.

Run: .venv/bin/python benchmarks/bench_ddsketch.py [n]
"""

import sys

import numpy as np

from _timing import best_of
from tallyloom import DDSketch

QUANTILES = [50, 90, 99, 99.9]


def one_by_one(values):
    sketch = DDSketch()
    add = sketch.add
    for value in values:
        add(value)


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    values = np.random.default_rng(1).lognormal(3.0, 0.8, n)
    as_floats = values.tolist()

    figures = {
        "add() per value from Python": best_of(3, lambda: one_by_one(as_floats)),
        "add_batch(float64 array)": best_of(5, lambda: DDSketch().add_batch(values)),
        "add_batch(list of floats)": best_of(3, lambda: DDSketch().add_batch(as_floats)),
        "numpy.percentile (4 quantiles)": best_of(5, lambda: np.percentile(values, QUANTILES)),
    }
    reference = figures["numpy.percentile (4 quantiles)"]
    print(f"{n:,} log-normal float64 values")
    print(f"{'':34} {'ns/value':>10} {'x numpy':>9}")
    for label, seconds in figures.items():
        print(f"{label:34} {seconds / n * 1e9:10.1f} {seconds / reference:9.2f}")


if __name__ == "__main__":
    main()
