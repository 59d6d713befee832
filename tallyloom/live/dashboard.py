"""What `tallyloom watch` shows while it follows: a live dashboard on a terminal, lines elsewhere.

The dashboard sets the last minute and the last five minutes of arrivals beside the whole run:
requests per second, latency percentiles, the share of 5xx answers, distinct clients and bad
lines, the top endpoints of each, a sparkline of the whole run's timeline, and the line counts.
It needs rich; without it, or when standard output is not a terminal, a line of the same
headline figures is printed at each refresh instead.
"""

from __future__ import annotations

import datetime as dt
import sys
from collections.abc import Sequence
from typing import Any, Protocol, TextIO

from tallyloom.live.state import Snapshot
from tallyloom.logs.report import rate_text, seconds_text, shown_key

# Intervals of the whole run's timeline in the sparkline.
SPARK_WIDTH = 60
_SPARKS = "▁▂▃▄▅▆▇█"
_WINDOW_TITLES = {"1m": "last minute", "5m": "last 5 minutes"}
_KEY_WIDTH = 32
_SHOWN_PERCENTILES = ("p50", "p90", "p99")


class View(Protocol):
    """Shows snapshots as they come; closed when following ends."""

    def show(self, snapshot: Snapshot) -> None:
        """Shows one snapshot."""

    def close(self) -> None:
        """Ends the showing."""


def make_view(names: Sequence[str], out: TextIO | None = None) -> View:
    """The dashboard when `out` is a terminal rich can draw on, else lines."""
    out = out or sys.stdout
    try:
        from rich.console import Console
    except ImportError:
        return Lines(out)
    console = Console(file=out)
    # A terminal that cannot move its cursor would print every redraw below the last.
    if not console.is_terminal or console.is_dumb_terminal:
        return Lines(out)
    return Dashboard(console, names)


def _share(part: int, whole: int) -> str:
    return f"{part / whole:.2%}" if whole else "-"


def _columns(snapshot: Snapshot) -> list[tuple[str, dict[str, Any], float | None]]:
    """(title, report, requests per second) for each window, then the whole run."""
    columns = [
        (_WINDOW_TITLES.get(label, label), window.data, window.rate)
        for label, window in snapshot.windows.items()
    ]
    run = snapshot.run
    columns.append(("whole run", run, run["time"]["rate"] if run["time"] else None))
    return columns


def headline_rows(snapshot: Snapshot) -> list[tuple[str, ...]]:
    """The side-by-side figures: a heading row, then one row per figure."""
    columns = _columns(snapshot)
    rows: list[tuple[str, ...]] = [("", *(title for title, _, _ in columns))]
    rows.append(("requests/s", *(rate_text(rate) for _, _, rate in columns)))
    rows.append(("requests", *(f"{data['lines']['parsed']:,}" for _, data, _ in columns)))
    for name in _SHOWN_PERCENTILES:
        figures = (
            seconds_text(data["latency"][name]) if data["latency"] else "-"
            for _, data, _ in columns
        )
        rows.append((name, *figures))
    rows.append(
        (
            "5xx",
            *(_share(data["status"]["5xx"], data["lines"]["parsed"]) for _, data, _ in columns),
        )
    )
    rows.append(("clients", *(f"{data['clients']['distinct']:,}" for _, data, _ in columns)))
    rows.append(("bad lines", *(f"{data['lines']['bad']:,}" for _, data, _ in columns)))
    return rows


def sparkline(counts: Sequence[int]) -> str:
    """One character per count, its height in proportion to the largest."""
    most = max(counts, default=0)
    if not most:
        return _SPARKS[0] * len(counts)
    top = len(_SPARKS) - 1
    return "".join(_SPARKS[round(count / most * top)] for count in counts)


def _lines_text(snapshot: Snapshot) -> str:
    lines = snapshot.run["lines"]
    rotations = snapshot.rotations
    return (
        f"lines {lines['read']:,} read, {lines['parsed']:,} parsed, {lines['bad']:,} bad, "
        f"{lines['skipped']:,} skipped; rotations {rotations.renamed} renamed, "
        f"{rotations.truncated} truncated"
    )


def _clock(snapshot: Snapshot) -> str:
    return dt.datetime.fromtimestamp(snapshot.taken, dt.UTC).strftime("%H:%M:%S")


class Lines:
    """A line of headline figures at each refresh, for a log or a pipe."""

    def __init__(self, out: TextIO) -> None:
        self.out = out

    def show(self, snapshot: Snapshot) -> None:
        """Writes the snapshot's line."""
        parts = [f"{_clock(snapshot)} UTC", _lines_text(snapshot)]
        for title, data, rate in _columns(snapshot):
            latency = data["latency"]
            figures = " ".join(
                f"{name} {seconds_text(latency[name]) if latency else '-'}"
                for name in _SHOWN_PERCENTILES
            )
            share = _share(data["status"]["5xx"], data["lines"]["parsed"])
            parts.append(f"{title}: {rate_text(rate)} req/s {figures} 5xx {share}")
        self.out.write(" | ".join(parts) + "\n")
        self.out.flush()

    def close(self) -> None:
        """Nothing to end: the lines stay."""


class Dashboard:
    """A rich Live display redrawn at each refresh, gone when following ends."""

    def __init__(self, console: Any, names: Sequence[str]) -> None:
        from rich.live import Live

        self.names = names
        self.live = Live(console=console, auto_refresh=False, transient=True)
        self.live.start()

    def show(self, snapshot: Snapshot) -> None:
        """Redraws the display."""
        self.live.update(self.render(snapshot), refresh=True)

    def close(self) -> None:
        """Takes the display off the screen, for the final report."""
        self.live.stop()

    def render(self, snapshot: Snapshot) -> Any:
        """The dashboard as rich renderables; texts from the log are never read as markup."""
        from rich import box
        from rich.console import Group
        from rich.table import Table
        from rich.text import Text

        shown = ", ".join(self.names)
        heading = Text.assemble(
            ("tallyloom watch", "bold"),
            f"  {shown}  following {_duration(snapshot.seconds)}  {_clock(snapshot)} UTC",
        )
        figures = Table(box=box.SIMPLE_HEAD, header_style="bold", padding=(0, 1))
        header, *rows = headline_rows(snapshot)
        for i, title in enumerate(header):
            figures.add_column(title, justify="left" if i == 0 else "right")
        for row in rows:
            figures.add_row(*(Text(cell) for cell in row))
        endpoints = Table(box=box.SIMPLE_HEAD, header_style="bold", padding=(0, 1))
        columns = _columns(snapshot)
        for title, _, _ in columns:
            endpoints.add_column(f"top endpoints, {title}")
        endpoints.add_row(*(_endpoint_list(data) for _, data, _ in columns))
        timeline = snapshot.run["timeline"]
        spark = Text.assemble(
            ("timeline ", "bold"),
            f"requests per {timeline[0]['interval']:g} s, by logged time  " if timeline else "",
            sparkline([row["count"] for row in timeline]),
        )
        return Group(heading, Text(_lines_text(snapshot)), figures, endpoints, spark)


def _endpoint_list(data: dict[str, Any]) -> Any:
    from rich.text import Text

    lines = [
        f"{shown_key(e['key'], _KEY_WIDTH):<{_KEY_WIDTH}} {e['count']:>9,}"
        for e in data["endpoints"]
    ]
    return Text("\n".join(lines) or "-")


def _duration(seconds: float) -> str:
    whole = int(seconds)
    return f"{whole // 3600:02d}:{whole % 3600 // 60:02d}:{whole % 60:02d}"
