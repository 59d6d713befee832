"""Cost per value of latency ingestion in batches.

Beside it: a read of the same data, numpy.percentile on it, and the ddsketch package's adds.

Run: .venv/bin/python benchmarks/bench_ddsketch.py [--quick]
"""

import numpy as np

from _timing import QUICK, ns_per_item, optional_import, print_table, size
from tallyloom import DDSketch, StreamLog

QUANTILES = [50, 90, 99, 99.9]


def main() -> None:
    n = size(1_000_000, 20_000)
    values = np.random.default_rng(1).lognormal(3.0, 0.8, n)
    as_floats = values.tolist()

    def per_value(action, items=n):
        return ns_per_item(action, items)

    read = per_value(values.sum)
    percentile = per_value(lambda: np.percentile(values, QUANTILES))
    list_read = per_value(lambda: sum(as_floats))
    rows = [
        ("numpy sum (a read of the array)", read, "", None, "floor"),
        ("numpy.percentile, 4 quantiles", percentile, "numpy sum", read, "peer"),
    ]
    for kind in (DDSketch, StreamLog):
        batch = per_value(lambda kind=kind: kind(0.01).add_batch(values))
        name = f"{kind.__name__}.add_batch(float64 array)"
        rows.append((name, batch, "numpy.percentile", percentile, "<= 0.33"))
        rows.append((name, batch, "numpy sum", read, "<= 4 ns/value"))
    rows.append(("sum(list of floats)", list_read, "", None, "floor"))
    from_list = per_value(lambda: DDSketch(0.01).add_batch(as_floats))
    rows.append(
        ("DDSketch.add_batch(list of floats)", from_list, "sum(list)", list_read, "<= 10 ns/value")
    )

    peer = optional_import("ddsketch")
    if peer is not None:
        few = as_floats[: size(100_000, 2_000)]

        def peer_run():
            sketch = peer.DDSketch(relative_accuracy=0.01)
            for value in few:
                sketch.add(value)

        rows.append(
            (
                "ddsketch (PyPI) DDSketch.add per value",
                per_value(peer_run, len(few)),
                "DDSketch.add_batch(list)",
                from_list,
                "peer",
            )
        )
    else:
        rows.append(("ddsketch (PyPI) DDSketch.add per value", None, "", None, "peer"))
    print_table(
        f"{n:,} log-normal float64 values, alpha = 0.01{' (quick)' if QUICK else ''}",
        "ns/value",
        rows,
    )


if __name__ == "__main__":
    main()
