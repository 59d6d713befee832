"""`--html FILE`: the report as one web page that needs no other file and loads nothing.

The page holds the report `--json` prints, with every interval of the timeline: the overview
(requests, time range, rate, latency percentiles, 5xx share, distinct clients, memory), the
latency histogram and percentile curve drawn from the sketch, the timeline (requests and 5xx
per second, p50 and p99 per interval, an interval's figures shown on hover), the filters applied
and how accurate each figure is, and every section as a table that a click on a header sorts
(numbers from the largest, a second click turns the order round).

Its content security policy forbids every load and lets only the page's own style and script
run, named by their hashes, so a text from the log that slipped through could neither run nor
call out; and every text from the log (keys, agents, paths, file names) is escaped. The charts
are inline SVG drawn here; the script only sorts the tables and shows the hover values, which it
reads from the timeline's table.
"""

from __future__ import annotations

import base64
import datetime as dt
import hashlib
import html
import importlib.resources
import math
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from tallyloom.logs.plot import latency_histogram
from tallyloom.logs.report import QUANTILES, bytes_text, rate_text, seconds_text
from tallyloom.logs.summary import LogSummary

# The percentile curve's points per power of ten of the tail (90 %, 99 %, 99.9 % ...), and its
# deepest tail: past 1 - 1/count a percentile is the maximum.
_CURVE_POINTS_PER_NINE = 24
_CURVE_MOST_NINES = 6
_PERCENTILE_NAMES = {"p50": "p50", "p90": "p90", "p95": "p95", "p99": "p99", "p999": "p99.9"}
_MARKED = ("p50", "p99", "p999")


@dataclass(frozen=True)
class LatencyDistribution:
    """What the latency sketch holds beyond the report's named percentiles.

    `edges` and `counts` are a histogram (log-spaced bars, seconds); `curve` is (quantile,
    seconds) from the fastest request to the deep tail.
    """

    edges: Sequence[float]
    counts: Sequence[int]
    curve: Sequence[tuple[float, float]]


def latency_distribution(summary: LogSummary) -> LatencyDistribution | None:
    """The histogram and percentile curve of the summary's latencies, or None without any."""
    log = summary.log
    count = log.latency_count()
    if not count or summary.latency_range is None:
        return None
    fastest, slowest = summary.latency_range
    steps = int(min(math.log10(count), _CURVE_MOST_NINES) * _CURVE_POINTS_PER_NINE)
    quantiles = [1 - 10 ** (-step / _CURVE_POINTS_PER_NINE) for step in range(steps + 1)]
    curve = [(q, min(max(log.percentile(q), fastest), slowest)) for q in quantiles]
    edges, counts = latency_histogram(summary)
    return LatencyDistribution(edges, counts, curve)


def write_html(summary: LogSummary, data: dict[str, Any], path: str) -> None:
    """Writes the page; `data` is the report of `summary` (report_data, every interval)."""
    page = html_report(data, latency_distribution(summary))
    # A file name that is not UTF-8 reaches the page as its escapes rather than failing.
    Path(path).write_text(page, encoding="utf-8", errors="backslashreplace")


def html_report(data: dict[str, Any], distribution: LatencyDistribution | None = None) -> str:
    """The page of a report (report_data's dictionary).

    Without `distribution`, the latency curve joins the report's named percentiles.
    """
    parts = [
        _header(data),
        _overview(data),
        _about(data),
        _latency_section(data, distribution),
        _timeline_chart(data["timeline"]),
        _tables(data),
        _footer(data),
    ]
    style = _asset("html_report.css")
    script = _asset("html_report.js")
    policy = (
        f"default-src 'none'; style-src {_digest(style)}; script-src {_digest(script)}; "
        "base-uri 'none'; form-action 'none'"
    )
    return (
        "<!DOCTYPE html>\n"
        '<html lang="en">\n<head>\n<meta charset="utf-8">\n'
        f'<meta http-equiv="Content-Security-Policy" content="{policy}">\n'
        '<meta name="viewport" content="width=device-width, initial-scale=1">\n'
        f"<title>{_title(data)}</title>\n<style>{style}</style>\n</head>\n<body>\n<main>\n"
        + "\n".join(part for part in parts if part)
        + f"\n</main>\n<script>{script}</script>\n</body>\n</html>\n"
    )


def _asset(name: str) -> str:
    return importlib.resources.files("tallyloom.logs").joinpath(name).read_text(encoding="utf-8")


def _digest(text: str) -> str:
    return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode()).digest()).decode() + "'"


def _e(value: object) -> str:
    """Any value as escaped text, for an element's text or a quoted attribute."""
    return html.escape(str(value), quote=True)


def _utc(seconds: float, pattern: str = "%Y-%m-%d %H:%M:%S") -> str:
    return dt.datetime.fromtimestamp(seconds, dt.UTC).strftime(pattern)


def _title(data: dict[str, Any]) -> str:
    sources = data["input"]["sources"]
    named = sources[0] if len(sources) == 1 else f"{len(sources):,} inputs"
    return _e(f"tallyloom report: {named}")


def _header(data: dict[str, Any]) -> str:
    sources = data["input"]["sources"]
    shown = ", ".join(sources[:5]) + (f" and {len(sources) - 5:,} more" if len(sources) > 5 else "")
    about = f"{shown or 'no input'} ({bytes_text(data['input']['bytes'])})"
    if data["time"] is not None:
        t = data["time"]
        about += f" · {_utc(t['start'])} to {_utc(t['end'])} UTC"
    return f'<header><h1>tallyloom report</h1><p class="sub">{_e(about)}</p></header>'


def _card(name: str, label: str, value: str, raw: object, detail: str = "") -> str:
    return (
        f'<div class="card" id="overview-{name}"><div class="label">{_e(label)}</div>'
        f'<div class="value" data-v="{_e(raw)}">{_e(value)}</div>'
        f'<div class="detail">{_e(detail)}</div></div>'
    )


def _duration(seconds: float) -> str:
    if seconds < 120:
        return f"{seconds:,.0f} s"
    if seconds < 2 * 3600:
        return f"{seconds / 60:,.1f} min"
    if seconds < 2 * 86400:
        return f"{seconds / 3600:,.1f} h"
    return f"{seconds / 86400:,.1f} days"


def _overview(data: dict[str, Any]) -> str:
    lines = data["lines"]
    left_out = ", ".join(
        f"{lines[kind]:,} {kind}" for kind in ("bad", "skipped", "filtered") if kind in lines
    )
    cards = [
        _card(
            "parsed",
            "requests",
            f"{lines['parsed']:,}",
            lines["parsed"],
            f"of {lines['read']:,} lines; {left_out}",
        )
    ]
    t = data["time"]
    if t is not None:
        cards.append(
            _card(
                "span",
                "time range",
                _duration(t["seconds"]),
                t["seconds"],
                f"from {_utc(t['start'], '%Y-%m-%d %H:%M')} UTC",
            )
        )
        rate = t["rate"]
        cards.append(
            _card("rate", "requests per second", rate_text(rate), rate or "", "over the range")
        )
    latency = data["latency"]
    if latency is not None:
        accuracy = f"within ±{latency['relative_accuracy']:.2%}"
        cards.extend(
            _card(name, f"latency {label}", seconds_text(latency[name]), latency[name], accuracy)
            for name, label in _PERCENTILE_NAMES.items()
            if name in _MARKED
        )
    slo = data["slo"]
    if slo is not None:
        over = (
            f"{slo['over']:,}"
            if slo["exact"]
            else f"about {slo['over']:,} ({slo['low']:,} to {slo['high']:,})"
        )
        detail = f"{over} slower than {seconds_text(slo['seconds'])}"
        cards.append(_card("slo", "over the SLO", f"{slo['fraction']:.2%}", slo["over"], detail))
    total = sum(data["status"].values())
    errors = data["status"].get("5xx", 0)
    share = errors / total if total else 0.0
    cards.append(_card("5xx", "5xx responses", f"{share:.2%}", errors, f"{errors:,} requests"))
    clients = data["clients"]
    cards.append(
        _card(
            "clients",
            "distinct clients",
            f"{clients['distinct']:,}",
            clients["distinct"],
            f"{clients['low']:,} to {clients['high']:,} at 99.7%",
        )
    )
    sent = _bytes_sent(data)
    if sent is not None:
        cards.append(_card("bytes", "bytes sent", bytes_text(sent), sent, f"{sent:,} bytes"))
    memory = data["memory"]
    cards.append(
        _card(
            "memory",
            "memory",
            bytes_text(memory["summary_bytes"]),
            memory["summary_bytes"],
            f"of sketches; {bytes_text(memory['peak_rss_bytes'])} peak process",
        )
    )
    # As few rows as six to a row need, filled evenly.
    rows = math.ceil(len(cards) / 6)
    columns = math.ceil(len(cards) / rows)
    return f'<section id="overview" class="cards of-{columns}">{"".join(cards)}</section>'


def _bytes_sent(data: dict[str, Any]) -> int | None:
    """The total bytes sent, where the report has it (a count, or a section with a total)."""
    sent = data.get("bytes")
    if isinstance(sent, dict):
        sent = sent.get("total")
    return sent if isinstance(sent, int) else None


def _about(data: dict[str, Any]) -> str:
    filters = data.get("filters")
    if filters and filters.get("applied"):
        applied = "".join(f"<li>{_e(text)}</li>" for text in filters["applied"])
        left_out = filters.get("left_out", 0)
        filter_text = (
            f"<p>Filters applied, which left out {left_out:,} lines:</p><ul>{applied}</ul>"
        )
    else:
        filter_text = "<p>No filters: every request read is counted.</p>"
    latency = data["latency"]
    accuracy = (
        f"each percentile within ±{latency['relative_accuracy']:.2%} of the true one, and "
        "within the exact minimum and maximum"
        if latency is not None
        else "no latencies in this input"
    )
    facts = (
        "<li>Lines, status classes, time range, requests per second, the requests over the SLO "
        "while reading and the timeline's counts: exact.</li>"
        f"<li>Latency: {_e(accuracy)}.</li>"
        "<li>Endpoint counts: upper bounds; count - error is a lower one (error 0: exact).</li>"
        "<li>Distinct clients: a bias-free estimate, with bounds at 99.7% confidence.</li>"
    )
    warnings = "".join(f"<li>{_e(text)}</li>" for text in data["warnings"])
    warned = f'<div id="warnings" class="warn"><h3>Warnings</h3><ul>{warnings}</ul></div>'
    return (
        '<section id="about" class="about"><div id="filters"><h3>Filters</h3>'
        f'{filter_text}</div><div id="accuracy"><h3>Accuracy</h3><ul>{facts}</ul></div>'
        f"{warned if warnings else ''}</section>"
    )


# Charts ------------------------------------------------------------------------------------


@dataclass(frozen=True)
class _Frame:
    """A chart's plot area inside its SVG, and the mapping of data to it."""

    left: float
    top: float
    width: float
    height: float
    x: Callable[[float], float]
    y: Callable[[float], float]

    @property
    def bottom(self) -> float:
        return self.top + self.height

    @property
    def right(self) -> float:
        return self.left + self.width


def _linear(low: float, high: float, start: float, length: float) -> Callable[[float], float]:
    span = (high - low) or 1.0
    return lambda value: start + (value - low) / span * length


def _logarithmic(low: float, high: float, start: float, length: float) -> Callable[[float], float]:
    scale = _linear(math.log10(low), math.log10(high), start, length)
    return lambda value: scale(math.log10(value))


def _nice_ticks(high: float, most: int = 5) -> list[float]:
    """Round ticks from 0 up to at least `high`."""
    if high <= 0:
        return [0.0, 1.0]
    raw = high / most
    power = 10 ** math.floor(math.log10(raw))
    step = next(m * power for m in (1, 2, 5, 10) if m * power >= raw)
    return [i * step for i in range(math.ceil(high / step - 1e-9) + 1)]


def _log_ticks(low: float, high: float) -> list[float]:
    """Powers of ten spanning [low, high], with 2 and 5 between them over a short span."""
    first, last = math.floor(math.log10(low)), math.ceil(math.log10(high))
    steps = (1, 2, 5) if last - first <= 2 else (1,)
    return [m * 10.0**k for k in range(first, last + 1) for m in steps if m * 10.0**k <= 10**last]


def _tick_seconds(value: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if value >= scale * 0.999:
            return f"{value / scale:.3g} {unit}"
    return f"{value:.3g} s"


def _count_text(value: float) -> str:
    if value >= 1e6:
        return f"{value / 1e6:g}M"
    if value >= 1e3:
        return f"{value / 1e3:g}k"
    return f"{value:g}"


def _n(value: float) -> str:
    return f"{value:.1f}"


def _svg(view_width: float, view_height: float, label: str, body: Iterable[str]) -> str:
    box = f"0 0 {_n(view_width)} {_n(view_height)}"
    return f'<svg viewBox="{box}" role="img" aria-label="{_e(label)}">{"".join(body)}</svg>'


def _line(css: str, x1: float, y1: float, x2: float, y2: float, extra: str = "") -> str:
    return f'<line class="{css}" x1="{_n(x1)}" y1="{_n(y1)}" x2="{_n(x2)}" y2="{_n(y2)}"{extra}/>'


def _text(css: str, x: float, y: float, text: str, anchor: str = "middle", extra: str = "") -> str:
    return (
        f'<text class="{css}" x="{_n(x)}" y="{_n(y)}" text-anchor="{anchor}"{extra}>'
        f"{_e(text)}</text>"
    )


_MIDDLE = ' dominant-baseline="middle"'


def _y_axis(frame: _Frame, ticks: Sequence[float], text: Callable[[float], str]) -> str:
    return "".join(
        _line("grid", frame.left, frame.y(tick), frame.right, frame.y(tick))
        + _text("tick", frame.left - 6, frame.y(tick), text(tick), "end", _MIDDLE)
        for tick in ticks
    )


def _x_axis(frame: _Frame, ticks: Sequence[tuple[float, str]]) -> str:
    bottom = frame.bottom
    return _line("axis", frame.left, bottom, frame.right, bottom) + "".join(
        _line("axis", frame.x(value), bottom, frame.x(value), bottom + 4)
        + _text("tick", frame.x(value), bottom + 16, text)
        for value, text in ticks
    )


def _path(points: Iterable[tuple[float, float] | None]) -> str:
    """An SVG path through the points, broken where a point is None."""
    out: list[str] = []
    pen_down = False
    for point in points:
        if point is None:
            pen_down = False
            continue
        out.append(f"{'L' if pen_down else 'M'}{_n(point[0])} {_n(point[1])}")
        pen_down = True
    return "".join(out)


def _legend(x: float, y: float, entries: Sequence[tuple[str, str]]) -> str:
    out = []
    for name, css in entries:
        out.append(
            f'<rect class="{css} key" x="{_n(x)}" y="{_n(y - 5)}" width="12" height="4"/>'
            + _text("legend", x + 16, y, name, "start", _MIDDLE)
        )
        x += 24 + 7 * len(name)
    return "".join(out)


def _latency_section(data: dict[str, Any], distribution: LatencyDistribution | None) -> str:
    latency = data["latency"]
    if latency is None:
        return (
            '<section id="latency"><h2>Latency</h2><p class="note">No request in this input '
            "had a latency.</p></section>"
        )
    if distribution is None:
        named = [(q, latency[name]) for name, q in QUANTILES.items() if latency[name] is not None]
        curve = [(0.0, latency["min"]), *named]
        histogram = ""
    else:
        curve = list(distribution.curve)
        histogram = _histogram(latency, distribution)
    note = (
        f"{_plural(latency['count'], 'request')} with a latency; each percentile within "
        f"±{latency['relative_accuracy']:.2%}. Hover a bar for its requests."
    )
    table = _table(
        "latency-table",
        [("percentile", False), ("latency", True)],
        [
            [(label, None), (seconds_text(latency[name]), latency[name])]
            for name, label in (("min", "min"), *_PERCENTILE_NAMES.items(), ("max", "max"))
        ],
    )
    return (
        f'<section id="latency"><h2>Latency distribution</h2><p class="note">{_e(note)}</p>'
        f'<div class="charts">{histogram}{_percentile_curve(latency, curve)}'
        f'<div class="figure small">{table}</div></div></section>'
    )


def _histogram(latency: dict[str, Any], distribution: LatencyDistribution) -> str:
    edges, counts = distribution.edges, distribution.counts
    if not counts:
        return ""
    low, high = edges[0], edges[-1]
    top = _nice_ticks(max(counts), 4)
    frame = _Frame(
        56, 16, 404, 196, _logarithmic(low, high, 56, 404), _linear(0, top[-1], 212, -196)
    )
    body = [_y_axis(frame, top, _count_text)]
    for a, b, count in zip(edges, edges[1:], counts):
        if not count:
            continue
        x, width = frame.x(a), frame.x(b) - frame.x(a)
        y = frame.y(count)
        body.append(
            f'<rect class="bar" x="{_n(x)}" y="{_n(y)}" width="{_n(max(width - 0.6, 0.6))}" '
            f'height="{_n(frame.bottom - y)}"><title>{_e(_tick_seconds(a))} to '
            f"{_e(_tick_seconds(b))}: {count:,} requests</title></rect>"
        )
    body.append(
        _x_axis(frame, [(t, _tick_seconds(t)) for t in _log_ticks(low, high) if low <= t <= high])
    )
    for name in _MARKED:
        value = latency[name]
        if value is None or not low <= value <= high:
            continue
        at = frame.x(value)
        body.append(
            _line(f"mark {name}", at, frame.top, at, frame.bottom)
            + _text("mark-label", at, frame.top - 4, _PERCENTILE_NAMES[name])
        )
    return (
        '<figure class="figure" id="histogram"><figcaption>Requests by latency (log scale)'
        f"</figcaption>{_svg(480, 240, 'latency histogram', body)}</figure>"
    )


def _nines(q: float) -> float:
    return -math.log10(1 - q)


def _nines_label(nines: float) -> str:
    return "0%" if nines == 0 else f"{(1 - 10**-nines) * 100:.{max(int(nines) - 2, 0)}f}%"


def _percentile_curve(latency: dict[str, Any], curve: Sequence[tuple[float, float]]) -> str:
    shown = [(_nines(q), value) for q, value in curve if q < 1 and value > 0]
    if not shown:
        return ""
    deepest = max(1.0, math.ceil(shown[-1][0]))
    values = [value for _, value in shown] + [latency["max"]]
    low, high = min(values), max(values)
    if high <= low:
        low, high = low / 2, high * 2
    ticks = _log_ticks(low, high)
    low, high = min(low, ticks[0]), max(high, ticks[-1])
    frame = _Frame(
        60, 16, 380, 196, _linear(0, deepest, 60, 380), _logarithmic(low, high, 212, -196)
    )
    body = [
        _y_axis(frame, ticks, _tick_seconds),
        _x_axis(frame, [(k, _nines_label(k)) for k in range(int(deepest) + 1)]),
        f'<path class="line curve" d="{_path((frame.x(x), frame.y(v)) for x, v in shown)}"/>',
    ]
    y = frame.y(latency["max"])
    body.append(
        _line("max", frame.left, y, frame.right, y)
        + _text("mark-label", frame.right - 2, y - 4, f"max {seconds_text(latency['max'])}", "end")
    )
    for name in _MARKED:
        value, q = latency[name], QUANTILES[name]
        if value is None or value <= 0 or _nines(q) > deepest:
            continue
        body.append(
            f'<circle class="dot" cx="{_n(frame.x(_nines(q)))}" cy="{_n(frame.y(value))}" r="3.5">'
            f"<title>{_PERCENTILE_NAMES[name]}: {_e(seconds_text(value))}</title></circle>"
        )
    return (
        '<figure class="figure" id="percentiles"><figcaption>Latency by percentile'
        f"</figcaption>{_svg(480, 240, 'latency percentile curve', body)}</figure>"
    )


# Round widths for the time axis's ticks, seconds.
_TIME_STEPS = (
    1, 5, 10, 15, 30, 60, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200,
    86400, 172800, 604800,
)  # fmt: skip


def _time_ticks(start: float, end: float, most: int = 8) -> list[tuple[float, str]]:
    span = max(end - start, 1.0)
    step = next((s for s in _TIME_STEPS if span / s <= most), _TIME_STEPS[-1])
    if step >= 86400:
        pattern = "%b %d"
    elif span > 86400:
        pattern = "%b %d %H:%M"
    else:
        pattern = "%H:%M" if step >= 60 else "%H:%M:%S"
    first = math.ceil(start / step) * step
    return [(t, _utc(t, pattern)) for t in range(int(first), int(end) + 1, step)]


# The timeline's SVG width and its plot area's left edge and width: room for the latency axis's
# labels on the left and half a time label on the right.
_TIMELINE_VIEW, _TIMELINE_LEFT, _TIMELINE_WIDTH = 1000, 64, 890


def _plural(count: int, word: str) -> str:
    return f"{count:,} {word}{'' if count == 1 else 's'}"


def _timeline_chart(rows: Sequence[dict[str, Any]]) -> str:
    if not rows:
        return ""
    interval = rows[0]["interval"]
    start, end = rows[0]["start"], rows[-1]["start"] + interval
    x = _linear(start, end, _TIMELINE_LEFT, _TIMELINE_WIDTH)
    middles = [x(row["start"] + interval / 2) for row in rows]
    # Runs of adjacent intervals: a gap between two is intervals without requests.
    runs: list[list[int]] = []
    for index, row in enumerate(rows):
        if index and round((row["start"] - rows[index - 1]["start"]) / interval) == 1:
            runs[-1].append(index)
        else:
            runs.append([index])
    top = _nice_ticks(max(row["rate"] for row in rows), 4)
    counts = _Frame(_TIMELINE_LEFT, 28, _TIMELINE_WIDTH, 150, x, _linear(0, top[-1], 178, -150))

    def per_second(field: str) -> str:
        return "".join(
            _path(
                [
                    (middles[run[0]], counts.bottom),
                    *((middles[i], counts.y(rows[i][field] / interval)) for i in run),
                    (middles[run[-1]], counts.bottom),
                ]
            )
            for run in runs
        )

    body = [
        _y_axis(counts, top, _count_text),
        f'<path class="area requests" d="{per_second("count")}"/>',
        f'<path class="line errors" d="{per_second("errors")}"/>',
        _legend(_TIMELINE_LEFT, 12, (("requests/s", "requests"), ("5xx/s", "errors"))),
    ]
    axis_frame = counts
    timed = [row[name] for row in rows for name in ("p50", "p99") if row[name]]
    if timed:
        ticks = _log_ticks(min(timed), max(timed))
        y = _logarithmic(ticks[0], ticks[-1], 356, -130)
        latency = _Frame(_TIMELINE_LEFT, 226, _TIMELINE_WIDTH, 130, x, y)
        body.append(_y_axis(latency, ticks, _tick_seconds))
        for name in ("p50", "p99"):
            # A zero latency stands on the axis's floor.
            points: list[tuple[float, float] | None] = []
            for run in runs:
                points += [
                    None
                    if rows[i][name] is None
                    else (middles[i], latency.y(max(rows[i][name], ticks[0])))
                    for i in run
                ]
                points.append(None)
            body.append(f'<path class="line {name}" d="{_path(points)}"/>')
        body.append(_legend(_TIMELINE_LEFT, 212, (("p50", "p50"), ("p99", "p99"))))
        axis_frame = latency
    body.append(_x_axis(axis_frame, _time_ticks(start, end)))
    body.append(
        _line("guide", 0, counts.top, 0, axis_frame.bottom, ' visibility="hidden"')
        + f'<rect class="hover" x="{_n(counts.left)}" y="{_n(counts.top)}" '
        f'width="{_n(counts.width)}" height="{_n(axis_frame.bottom - counts.top)}" '
        f'data-x="{" ".join(_n(m) for m in middles)}"/>'
    )
    note = (
        f"{_plural(len(rows), 'interval')} of {_duration(interval)}, UTC. Hover for an interval's "
        "figures; gaps are intervals without requests."
    )
    height = axis_frame.bottom + 24
    return (
        f'<section id="timeline"><h2>Timeline</h2><p class="note">{_e(note)}</p>'
        f'<figure class="figure wide" id="timeline-chart">'
        f"{_svg(_TIMELINE_VIEW, height, 'timeline', body)}"
        '<div class="tip" hidden></div></figure></section>'
    )


# Tables ------------------------------------------------------------------------------------

# A cell: its text as shown, and the value it sorts by (None: sorts last; text sorts by text).
Cell = tuple[str, float | int | None]


def _table(
    table_id: str, columns: Sequence[tuple[str, bool]], rows: Iterable[Sequence[Cell]]
) -> str:
    """A sortable table; each column is (header, numeric)."""
    head = "".join(
        f'<th{" class=num" if numeric else ""} scope="col"><button type="button">{_e(name)}'
        "</button></th>"
        for name, numeric in columns
    )
    body = []
    for row in rows:
        cells = []
        for (text, value), (_, numeric) in zip(row, columns):
            if numeric:
                shown = "" if value is None else repr(value)
                cells.append(f'<td class="num" data-v="{shown}">{_e(text)}</td>')
            else:
                cells.append(f"<td>{_e(text)}</td>")
        body.append(f"<tr>{''.join(cells)}</tr>")
    return (
        f'<table class="sortable" id="{_e(table_id)}"><thead><tr>{head}</tr></thead>'
        f"<tbody>{''.join(body)}</tbody></table>"
    )


def _section(section_id: str, title: str, note: str, table: str) -> str:
    return (
        f'<section id="{_e(section_id)}" class="panel"><h2>{_e(title)}</h2>'
        f'<p class="note">{_e(note)}</p><div class="scroll">{table}</div></section>'
    )


def _seconds_cell(value: float | None) -> Cell:
    return (seconds_text(value), value)


def _count_cell(value: int) -> Cell:
    return (f"{value:,}", value)


def _bytes_cell(value: int | None) -> Cell:
    return ("-", None) if value is None else (bytes_text(value), value)


def _status_table(data: dict[str, Any]) -> str:
    status = data["status"]
    total = sum(status.values()) or 1
    rows = [
        [(name, None), _count_cell(count), (f"{count / total:.2%}", count / total)]
        for name, count in status.items()
        if count
    ]
    table = _table("status-table", [("class", False), ("requests", True), ("share", True)], rows)
    return _section("status", "Status classes", "requests per class", table)


def _clients_table(data: dict[str, Any]) -> str:
    clients = data["clients"]
    table = _table(
        "clients-table",
        [("distinct", True), ("low", True), ("high", True)],
        [[_count_cell(clients[name]) for name in ("distinct", "low", "high")]],
    )
    return _section(
        "clients",
        "Clients",
        "distinct addresses; low and high bound them at 99.7% confidence",
        table,
    )


def _endpoints_table(data: dict[str, Any]) -> str:
    endpoints = data["endpoints"]
    if not endpoints:
        return ""
    with_bytes = any("bytes" in e for e in endpoints)
    columns = [("endpoint", False), ("count", True), ("± error", True), ("observed", True),
               ("p50", True), ("p99", True)]  # fmt: skip
    if with_bytes:
        columns.append(("bytes", True))
    rows = [
        [
            (e["key"], None),
            _count_cell(e["count"]),
            _count_cell(e["error"]),
            _count_cell(e["observed"]),
            _seconds_cell(e["p50"]),
            _seconds_cell(e["p99"]),
            *([_bytes_cell(e.get("bytes"))] if with_bytes else []),
        ]
        for e in endpoints
    ]
    note = (
        f"the top {len(endpoints):,}; count is an upper bound and count - error a lower one; "
        "p50 and p99 cover the observed requests with a latency"
    )
    return _section("endpoints", "Endpoints", note, _table("endpoints-table", columns, rows))


def _timeline_table(rows: Sequence[dict[str, Any]]) -> str:
    if not rows:
        return ""
    with_bytes = any("bytes" in row for row in rows)
    columns = [("start (UTC)", False), ("requests", True), ("requests/s", True), ("5xx", True),
               ("p50", True), ("p99", True), ("max", True)]  # fmt: skip
    if with_bytes:
        columns.append(("bytes", True))
    cells = [
        [
            (_utc(row["start"]), None),
            _count_cell(row["count"]),
            (rate_text(row["rate"]), row["rate"]),
            _count_cell(row["errors"]),
            _seconds_cell(row["p50"]),
            _seconds_cell(row["p99"]),
            _seconds_cell(row["max"]),
            *([_bytes_cell(row.get("bytes"))] if with_bytes else []),
        ]
        for row in rows
    ]
    table = _table("timeline-table", columns, cells)
    return (
        '<section id="timeline-rows" class="panel"><details><summary>'
        f"Timeline: every interval ({len(rows):,} rows)</summary>"
        f'<div class="scroll">{table}</div></details></section>'
    )


def _panel_cell(column: str, value: Any) -> Cell:
    """A value of a panel's row, shown by its kind (and a latency or a size by its column)."""
    if value is None:
        return ("-", None)
    if isinstance(value, bool) or not isinstance(value, int | float):
        return (str(value), None)
    if column in QUANTILES or column in ("min", "max", "latency"):
        return _seconds_cell(value)
    if "bytes" in column:
        return (bytes_text(value), value)
    if column in ("share", "fraction"):
        return (f"{value:.2%}", value)
    if isinstance(value, int) or abs(value) >= 1000:
        return (f"{value:,.0f}", value)
    return (f"{value:.4g}", value)


def _panel_table(name: str, panel: dict[str, Any]) -> str:
    rows = panel.get("rows") or []
    title, note = panel.get("title") or name, panel.get("note", "")
    if not rows:
        return _section(f"panel-{name}", title, note, "<p>None in this input.</p>")
    columns: dict[str, bool] = {}
    for row in rows:
        for column, value in row.items():
            number = isinstance(value, int | float) and not isinstance(value, bool)
            columns[column] = columns.get(column, False) or number
    table = _table(
        f"panel-{name}-table",
        list(columns.items()),
        [[_panel_cell(column, row.get(column)) for column in columns] for row in rows],
    )
    return _section(f"panel-{name}", title, note, table)


def _bad_lines_table(data: dict[str, Any]) -> str:
    samples = data["lines"]["bad_samples"]
    if not samples:
        return ""
    table = _table(
        "bad-lines-table",
        [("source", False), ("line", True), ("text", False)],
        [[(s["source"], None), _count_cell(s["line"]), (s["text"], None)] for s in samples],
    )
    return _section("bad-lines", "Bad lines", "the first ones, as read", table)


def _tables(data: dict[str, Any]) -> str:
    pair = f'<div class="pair">{_status_table(data)}{_clients_table(data)}</div>'
    panels = data.get("panels") or {}
    return "".join(
        [
            pair,
            _endpoints_table(data),
            *(_panel_table(name, panel) for name, panel in panels.items()),
            _timeline_table(data["timeline"]),
            _bad_lines_table(data),
        ]
    )


def _footer(data: dict[str, Any]) -> str:
    return (
        f"<footer>Report version {_e(data['version'])}, made by tallyloom. The page loads "
        "nothing from the network.</footer>"
    )
