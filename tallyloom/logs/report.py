"""The report of a log summary: one dictionary (what --json prints), rendered as text or tables.

The dictionary's fields are stable; times are seconds since the epoch and latencies seconds:
  version                 1
  lines                   {read, parsed, bad, skipped, bad_samples: [{source, line, text}]}
  input                   {sources: [...], bytes}  (bytes after decompression)
  time                    {start, end, seconds, rate} (rate: parsed requests per second) or null
  latency                 {count, p50, p90, p95, p99, p999, max, relative_accuracy} or null
  slo                     {seconds, over, fraction} or null
  status                  {other, 1xx, 2xx, 3xx, 4xx, 5xx}
  endpoints               [{key, count, error, observed, p50, p99}]: count is an upper bound,
                          count - error a lower one; p50/p99 cover the `observed` requests seen
                          since the endpoint became one of the heaviest (null if none)
  clients                 {distinct, low, high}: the distinct count, free of the classic
                          estimator's bias, and bounds holding it with 99.7% confidence
  timeline                [{start, interval, count, errors, rate, p50, p99}]: every interval
                          held, oldest first
  memory                  {summary_bytes, peak_rss_bytes}
"""

from __future__ import annotations

import datetime as dt
import math
import resource
import sys
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from tallyloom._native import Timeline
from tallyloom.logs.summary import STATUS_CLASSES, LogSummary

REPORT_VERSION = 1
CLIENT_CONFIDENCE = 0.997
# Timeline rows in a report meant for reading: about a screenful.
SCREEN_ROWS = 30
QUANTILES = {"p50": 0.5, "p90": 0.9, "p95": 0.95, "p99": 0.99, "p999": 0.999}


def _finite(value: float) -> float | None:
    return value if math.isfinite(value) else None


def peak_rss_bytes() -> int:
    """This process's peak resident memory."""
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak if sys.platform == "darwin" else peak * 1024


def summary_bytes(summary: LogSummary) -> int:
    """Memory held by the sketches (the rest of the process is the interpreter)."""
    sketches = summary.log.memory_bytes() + sum(
        s.memory_bytes() for s in summary.endpoints.values()
    )
    # TopK: a counter, a heap entry and two table slots per key of 8 bytes; the timeline's rows
    # are sketches of a few hundred bytes each.
    top = summary.top.capacity() * 96
    timeline = len(summary.timeline.rows()) * 512
    return sketches + top + timeline


def _slo_section(log: Any, slo: float) -> dict[str, Any]:
    over = log.count_greater_than(slo)
    return {"seconds": slo, "over": over, "fraction": over / log.latency_count()}


def _timeline_at_most(summary: LogSummary, rows: int | None) -> Timeline:
    """The summary's timeline, its neighbouring intervals merged pairwise until `rows` fit."""
    timeline = summary.timeline
    if rows is None:
        return timeline
    o = summary.options
    width = timeline.current_interval()
    while len(timeline.rows()) > rows:
        width *= 2
        coarser = Timeline(width, o.max_intervals, o.relative_accuracy)
        coarser.merge(timeline)
        timeline = coarser
    return timeline


def report_data(
    summary: LogSummary,
    slo: float | None = None,
    top: int | None = None,
    timeline_rows: int | None = None,
) -> dict[str, Any]:
    """The report as a JSON-ready dictionary (the fields in this module's docstring).

    With `timeline_rows`, the timeline has at most that many rows, each interval as wide as
    needed (a power of two times the summary's); otherwise it has every interval.
    """
    top = summary.options.top if top is None else top
    log = summary.log
    counts = summary.counts
    has_latency = log.latency_count() > 0
    span = summary.time_range
    seconds = (span[1] - span[0]) if span else 0.0
    low, high = log.unique_count_bounds(CLIENT_CONFIDENCE)
    timeline = _timeline_at_most(summary, timeline_rows)
    interval = timeline.current_interval()
    endpoints = []
    for key, count, error, sketch in summary.endpoint_rows(top):
        observed = sketch.latency_count() if sketch is not None else 0
        endpoints.append(
            {
                "key": key,
                "count": count,
                "error": error,
                "observed": observed,
                "p50": sketch.p50() if sketch is not None and observed else None,
                "p99": sketch.p99() if sketch is not None and observed else None,
            }
        )
    return {
        "version": REPORT_VERSION,
        "lines": {
            "read": counts.read,
            "parsed": counts.parsed,
            "bad": counts.bad,
            "skipped": counts.skipped,
            "bad_samples": [
                {"source": source, "line": number, "text": text}
                for source, number, text in counts.bad_lines
            ],
        },
        "input": {"sources": summary.sources, "bytes": summary.input_bytes},
        "time": None
        if span is None
        else {
            "start": span[0],
            "end": span[1],
            "seconds": seconds,
            "rate": counts.parsed / seconds if seconds > 0 else None,
        },
        "latency": None
        if not has_latency
        else {
            "count": log.latency_count(),
            **{name: log.percentile(q) for name, q in QUANTILES.items()},
            "max": _finite(summary.max_latency()),
            "relative_accuracy": summary.options.relative_accuracy,
        },
        "slo": None if slo is None or not has_latency else _slo_section(log, slo),
        "status": dict(zip(STATUS_CLASSES, summary.status)),
        "endpoints": endpoints,
        "clients": {"distinct": log.unique_count_unbiased(), "low": low, "high": high},
        "timeline": [
            {
                "start": start,
                "interval": interval,
                "count": count,
                "errors": errors,
                "rate": count / interval,
                "p50": p50,
                "p99": p99,
            }
            for start, count, errors, p50, _, p99, *_ in timeline.rows()
        ],
        "memory": {"summary_bytes": summary_bytes(summary), "peak_rss_bytes": peak_rss_bytes()},
    }


def seconds_text(value: float | None) -> str:
    """A latency in the unit that reads best."""
    if value is None:
        return "-"
    if value >= 1:
        return f"{value:.3f} s"
    if value >= 1e-3:
        return f"{value * 1e3:.2f} ms"
    return f"{value * 1e6:.1f} µs"


def _bytes_text(value: float) -> str:
    for unit in ("B", "KB", "MB", "GB"):
        if value < 1024 or unit == "GB":
            return f"{value:.1f} {unit}" if unit != "B" else f"{int(value)} B"
        value /= 1024
    return ""


def _utc(seconds: float) -> str:
    return dt.datetime.fromtimestamp(seconds, dt.UTC).strftime("%Y-%m-%d %H:%M:%S")


@dataclass
class Table:
    """One section of the report as rows of text, for either renderer."""

    title: str
    note: str
    headers: tuple[str, ...]
    rows: Sequence[tuple[str, ...]] = ()
    right: frozenset[int] = frozenset()  # columns aligned right (numbers)


# Exact figures shown beside the estimates (the demo's), by row: "latency.p50",
# "clients.distinct", "endpoint.<key>" (count, p50, p99).
Exact = dict[str, tuple[str, ...]]


def report_tables(data: dict[str, Any], exact: Exact | None = None) -> list[Table]:
    """The report as tables; `exact`, when given, adds its figures in columns of their own."""

    def beside(path: str, width: int) -> tuple[str, ...]:
        if exact is None:
            return ()
        return exact.get(path, ("",) * width)

    exact_headers = ("exact",) if exact is not None else ()
    tables = [_lines_table(data["lines"])]
    if data["time"] is not None:
        t = data["time"]
        rate = f"{t['rate']:,.1f}" if t["rate"] else "-"
        tables.append(
            Table(
                "time",
                "UTC",
                ("start", "end", "seconds", "requests/s"),
                [(_utc(t["start"]), _utc(t["end"]), f"{t['seconds']:,.0f}", rate)],
                frozenset({2, 3}),
            )
        )
    latency = data["latency"]
    if latency is None:
        tables.append(Table("latency", "none in this input", ()))
    else:
        note = (
            f"{latency['count']:,} requests, each figure within ±{latency['relative_accuracy']:.2%}"
        )
        if data["slo"] is not None:
            slo = data["slo"]
            note += f"; {slo['over']:,} over {seconds_text(slo['seconds'])} ({slo['fraction']:.3%})"
        rows = [
            (name, seconds_text(latency[name]), *beside(f"latency.{name}", 1))
            for name in (*QUANTILES, "max")
        ]
        tables.append(
            Table("latency", note, ("", "seconds", *exact_headers), rows, frozenset({1, 2}))
        )
    status = [(name, f"{count:,}") for name, count in data["status"].items() if count]
    if status:
        tables.append(
            Table("status", "requests per class", ("class", "requests"), status, frozenset({1}))
        )
    else:
        tables.append(Table("status", "none in this input", ()))
    clients = data["clients"]
    tables.append(
        Table(
            "clients",
            "distinct client addresses; low and high bound them with about 99.7% confidence",
            ("distinct", "low", "high", *exact_headers),
            [
                (
                    f"{clients['distinct']:,}",
                    f"{clients['low']:,}",
                    f"{clients['high']:,}",
                    *beside("clients.distinct", 1),
                )
            ],
            frozenset({0, 1, 2, 3}),
        )
    )
    if data["endpoints"]:
        exact_columns = ("exact count", "exact p50", "exact p99") if exact is not None else ()
        rows = [
            (
                e["key"],
                f"{e['count']:,}",
                f"{e['error']:,}",
                seconds_text(e["p50"]),
                seconds_text(e["p99"]),
                f"{e['observed']:,}",
                *beside(f"endpoint.{e['key']}", 3),
            )
            for e in data["endpoints"]
        ]
        tables.append(
            Table(
                "endpoints",
                "count is an upper bound, count - error a lower one; p50 and p99 cover the "
                "observed requests",
                ("key", "count", "± error", "p50", "p99", "observed", *exact_columns),
                rows,
                frozenset(range(1, 9)),
            )
        )
    if data["timeline"]:
        timeline = data["timeline"]
        tables.append(
            Table(
                "timeline",
                f"per {timeline[0]['interval']:g} s interval",
                ("start (UTC)", "requests/s", "p50", "p99", "5xx"),
                [
                    (
                        _utc(row["start"]),
                        f"{row['rate']:,.1f}",
                        seconds_text(row["p50"]),
                        seconds_text(row["p99"]),
                        f"{row['errors']:,}",
                    )
                    for row in timeline
                ],
                frozenset({1, 2, 3, 4}),
            )
        )
    memory = data["memory"]
    tables.append(
        Table(
            "memory",
            f"{_bytes_text(memory['summary_bytes'])} of sketches, "
            f"{_bytes_text(memory['peak_rss_bytes'])} peak process, for "
            f"{_bytes_text(data['input']['bytes'])} of input",
            (),
        )
    )
    return tables


def _lines_table(lines: dict[str, Any]) -> Table:
    table = Table(
        "lines",
        "",
        ("read", "parsed", "bad", "skipped"),
        [tuple(f"{lines[name]:,}" for name in ("read", "parsed", "bad", "skipped"))],
        frozenset({0, 1, 2, 3}),
    )
    if lines["bad_samples"]:
        table.note = "first bad lines: " + "; ".join(
            f"{s['source']}:{s['line']}: {s['text'][:100]}" for s in lines["bad_samples"]
        )
    return table


def text_report(data: dict[str, Any], exact: Exact | None = None) -> str:
    """The report as plain text: each table titled, its columns aligned."""
    out: list[str] = []
    for table in report_tables(data, exact):
        out.append(f"{table.title:<10} {table.note}".rstrip())
        if not table.headers:
            continue
        cells = [table.headers, *table.rows]
        widths = [max(len(row[i]) for row in cells) for i in range(len(table.headers))]
        for row in cells:
            aligned = (
                cell.rjust(width) if i in table.right else cell.ljust(width)
                for i, (cell, width) in enumerate(zip(row, widths))
            )
            out.append(("  " + "  ".join(aligned)).rstrip())
    return "\n".join(out) + "\n"


def rich_report(data: dict[str, Any], exact: Exact | None = None) -> Any:
    """The report as rich renderables (rich must be installed).

    Every text from the data is shown as it is, never read as rich markup: a key such as
    "GET /[id]" stays itself.
    """
    from rich import box
    from rich.console import Group
    from rich.table import Table as RichTable
    from rich.text import Text

    shown: list[Any] = []
    for table in report_tables(data, exact):
        heading = Text.assemble((table.title, "bold"), " ", table.note)
        shown.append(heading)
        if not table.headers:
            continue
        rich_table = RichTable(box=box.SIMPLE_HEAD, header_style="bold", padding=(0, 1))
        for i, header in enumerate(table.headers):
            rich_table.add_column(header, justify="right" if i in table.right else "left")
        for row in table.rows:
            rich_table.add_row(*(Text(cell) for cell in row))
        shown.append(rich_table)
    return Group(*shown)


def openmetrics_report(data: dict[str, Any]) -> str:
    """The headline figures in the OpenMetrics text format."""
    out = ["# TYPE tallyloom_requests counter"]
    out.append(f"tallyloom_requests_total {data['lines']['parsed']}")
    out.append("# TYPE tallyloom_bad_lines counter")
    out.append(f"tallyloom_bad_lines_total {data['lines']['bad']}")
    if data["latency"] is not None:
        out.append("# TYPE tallyloom_latency_seconds gauge")
        for name, q in QUANTILES.items():
            out.append(f'tallyloom_latency_seconds{{quantile="{q}"}} {data["latency"][name]!r}')
    out.append("# TYPE tallyloom_status counter")
    for name, count in data["status"].items():
        out.append(f'tallyloom_status_total{{class="{name}"}} {count}')
    out.append("# TYPE tallyloom_distinct_clients gauge")
    out.append(f"tallyloom_distinct_clients {data['clients']['distinct']}")
    out.append("# EOF")
    return "\n".join(out) + "\n"


def show_report(data: dict[str, Any], exact: Exact | None = None) -> None:
    """Prints the report: rich tables on a terminal when rich is installed, plain text otherwise."""
    if sys.stdout.isatty():
        try:
            from rich.console import Console
        except ImportError:
            pass
        else:
            Console().print(rich_report(data, exact))
            return
    sys.stdout.write(text_report(data, exact))
