"""`--plot PNG`: the latency distribution, the timeline and the top endpoints in one picture.

Needs matplotlib (the extra `plot`). The distribution is drawn from the latency
sketch's own bins, so it is the sketch's histogram (each bin within the relative accuracy),
regrouped into bars of equal width on a log axis.
"""

from __future__ import annotations

import datetime as dt
import importlib.util
import itertools
import math
from typing import Any

from tallyloom.logs.report import seconds_text, shown_key
from tallyloom.logs.summary import LogSummary

_BARS_PER_DECADE = 20


def plotting_available() -> bool:
    """Whether matplotlib can be imported."""
    return importlib.util.find_spec("matplotlib") is not None


def latency_histogram(summary: LogSummary) -> tuple[list[float], list[int]]:
    """Bar edges (seconds, log-spaced) and the requests in each, from the sketch's bins."""
    state = summary.log.to_dict()["latency"]
    alpha = state["alpha"]
    gamma = (1 + alpha) / (1 - alpha)
    # Bin k holds values in (gamma^(k-1), gamma^k]; its middle stands for it.
    values = {
        2 * gamma ** int(key) / (gamma + 1): count for key, count in state["positive"].items()
    }
    if not values:
        return [], []
    low = math.floor(math.log10(min(values)) * _BARS_PER_DECADE)
    high = math.floor(math.log10(max(values)) * _BARS_PER_DECADE) + 1
    counts = [0] * (high - low)
    for value, count in values.items():
        counts[math.floor(math.log10(value) * _BARS_PER_DECADE) - low] += count
    edges = [10 ** ((low + i) / _BARS_PER_DECADE) for i in range(high - low + 1)]
    return edges, counts


def write_plot(summary: LogSummary, data: dict[str, Any], path: str) -> None:
    """Writes the PNG; `data` is the report of `summary` (report_data)."""
    from matplotlib.figure import Figure

    figure = Figure(figsize=(11, 12), layout="constrained")
    distribution, timeline, endpoints = figure.subplots(3, 1, height_ratios=(1, 1, 1.2))

    edges, counts = latency_histogram(summary)
    if counts:
        widths = [b - a for a, b in itertools.pairwise(edges)]
        distribution.bar(edges[:-1], counts, width=widths, align="edge", color="#4c72b0")
        distribution.set_xscale("log")
        latency = data["latency"]
        for name, style in (("p50", "-"), ("p99", "--"), ("p999", ":")):
            distribution.axvline(latency[name], color="#c44e52", linestyle=style, label=name)
        distribution.legend()
    distribution.set_title(_distribution_title(data))
    distribution.set_xlabel("latency (s, log scale)")
    distribution.set_ylabel("requests")

    rows = data["timeline"]
    if rows:
        _draw_timeline(timeline, rows)
    else:
        timeline.set_title("no timestamps")

    shown = data["endpoints"][::-1]
    if shown:
        positions = range(len(shown))
        endpoints.barh(positions, [e["count"] for e in shown], color="#55a868")
        endpoints.set_yticks(positions, [shown_key(e["key"], 48) for e in shown], fontsize=8)
        for y, e in zip(positions, shown):
            text = f"  p50 {seconds_text(e['p50'])}  p99 {seconds_text(e['p99'])}"
            endpoints.annotate(text, (e["count"], y), va="center", fontsize=8)
        endpoints.set_xlim(0, max(e["count"] for e in shown) * 1.4)  # room for the labels
    endpoints.set_title("top endpoints")
    endpoints.set_xlabel("requests (upper bound)")
    figure.savefig(path, format="png", dpi=100)


def _draw_timeline(axes: Any, rows: list[dict[str, Any]]) -> None:
    """Requests and 5xx per second on the left axis; p50 and p99, where known, on the right."""
    starts = [dt.datetime.fromtimestamp(row["start"], dt.UTC) for row in rows]
    axes.plot(starts, [row["rate"] for row in rows], color="#999999", label="requests/s")
    axes.plot(
        starts,
        [row["errors"] / row["interval"] for row in rows],
        color="#c44e52",
        linewidth=0.8,
        label="5xx/s",
    )
    axes.set_ylabel("per second")
    axes.set_ylim(bottom=0, top=max(row["rate"] for row in rows) * 1.1)
    axes.legend(loc="upper left")
    axes.set_title(f"per {rows[0]['interval']:g} s interval (UTC)")
    if all(row["p50"] is None for row in rows):
        return
    latency = axes.twinx()
    for name in ("p50", "p99"):
        values = [math.nan if row[name] is None else row[name] for row in rows]
        latency.plot(starts, values, label=name)
    latency.set_yscale("log")
    latency.set_ylabel("latency (s)")
    latency.legend(loc="upper right")


def _distribution_title(data: dict[str, Any]) -> str:
    latency = data["latency"]
    if latency is None:
        return "no latencies in this input"
    return (
        f"latency of {latency['count']:,} requests: p50 {seconds_text(latency['p50'])}, "
        f"p99 {seconds_text(latency['p99'])}, p99.9 {seconds_text(latency['p999'])} "
        f"(±{latency['relative_accuracy']:.0%})"
    )
