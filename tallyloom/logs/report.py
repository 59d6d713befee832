"""The report of a log summary: one dictionary (what --json prints), rendered as text or tables.

The dictionary's fields are stable; times are seconds since the epoch and latencies seconds:
  version                 3
  lines                   {read, parsed, bad, skipped, filtered, out_of_range, bad_samples:
                          [{source, line, text}]}: read = parsed + bad + skipped + filtered.
                          parsed lines are requests; bad ones are malformed (or not of the log's
                          format); skipped ones are not requests (blank lines, a CSV header);
                          filtered ones are requests the filters left out; out_of_range requests
                          (counted in parsed) had a timestamp far from the rest of the log's and
                          are left out of the time range and the timeline only
  filters                 {applied: [text], left_out}: the filters as asked for, and the requests
                          they left out (lines.filtered)
  bytes                   response bytes of every request (a missing size counts 0), exact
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
  endpoints               [{key, count, error, observed, p50, p99, bytes}]: count is an upper
                          bound, count - error a lower one (error 0: exact); p50/p99 cover the
                          `observed` requests, those with a latency since the endpoint last
                          entered the ranking: every one when error is 0, at least count - error
                          otherwise; bytes are the response bytes of the requests since then
  clients                 {distinct, low, high}: the distinct count, free of the classic
                          estimator's bias, and bounds holding it with 99.7% confidence
  timeline                [{start, interval, count, errors, rate, p50, p99, max, bytes}]: every
                          interval held, oldest first; count and errors (5xx) are requests, bytes
                          their response bytes (exact), the latency figures null where an
                          interval has none
  panels                  {name: {title, note, rows: [{column: value}]}}: rankings and exact
                          counts, each row's keys in display order, `note` saying what the counts
                          mean and their bounds. At most `top` rows each (per status code in
                          errors_by_path). status_codes is always there; the others only when
                          counted (--panels), user_agent_classes with user_agents. Rankings
                          give count (an upper bound), error (count - error is a lower one) and
                          share (count / requests):
                            clients         {client, count, error, share, 4xx, 4xx_error, 5xx,
                                            5xx_error}: 4xx and 5xx from rankings of the clients
                                            by those responses, bounded the same way
                            user_agents     {agent, class, count, error, share}
                            user_agent_classes  {class, count, share}: exact; class is browser,
                                            bot (or crawler), tool (command-line tool or
                                            library) or unknown, by a rule table
                            referrers       {host, count, error, share}: referrer URLs' hosts
                            hosts           {host, count, error, share}: the virtual host, where
                                            the format has one
                            status_codes    {status, count, share}: exact, by code
                            errors_by_path  {status, endpoint, count, error}: 4xx and 5xx
                                            responses by code, then count
  warnings                [text]: what a reader should know before trusting the figures
  memory                  {summary_bytes, peak_rss_bytes}
"""

from __future__ import annotations

import datetime as dt
import math
import os
import resource
import sys

from tallyloom._native import Timeline, TopK, classify_user_agent
from tallyloom.logs.summary import PANEL_CAPACITY, STATUS_CLASSES, LogSummary, bytes_in_width

# dataclasses and typing cost the command start-up time.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence
    from typing import Any

REPORT_VERSION = 3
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
    panels = sum(panel.memory_bytes() for panel in summary.panels.values())
    return (
        summary.log.memory_bytes()
        + summary.top.memory_bytes()
        + summary.timeline.memory_bytes()
        + endpoints
        + panels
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


def _endpoint(key: str, count: int, error: int, sketch: Any, sent: int) -> dict[str, Any]:
    observed = sketch.count() if sketch is not None else 0
    figures = dict.fromkeys(("p50", "p99"))
    if observed:
        low, high = sketch.min(), sketch.max()
        figures = {name: _clamped(sketch.quantile(q), low, high) for name, q in ENDPOINT_QUANTILES}
    return {
        "key": key,
        "count": count,
        "error": error,
        "observed": observed,
        **figures,
        "bytes": sent,
    }


def _ranked(summary: LogSummary, name: str, top: int) -> list[tuple[str, int, int]]:
    """A panel's ranking: (text, count, error), texts decoded."""
    return [
        (key.decode("utf-8", "replace"), count, error)
        for key, count, error in summary.panels[name].top(top)
        if isinstance(key, bytes)
    ]


def _bounded(panel: TopK, key: bytes) -> tuple[int, int]:
    """A key's count in a ranking and its error: exact when monitored from the start."""
    for found, count, error in panel.top():
        if found == key:
            return count, error
    return panel.estimate(key), panel.estimate(key)


def _share(count: int, requests: int) -> float:
    return count / requests if requests else 0.0


def _ranking_note(name: str, what: str) -> str:
    capacity = PANEL_CAPACITY[name]
    return (
        f"{what}; count is an upper bound and count - error a lower one, error at most "
        f"requests / {capacity:,} ({capacity:,} counters); share is count / requests"
    )


def panels_of(summary: LogSummary, top: int) -> dict[str, dict[str, Any]]:
    """The panels of report_data (see this module's docstring)."""
    requests = summary.counts.parsed
    panels: dict[str, dict[str, Any]] = {}

    def ranking(name: str, title: str, what: str, column: str) -> None:
        panels[name] = {
            "title": title,
            "note": _ranking_note(name, what),
            "rows": [
                {column: text, "count": count, "error": error, "share": _share(count, requests)}
                for text, count, error in _ranked(summary, name, top)
            ],
        }

    client_rows = []
    for text, count, error in _ranked(summary, "clients", top):
        key = text.encode()
        client_4xx, error_4xx = _bounded(summary.panels["clients_4xx"], key)
        client_5xx, error_5xx = _bounded(summary.panels["clients_5xx"], key)
        client_rows.append(
            {
                "client": text,
                "count": count,
                "error": error,
                "share": _share(count, requests),
                "4xx": client_4xx,
                "4xx_error": error_4xx,
                "5xx": client_5xx,
                "5xx_error": error_5xx,
            }
        )
    panels["clients"] = {
        "title": "Top clients",
        "note": _ranking_note("clients", "requests per client address")
        + "; 4xx and 5xx come from rankings of their own, bounded the same way",
        "rows": client_rows,
    }
    panels["user_agents"] = {
        "title": "User agents",
        "note": _ranking_note("user_agents", "requests per user agent (cut to 256 bytes)")
        + "; class by the rule table (bot, tool, browser, unknown)",
        "rows": [
            {
                "agent": text,
                "class": classify_user_agent(text),
                "count": count,
                "error": error,
                "share": _share(count, requests),
            }
            for text, count, error in _ranked(summary, "user_agents", top)
        ],
    }
    panels["user_agent_classes"] = {
        "title": "User agent classes",
        "note": "requests per class of user agent, exact: bot (or crawler), tool (command-line "
        "tool or library), browser, unknown (none given, or no rule matched)",
        "rows": [
            {"class": name, "count": count, "share": _share(count, requests)}
            for name, count in summary.agent_classes.items()
        ],
    }
    ranking(
        "referrers", "Referrers", "requests per referrer host (none given: not counted)", "host"
    )
    ranking("hosts", "Virtual hosts", "requests per virtual host, where the format has one", "host")
    panels["status_codes"] = {
        "title": "Status codes",
        "note": "requests per status code in 100-599, exact",
        "rows": [
            {"status": code, "count": count, "share": _share(count, requests)}
            for code, count in sorted(summary.status_codes.items())
        ],
    }
    by_status: dict[int, list[dict[str, Any]]] = {}
    for text, count, error in _ranked(summary, "errors_by_path", PANEL_CAPACITY["errors_by_path"]):
        status, _, endpoint = text.partition(" ")
        rows = by_status.setdefault(int(status), [])
        if len(rows) < top:
            rows.append(
                {"status": int(status), "endpoint": endpoint, "count": count, "error": error}
            )
    panels["errors_by_path"] = {
        "title": "Errors by endpoint",
        "note": _ranking_note(
            "errors_by_path", "4xx and 5xx responses per status code and endpoint"
        ).replace("share is count / requests", f"at most {top} per status code"),
        "rows": [row for status in sorted(by_status) for row in by_status[status]],
    }
    # The status codes are always counted; the rest when asked for.
    shown = {"status_codes", *summary.panels_counted}
    if "user_agents" in shown:
        shown.add("user_agent_classes")
    return {name: panel for name, panel in panels.items() if name in shown}


def _interval_bytes(summary: LogSummary, interval: float) -> dict[int, int]:
    """Response bytes per interval of the (possibly coarsened) timeline's width."""
    return bytes_in_width(summary.interval_bytes, summary.bytes_width, interval)


ENDPOINT_QUANTILES = (("p50", 0.5), ("p99", 0.99))
# The option that names each role's field, for the warnings.
_FIELD_OPTION = {
    "latency": "--latency-field",
    "time": "--time-field",
    "client": "--client-field",
    "status": "--status-field",
    "key": "--key-field (or --method-field and --path-field)",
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
    interval_bytes = _interval_bytes(summary, interval)
    return {
        "version": REPORT_VERSION,
        "lines": {
            "read": counts.read,
            "parsed": counts.parsed,
            "bad": counts.bad,
            "skipped": counts.skipped,
            "filtered": counts.filtered,
            "out_of_range": counts.out_of_range,
            "bad_samples": [
                {"source": source, "line": number, "text": text}
                for source, number, text in counts.bad_lines
            ],
        },
        "filters": {"applied": summary.filters_applied, "left_out": counts.filtered},
        "bytes": summary.sent_bytes,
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
                "bytes": interval_bytes.get(round(start / interval), 0),
            }
            for start, count, errors, p50, _, p99, row_max, latencies in timeline.rows()
        ],
        "panels": panels_of(summary, top),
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


def rate_text(value: float | None) -> str:
    """Requests per second: one decimal, or two significant digits below one.

    A quiet log's rate would otherwise read 0.0.
    """
    if value is None:
        return "-"
    return f"{value:,.1f}" if value >= 1 or value == 0 else f"{value:.2g}"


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


class Table:
    """One section of the report as rows of text, for either renderer."""

    def __init__(
        self,
        title: str,
        note: str,
        headers: tuple[str, ...],
        rows: Sequence[tuple[str, ...]] = (),
        right: frozenset[int] = frozenset(),  # columns aligned right (numbers)
    ) -> None:
        self.title = title
        self.note = note
        self.headers = headers
        self.rows = rows
        self.right = right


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
    if data["filters"]["applied"]:
        filters = data["filters"]
        tables.append(
            Table(
                "filters",
                f"{'; '.join(filters['applied'])}: {filters['left_out']:,} request(s) left out",
                (),
            )
        )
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
        tables.append(
            Table(
                "time",
                "UTC",
                ("start", "end", "seconds", "requests/s"),
                [(_utc(t["start"]), _utc(t["end"]), f"{t['seconds']:,.0f}", rate_text(t["rate"]))],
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
                bytes_text(e["bytes"]),
                *beside(f"endpoint.{e['key']}", 3),
            )
            for e in data["endpoints"]
        ]
        tables.append(
            Table(
                "endpoints",
                "count is an upper bound, count - error a lower one; p50 and p99 cover the "
                "observed requests with a latency: all of them where error is 0; bytes are "
                "theirs",
                ("key", "count", "± error", "p50", "p99", "observed", "bytes", *exact_columns),
                rows,
                frozenset(range(1, 10)),
            )
        )
    if data["timeline"]:
        timeline = data["timeline"]
        tables.append(
            Table(
                "timeline",
                f"per {timeline[0]['interval']:g} s interval",
                ("start (UTC)", "requests", "requests/s", "5xx", "p50", "p99", "bytes"),
                [
                    (
                        _utc(row["start"]),
                        f"{row['count']:,}",
                        rate_text(row["rate"]),
                        f"{row['errors']:,}",
                        seconds_text(row["p50"]),
                        seconds_text(row["p99"]),
                        bytes_text(row["bytes"]),
                    )
                    for row in timeline
                ],
                frozenset({1, 2, 3, 4, 5, 6}),
            )
        )
    tables.append(Table("bytes", f"{bytes_text(data['bytes'])} sent in responses", ()))
    tables.extend(_panel_table(panel) for panel in data["panels"].values() if panel["rows"])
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


_LINE_COUNTS = ("read", "parsed", "bad", "skipped", "filtered", "out_of_range")


def _lines_table(lines: dict[str, Any]) -> Table:
    return Table(
        "lines",
        "read = parsed + bad + skipped + filtered; parsed: requests; bad: malformed; skipped: "
        "not requests (blank, a header); filtered: requests the filters left out; out of "
        "range: requests with a far-off time, kept out of the timeline",
        ("read", "parsed", "bad", "skipped", "filtered", "out of range"),
        [tuple(f"{lines[name]:,}" for name in _LINE_COUNTS)],
        frozenset(range(6)),
    )


def _cell(column: str, value: Any) -> str:
    if isinstance(value, float):
        return f"{value:.1%}" if column == "share" else f"{value:,.3g}"
    if isinstance(value, int):
        return f"{value:,}" if column != "status" else str(value)
    return shown_key(str(value))


def _panel_table(panel: dict[str, Any]) -> Table:
    """A panel of the report data as a table: its rows' keys are its columns."""
    rows = panel["rows"]
    headers = tuple(rows[0])
    numbers = frozenset(
        i for i, column in enumerate(headers) if not isinstance(rows[0][column], str)
    )
    return Table(
        panel["title"].lower(),
        panel["note"],
        headers,
        [tuple(_cell(column, row[column]) for column in headers) for row in rows],
        numbers,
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
    out.append("# TYPE tallyloom_filtered_lines counter")
    out.append(f"tallyloom_filtered_lines_total {data['lines']['filtered']}")
    out.append("# TYPE tallyloom_response_bytes counter")
    out.append(f"tallyloom_response_bytes_total {data['bytes']}")
    out.append("# TYPE tallyloom_status_code counter")
    out.extend(
        f'tallyloom_status_code_total{{code="{row["status"]}"}} {row["count"]}'
        for row in data["panels"]["status_codes"]["rows"]
    )
    out.append("# TYPE tallyloom_panel_requests counter")
    out.append(
        "# HELP tallyloom_panel_requests Requests of the top entries of each panel (upper "
        "bounds but for user_agent_classes)"
    )
    for name, panel in data["panels"].items():
        if name == "status_codes":
            continue
        for row in panel["rows"]:
            labels = ",".join(
                f'{column}="{label_value(str(value))}"'
                for column, value in row.items()
                if isinstance(value, str) or column == "status"
            )
            out.append(f'tallyloom_panel_requests_total{{panel="{name}",{labels}}} {row["count"]}')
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
