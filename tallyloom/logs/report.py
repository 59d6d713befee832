"""The report of a log summary: one dictionary (what --json prints), rendered as text or tables.

The dictionary's fields are stable; times are seconds since the epoch and latencies seconds:
  version                 2
  lines                   {read, parsed, bad, skipped, out_of_range, bad_samples: [{source, line,
                          text}]}: read = parsed + bad + skipped. parsed lines are requests; bad
                          ones are malformed (or not of the log's format); skipped ones are not
                          requests (blank lines, a CSV header); out_of_range requests (counted in
                          parsed) had a timestamp far from the rest of the log's and are left out
                          of the time range and the timeline only
  input                   {sources: [...], bytes}  (bytes after decompression)
  time                    {start, end, seconds, rate} (rate: parsed requests per second) or null
  latency                 {count, p50, p90, p95, p99, p999, min, max, relative_accuracy} or null:
                          count is the requests with a latency; each percentile is within
                          relative_accuracy of the true one, and within [min, max], which are exact
  slo                     {seconds, over, fraction, exact, low, high} or null: requests slower than
                          `seconds`, counted exactly while reading (exact true, low = high = over)
                          or estimated from the latency sketch between low and high
  status                  {other, 1xx, 2xx, 3xx, 4xx, 5xx}: every request in one class; other is
                          no status or one outside 100-599
  endpoints               [{key, count, error, observed, p50, p99}]: count is an upper bound,
                          count - error a lower one (error 0: exact); p50/p99 cover the `observed`
                          requests, those with a latency since the endpoint last entered the
                          ranking: every one when error is 0, at least count - error otherwise
  clients                 {distinct, low, high}: the distinct count, free of the classic
                          estimator's bias, and bounds holding it with 99.7% confidence
  timeline                [{start, interval, count, errors, rate, p50, p99, max}]: every interval
                          held, oldest first; count and errors (5xx) are requests, the latency
                          figures null where an interval has none
  warnings                [text]: what a reader should know before trusting the figures
  memory                  {summary_bytes, peak_rss_bytes}
"""

from __future__ import annotations

import datetime as dt
import math
import os
import resource
import sys
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from tallyloom._native import Timeline
from tallyloom.logs.summary import STATUS_CLASSES, LogSummary

REPORT_VERSION = 2
# A median latency above this many seconds is more likely a field read in the wrong unit.
IMPLAUSIBLE_MEDIAN = 1000.0
# Keys longer than this are cut in tables meant for reading (the JSON keeps them whole).
SHOWN_KEY_CHARS = 60
CLIENT_CONFIDENCE = 0.997
# Timeline rows in a report meant for reading: about a screenful.
SCREEN_ROWS = 30
QUANTILES = {"p50": 0.5, "p90": 0.9, "p95": 0.95, "p99": 0.99, "p999": 0.999}


def _finite(value: float | None) -> float | None:
    return value if value is not None and math.isfinite(value) else None


def _clamped(value: float, low: float, high: float) -> float | None:
    """A percentile moved into its group's exact [low, high], which only brings it nearer."""
    return _finite(min(max(value, low), high))


def peak_rss_bytes() -> int:
    """This process's peak resident memory."""
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak if sys.platform == "darwin" else peak * 1024


def summary_bytes(summary: LogSummary) -> int:
    """Memory held by the sketches (the rest of the process is the interpreter)."""
    endpoints = sum(sketch.memory_bytes() for sketch in summary.endpoints.values())
    return (
        summary.log.memory_bytes()
        + summary.top.memory_bytes()
        + summary.timeline.memory_bytes()
        + endpoints
    )


def _slo_section(summary: LogSummary, slo: float) -> dict[str, Any]:
    log = summary.log
    count = log.latency_count()
    if summary.options.slo == slo:
        over = low = high = summary.slo_over
        exact = True
    else:
        # A latency v lies in a bin whose value r is within relative accuracy a of it, so
        # v > slo when r > slo (1 + a), and r > slo (1 - a) when v > slo.
        a = summary.options.relative_accuracy
        over = log.count_greater_than(slo)
        low, high = log.count_greater_than(slo * (1 + a)), log.count_greater_than(slo * (1 - a))
        exact = False
    return {
        "seconds": slo,
        "over": over,
        "fraction": over / count,
        "exact": exact,
        "low": low,
        "high": high,
    }


def _timeline_at_most(summary: LogSummary, rows: int | None) -> Timeline:
    """The summary's timeline with at most `rows` intervals spanning the log.

    Intervals widen as they do when a log spans more: along round widths, or doubling.
    """
    timeline = summary.timeline
    if rows is None or len(timeline.rows()) <= rows:
        return timeline
    o = summary.options
    coarser = Timeline(
        timeline.current_interval(),
        rows,
        o.relative_accuracy,
        round_widths=summary.round_widths,
        bin_limit=summary.bin_limit,
    )
    coarser.merge(timeline)
    return coarser


def _endpoint(key: str, count: int, error: int, sketch: Any) -> dict[str, Any]:
    observed = sketch.count() if sketch is not None else 0
    figures = dict.fromkeys(("p50", "p99"))
    if observed:
        low, high = sketch.min(), sketch.max()
        figures = {name: _clamped(sketch.quantile(q), low, high) for name, q in ENDPOINT_QUANTILES}
    return {"key": key, "count": count, "error": error, "observed": observed, **figures}


ENDPOINT_QUANTILES = (("p50", 0.5), ("p99", 0.99))
# The option that names each role's field, for the warnings.
_FIELD_OPTION = {
    "latency": "--latency",
    "time": "--time",
    "client": "--client",
    "status": "--status",
    "key": "--key (or --method and --path)",
}


def warnings_of(summary: LogSummary) -> list[str]:
    """What a reader should know before trusting the figures."""
    found = [
        f"{source}: {reason} (what came before is counted)" for source, reason in summary.failures
    ]
    out_of_range = summary.counts.out_of_range
    if out_of_range:
        found.append(
            f"{out_of_range:,} request(s) with a timestamp far from the rest of the log's, left "
            "out of the time range and the timeline"
        )
    for role, names in summary.field_names.items():
        if role not in summary.roles_seen and summary.counts.parsed:
            option = _FIELD_OPTION[role]
            found.append(
                f"no request had a {role} field (looked for {', '.join(names)}): name it with "
                f"{option}"
            )
    log = summary.log
    if log.latency_count() and log.p50() > IMPLAUSIBLE_MEDIAN:
        found.append(
            f"the median latency is {seconds_text(log.p50())}: is the latency in another unit? "
            "(give --unit ms, us or ns)"
        )
    return found


def report_data(
    summary: LogSummary,
    slo: float | None = None,
    top: int | None = None,
    timeline_rows: int | None = None,
) -> dict[str, Any]:
    """The report as a JSON-ready dictionary (the fields in this module's docstring).

    With `timeline_rows`, the timeline has at most that many rows, each interval as wide as
    needed (a power of two times the summary's); otherwise it has every interval. `slo`
    defaults to the one the summary counted while reading.
    """
    top = summary.options.top if top is None else top
    slo = summary.options.slo if slo is None else slo
    log = summary.log
    counts = summary.counts
    has_latency = log.latency_count() > 0
    span = summary.time_range
    seconds = (span[1] - span[0]) if span else 0.0
    low, high = log.unique_count_bounds(CLIENT_CONFIDENCE)
    timeline = _timeline_at_most(summary, timeline_rows)
    interval = timeline.current_interval()
    fastest, slowest = summary.latency_range or (math.nan, math.nan)
    return {
        "version": REPORT_VERSION,
        "lines": {
            "read": counts.read,
            "parsed": counts.parsed,
            "bad": counts.bad,
            "skipped": counts.skipped,
            "out_of_range": counts.out_of_range,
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
            **{
                name: _clamped(log.percentile(q), fastest, slowest) for name, q in QUANTILES.items()
            },
            "min": _finite(fastest),
            "max": _finite(slowest),
            "relative_accuracy": summary.options.relative_accuracy,
        },
        "slo": None if slo is None or not has_latency else _slo_section(summary, slo),
        "status": dict(zip(STATUS_CLASSES, summary.status)),
        "endpoints": [_endpoint(*row) for row in summary.endpoint_rows(top)],
        "clients": {"distinct": log.unique_count_unbiased(), "low": low, "high": high},
        "timeline": [
            {
                "start": start,
                "interval": interval,
                "count": count,
                "errors": errors,
                "rate": count / interval,
                "p50": _clamped(p50, 0.0, row_max) if latencies else None,
                "p99": _clamped(p99, 0.0, row_max) if latencies else None,
                "max": _finite(row_max),
            }
            for start, count, errors, p50, _, p99, row_max, latencies in timeline.rows()
        ],
        "warnings": warnings_of(summary),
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


def bytes_text(value: float) -> str:
    """A size in bytes, in binary units (KiB = 1,024 bytes)."""
    for unit in ("B", "KiB", "MiB", "GiB"):
        if value < 1024 or unit == "GiB":
            return f"{value:.1f} {unit}" if unit != "B" else f"{int(value)} B"
        value /= 1024
    return ""


def shown_key(key: str, width: int = SHOWN_KEY_CHARS) -> str:
    """A key cut to `width` characters, its end marked with an ellipsis, for tables to read."""
    return key if len(key) <= width else key[: width - 1] + "…"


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
    if data["lines"]["bad_samples"]:
        tables.append(
            Table(
                "bad lines",
                "the first ones",
                ("source", "line", "text"),
                [
                    (s["source"], f"{s['line']:,}", shown_key(s["text"]))
                    for s in data["lines"]["bad_samples"]
                ],
                frozenset({1}),
            )
        )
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
            over = f"{slo['over']:,}" if slo["exact"] else f"about {slo['over']:,}"
            note += f"; {over} over {seconds_text(slo['seconds'])} ({slo['fraction']:.3%})"
            if not slo["exact"]:
                note += f", between {slo['low']:,} and {slo['high']:,}"
        rows = [
            (name, seconds_text(latency[name]), *beside(f"latency.{name}", 1))
            for name in ("min", *QUANTILES, "max")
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
                shown_key(e["key"]),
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
                "observed requests with a latency: all of them where error is 0",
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
                ("start (UTC)", "requests", "requests/s", "5xx", "p50", "p99"),
                [
                    (
                        _utc(row["start"]),
                        f"{row['count']:,}",
                        f"{row['rate']:,.1f}",
                        f"{row['errors']:,}",
                        seconds_text(row["p50"]),
                        seconds_text(row["p99"]),
                    )
                    for row in timeline
                ],
                frozenset({1, 2, 3, 4, 5}),
            )
        )
    if data["warnings"]:
        tables.append(Table("warnings", "; ".join(data["warnings"]), ()))
    memory = data["memory"]
    tables.append(
        Table(
            "memory",
            f"{bytes_text(memory['summary_bytes'])} of sketches, "
            f"{bytes_text(memory['peak_rss_bytes'])} peak process, for "
            f"{bytes_text(data['input']['bytes'])} of input",
            (),
        )
    )
    return tables


_LINE_COUNTS = ("read", "parsed", "bad", "skipped", "out_of_range")


def _lines_table(lines: dict[str, Any]) -> Table:
    return Table(
        "lines",
        "parsed: requests; bad: malformed; skipped: not requests (blank, a header); "
        "out of range: requests with a far-off time, kept out of the timeline",
        ("read", "parsed", "bad", "skipped", "out of range"),
        [tuple(f"{lines[name]:,}" for name in _LINE_COUNTS)],
        frozenset(range(5)),
    )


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


def label_value(text: str) -> str:
    """A label value in the OpenMetrics text format's escaping."""
    return text.replace("\\", "\\\\").replace("\n", "\\n").replace('"', '\\"')


def openmetrics_report(data: dict[str, Any]) -> str:
    """The headline figures in the OpenMetrics text format."""
    return "\n".join([*openmetrics_families(data), "# EOF"]) + "\n"


def openmetrics_families(data: dict[str, Any]) -> list[str]:
    """The lines of the headline figures' metric families, without the closing # EOF."""
    out = ["# TYPE tallyloom_requests counter"]
    out.append(f"tallyloom_requests_total {data['lines']['parsed']}")
    out.append("# TYPE tallyloom_bad_lines counter")
    out.append(f"tallyloom_bad_lines_total {data['lines']['bad']}")
    latency = data["latency"]
    if latency is not None:
        accuracy = latency["relative_accuracy"]
        out.append("# TYPE tallyloom_latency_seconds summary")
        out.append(
            f"# HELP tallyloom_latency_seconds Request latency; quantiles within {accuracy:g}"
        )
        for name, q in QUANTILES.items():
            out.append(f'tallyloom_latency_seconds{{quantile="{q}"}} {latency[name]!r}')
        out.append(f"tallyloom_latency_seconds_count {latency['count']}")
        out.append("# TYPE tallyloom_latency_max_seconds gauge")
        out.append(f"tallyloom_latency_max_seconds {latency['max']!r}")
    if data["slo"] is not None:
        slo = data["slo"]
        out.append("# TYPE tallyloom_slower_than_slo gauge")
        out.append(f'tallyloom_slower_than_slo{{seconds="{slo["seconds"]!r}"}} {slo["over"]}')
    out.append("# TYPE tallyloom_status counter")
    for name, count in data["status"].items():
        out.append(f'tallyloom_status_total{{class="{name}"}} {count}')
    out.append("# TYPE tallyloom_distinct_clients gauge")
    out.append(f"tallyloom_distinct_clients {data['clients']['distinct']}")
    if data["endpoints"]:
        out.append("# TYPE tallyloom_endpoint_requests counter")
        out.append(
            "# HELP tallyloom_endpoint_requests Requests of the top endpoints (upper bounds)"
        )
        out.extend(
            f'tallyloom_endpoint_requests_total{{endpoint="{label_value(e["key"])}"}} {e["count"]}'
            for e in data["endpoints"]
        )
        out.append("# TYPE tallyloom_endpoint_latency_seconds gauge")
        for e in data["endpoints"]:
            for name, q in ENDPOINT_QUANTILES:
                if e[name] is not None:
                    labels = f'endpoint="{label_value(e["key"])}",quantile="{q}"'
                    out.append(f"tallyloom_endpoint_latency_seconds{{{labels}}} {e[name]!r}")
    return out


def show_report(data: dict[str, Any], exact: Exact | None = None) -> None:
    """Prints the report: rich tables on a terminal when rich is installed, plain text otherwise.

    Rich decides what is a terminal, so FORCE_COLOR and TTY_COMPATIBLE make it one and NO_COLOR
    keeps the tables without colour.
    """
    if _may_be_terminal():
        try:
            from rich.console import Console
        except ImportError:
            pass
        else:
            console = Console()
            if console.is_terminal:
                console.print(rich_report(data, exact))
                return
    sys.stdout.write(text_report(data, exact))


def _may_be_terminal() -> bool:
    """Whether rich could take standard output for a terminal, asked without importing rich.

    Rich costs more start-up time than a short report takes; it only calls a file that is not a
    tty a terminal when TTY_COMPATIBLE or FORCE_COLOR says so.
    """
    if "TTY_COMPATIBLE" in os.environ or "FORCE_COLOR" in os.environ:
        return True
    isatty = getattr(sys.stdout, "isatty", None)
    try:
        return isatty is not None and bool(isatty())
    except ValueError:  # closed
        return False
