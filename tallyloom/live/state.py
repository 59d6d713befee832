"""The live summary: fed in one thread as lines come, read from others as consistent snapshots.

The whole run is one LogSummary, fed the same complete-line blocks in the same order as reading
the files whole would feed it, so its answers are the batch command's over the same bytes. The
lines that arrive after following began also go to the windows of recent arrivals.
"""

from __future__ import annotations

import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from tallyloom._native import LogParser
from tallyloom.live.follow import OpenedFile, Piece, Rotations
from tallyloom.live.windows import WINDOWS, ArrivalWindows
from tallyloom.logs.reader import InputError
from tallyloom.logs.report import report_data
from tallyloom.logs.summary import LogSummary, Options


@dataclass(frozen=True)
class Window:
    """The report of the requests that arrived in a recent window, and the seconds it covers."""

    seconds: float
    data: dict[str, Any]

    @property
    def rate(self) -> float | None:
        """Requests per second over the window."""
        return self.data["lines"]["parsed"] / self.seconds if self.seconds > 0 else None


@dataclass(frozen=True)
class Snapshot:
    """Everything shown at one moment, taken at once."""

    run: dict[str, Any]  # the whole run's report, as --json prints it
    windows: dict[str, Window]  # by label, as WINDOWS names them
    seconds: float  # since following began
    rotations: Rotations
    accuracy: float  # the latency sketches' relative accuracy
    taken: float = field(default_factory=time.time)


class LiveSummary:
    """The whole run's summary and the windows of recent arrivals, behind one lock."""

    def __init__(self, options: Options, clock: Callable[[], float] = time.monotonic) -> None:
        """Raises ValueError for options out of range."""
        self.summary = LogSummary(options)
        self.windows = ArrivalWindows(options, clock)
        self.clock = clock
        self.lock = threading.Lock()
        # Set whole by the feeding thread, never changed in place.
        self.rotations = Rotations()
        self._parsers: dict[OpenedFile, LogParser] = {}
        # Files whose format could not be told: the rest of them is passed over.
        self._unknown: set[OpenedFile] = set()

    def add_source(self, name: str) -> None:
        """Names a followed path among the summary's sources."""
        with self.lock:
            self.summary.sources.append(name)

    def add(self, piece: Piece) -> str | None:
        """Adds a piece of a followed file; the reason when its format cannot be told.

        Raises BadLineError in strict mode.
        """
        opened = piece.file
        if opened in self._unknown:
            if piece.last:
                self._unknown.discard(opened)
            return None
        with self.lock:
            parser = self._parsers.get(opened)
            also = [self.windows.current()] if piece.live else []
            try:
                if piece.data or (piece.last and parser is not None):
                    parser = self.summary.add_block(
                        piece.data, parser, opened.path, also, last=piece.last
                    )
            except InputError as error:
                self._unknown.add(opened)
                reason = str(error).removeprefix(f"{opened.path}: ")
                self.summary.failures.append((opened.path, reason))
                return reason
            if piece.last:
                self._parsers.pop(opened, None)
            elif parser is not None:
                self._parsers[opened] = parser
        return None

    def snapshot(self, top: int, slo: float | None, timeline_rows: int | None) -> Snapshot:
        """The whole run's report and the windows', taken together."""
        with self.lock:
            run = report_data(self.summary, slo, top, timeline_rows)
            windows = {}
            for label, seconds in WINDOWS.items():
                merged, covered = self.windows.window(seconds)
                windows[label] = Window(covered, report_data(merged, slo, top))
            return Snapshot(
                run,
                windows,
                self.clock() - self.windows.since,
                self.rotations,
                self.summary.options.relative_accuracy,
            )
