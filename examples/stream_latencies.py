"""Streams synthetic request latencies through a DDSketch and compares its percentiles
with NumPy's exact ones."""

import numpy as np

from tallyloom import DDSketch

REQUESTS = 1_000_000
QUANTILES = (0.5, 0.9, 0.95, 0.99, 0.999)


def main() -> None:
    rng = np.random.default_rng(7)
    latencies_ms = rng.lognormal(mean=3.0, sigma=0.8, size=REQUESTS)

    sketch = DDSketch(relative_accuracy=0.01)
    for chunk in np.array_split(latencies_ms, 100):  # as if arriving in batches
        sketch.add_batch(chunk)

    print(f"{sketch.count():,} latencies, sketch memory {sketch.memory_bytes():,} bytes "
          f"(raw data {latencies_ms.nbytes:,} bytes)")
    print(f"{'quantile':>9} {'sketch ms':>12} {'exact ms':>12} {'rel. error':>11}")
    for q in QUANTILES:
        approx = sketch.quantile(q)
        exact = float(np.quantile(latencies_ms, q, method="inverted_cdf"))
        print(f"{q:>9} {approx:>12.3f} {exact:>12.3f} {abs(approx - exact) / exact:>11.2%}")


if __name__ == "__main__":
    main()
