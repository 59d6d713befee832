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
  clients                 {distinct, low, high}: low and high bound the distinct count with about
                          99.7% confidence (three standard errors)
  timeline                [{start, interval, count, errors, rate, p50, p99}]
  memory                  {summary_bytes, peak_rss_bytes}
"""

from __future__ import annotations

import datetime as dt
import math
import resource
import sys
from typing import Any

from tallyloom.logs.summary import STATUS_CLASSES, LogSummary

REPORT_VERSION = 1
_QUANTILES = {"p50": 0.5, "p90": 0.9, "p95": 0.95, "p99": 0.99, "p999": 0.999}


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


def report_data(
    summary: LogSummary, slo: float | None = None, top: int | None = None
) -> dict[str, Any]:
    """The report as a JSON-ready dictionary (the fields in this module's docstring)."""
    top = summary.options.top if top is None else top
    log = summary.log
    counts = summary.counts
    has_latency = log.latency_count() > 0
    span = summary.time_range
    seconds = (span[1] - span[0]) if span else 0.0
    precision = summary.options.hll_precision
    distinct = log.unique_count()
    spread = 3 * 1.04 / math.sqrt(1 << precision)
    interval = summary.timeline.current_interval()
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
            **{name: log.percentile(q) for name, q in _QUANTILES.items()},
            "max": _finite(summary.max_latency()),
            "relative_accuracy": summary.options.relative_accuracy,
        },
        "slo": None
        if slo is None or not has_latency
        else {
            "seconds": slo,
            "over": log.count_greater_than(slo),
            "fraction": log.count_greater_than(slo) / log.latency_count(),
        },
        "status": dict(zip(STATUS_CLASSES, summary.status)),
        "endpoints": endpoints,
        "clients": {
            "distinct": distinct,
            "low": max(0, math.floor(distinct * (1 - spread))),
            "high": math.ceil(distinct * (1 + spread)),
        },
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
            for start, count, errors, p50, _, p99, _ in summary.timeline.rows()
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


def text_report(data: dict[str, Any], exact: dict[str, Any] | None = None) -> str:
    """The report as plain text; `exact`, when given, holds true figures shown beside them."""

    def beside(path: str, shown: str) -> str:
        if exact is None or path not in exact:
            return shown
        truth = exact[path]
        return f"{shown:>12}   exact {truth}"

    out: list[str] = []
    lines = data["lines"]
    out.append(
        f"lines      {lines['read']:,} read, {lines['parsed']:,} parsed, {lines['bad']:,} bad, "
        f"{lines['skipped']:,} skipped"
    )
    out.extend(
        f"  bad      {sample['source']}:{sample['line']}: {sample['text'][:100]}"
        for sample in lines["bad_samples"]
    )
    if data["time"] is not None:
        t = data["time"]
        rate = f"{t['rate']:,.1f} requests/s" if t["rate"] else "-"
        out.append(
            f"time       {_utc(t['start'])} .. {_utc(t['end'])} UTC ({t['seconds']:,.0f} s, {rate})"
        )
    latency = data["latency"]
    if latency is None:
        out.append("latency    none in this input")
    else:
        accuracy = latency["relative_accuracy"]
        out.append(f"latency    {latency['count']:,} requests, each figure within ±{accuracy:.2%}")
        out.extend(
            "  " + beside(f"latency.{name}", f"{name:<5} {seconds_text(latency[name]):>12}")
            for name in (*_QUANTILES, "max")
        )
    if data["slo"] is not None:
        slo = data["slo"]
        out.append(
            f"slo        {slo['over']:,} requests over {seconds_text(slo['seconds'])} "
            f"({slo['fraction']:.3%})"
        )
    status = data["status"]
    out.append("status     " + "  ".join(f"{k} {v:,}" for k, v in status.items() if v))
    clients = data["clients"]
    out.append(
        beside(
            "clients.distinct",
            f"clients    {clients['distinct']:,} distinct "
            f"({clients['low']:,} .. {clients['high']:,})",
        )
    )
    if data["endpoints"]:
        out.append("endpoints  count (± error)      p50        p99   observed  key")
        for e in data["endpoints"]:
            row = (
                f"  {e['count']:>12,} ±{e['error']:<8,} {seconds_text(e['p50']):>10} "
                f"{seconds_text(e['p99']):>10} {e['observed']:>9,}  {e['key']}"
            )
            out.append(beside(f"endpoint.{e['key']}", row))
    if data["timeline"]:
        first = data["timeline"][0]
        out.append(
            f"timeline   per {first['interval']:g} s: start (UTC), requests/s, p50, p99, 5xx"
        )
        rows = data["timeline"]
        step = max(1, len(rows) // 24)  # a screenful; --json has every interval
        out.extend(
            f"  {_utc(row['start'])}  {row['rate']:>10,.1f} {seconds_text(row['p50']):>10} "
            f"{seconds_text(row['p99']):>10} {row['errors']:>8,}"
            for row in rows[::step]
        )
    memory = data["memory"]
    out.append(
        f"memory     {_bytes_text(memory['summary_bytes'])} of sketches, "
        f"{_bytes_text(memory['peak_rss_bytes'])} peak process, for "
        f"{_bytes_text(data['input']['bytes'])} of input"
    )
    return "\n".join(out) + "\n"


def openmetrics_report(data: dict[str, Any]) -> str:
    """The headline figures in the OpenMetrics text format."""
    out = ["# TYPE tallyloom_requests counter"]
    out.append(f"tallyloom_requests_total {data['lines']['parsed']}")
    out.append("# TYPE tallyloom_bad_lines counter")
    out.append(f"tallyloom_bad_lines_total {data['lines']['bad']}")
    if data["latency"] is not None:
        out.append("# TYPE tallyloom_latency_seconds gauge")
        for name, q in _QUANTILES.items():
            out.append(f'tallyloom_latency_seconds{{quantile="{q}"}} {data["latency"][name]!r}')
    out.append("# TYPE tallyloom_status counter")
    for name, count in data["status"].items():
        out.append(f'tallyloom_status_total{{class="{name}"}} {count}')
    out.append("# TYPE tallyloom_distinct_clients gauge")
    out.append(f"tallyloom_distinct_clients {data['clients']['distinct']}")
    out.append("# EOF")
    return "\n".join(out) + "\n"
