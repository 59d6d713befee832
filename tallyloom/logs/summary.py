"""The summary of access logs: bounded memory whatever the input's size.

One StreamLog (latencies; distinct clients), one TopK over endpoint key hashes, one Timeline
(latency and 5xx errors per interval), status classes and line counts. The heaviest endpoints
also get their own latency sketch: one per key among the `tracked` heaviest, made when the key
enters that set and dropped when it leaves, so each covers the requests seen since then (the
report shows how many). Endpoint texts are kept only for keys the TopK monitors.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from typing import Any

from _tallyloom_cpp import StreamLog
from tallyloom._native import LogBatch, LogParser, Timeline, TopK, detect_log_format
from tallyloom.logs.reader import InputError, Progress, blocks, display_name

STATE_KIND = "tallyloom-log-summary"
STATE_VERSION = 1
STATUS_CLASSES = ("other", "1xx", "2xx", "3xx", "4xx", "5xx")
BAD_LINES_KEPT = 5
MIN_INTERVAL = 0.001
# The smallest sketches a StreamLog allows besides its latencies: an endpoint needs only those.
_ENDPOINT_SKETCH = {"hll_precision": 4, "cms_width": 1, "cms_depth": 1}
# The options a parser takes, under the same names.
_PARSER_OPTIONS = ("unit", "keep_query", "latency_field", "key_field", "id_field", "strict")


class StateError(Exception):
    """A saved summary that cannot be read: not JSON, not a summary, or inconsistent."""


class BadLineError(Exception):
    """A malformed line met in strict mode."""


@dataclass(frozen=True)
class Options:
    """How lines are read and what is kept."""

    format: str | None = None  # None: told per file from its start
    unit: float = 0.0  # seconds per latency unit; 0 for each format's own
    keep_query: bool = False
    latency_field: str = ""
    key_field: str = ""
    id_field: str = ""
    strict: bool = False
    relative_accuracy: float = 0.01
    interval: float = 60.0
    top: int = 10
    hll_precision: int = 14
    top_capacity: int = 1024
    max_intervals: int = 1440

    @property
    def tracked(self) -> int:
        """Endpoints that get their own latency sketch."""
        return max(2 * self.top, 32)

    def parser(self, format_name: str) -> LogParser:
        """A parser for one input of the given format."""
        return LogParser(format_name, **{name: getattr(self, name) for name in _PARSER_OPTIONS})


@dataclass
class Counts:
    """Line counts and the first bad lines, as (source, line number, text)."""

    read: int = 0
    parsed: int = 0
    bad: int = 0
    skipped: int = 0
    bad_lines: list[tuple[str, int, str]] = field(default_factory=list)


class LogSummary:
    """Access logs summarised in fixed memory; summaries of parts merge into the whole's."""

    def __init__(self, options: Options | None = None) -> None:
        """Raises ValueError for options out of range."""
        self.options = options or Options()
        o = self.options
        if not o.interval >= MIN_INTERVAL:
            # Finer intervals would number the seconds of a plausible time past exact doubles.
            raise ValueError(f"the timeline interval must be at least {MIN_INTERVAL} s")
        self.log = StreamLog(o.relative_accuracy, o.hll_precision)
        self.top = TopK(o.top_capacity)
        self.timeline = Timeline(o.interval, o.max_intervals, o.relative_accuracy)
        self.endpoints: dict[int, StreamLog] = {}
        self.texts: dict[int, str] = {}
        self.counts = Counts()
        self.status = [0] * len(STATUS_CLASSES)
        self.time_range: tuple[float, float] | None = None
        self.sources: list[str] = []
        self.input_bytes = 0
        # What the last block left known, so the next one can skip work when nothing changed:
        # the TopK's total then with its monitored keys (all ints), and the keys the current
        # parser tracks.
        self._monitored: tuple[int, set[int]] | None = None
        self._tracked: set[int] | None = None

    # Reading.

    def read(
        self,
        source: str,
        progress: Progress | None = None,
        on_block: Callable[[], None] | None = None,
    ) -> None:
        """Adds one input (a path or "-"); everything read before an error is kept.

        `on_block` is called after each block. Raises InputError (unreadable, truncated,
        format unknown) or BadLineError (strict).
        """
        progress = progress or Progress()
        name = display_name(source)
        self.sources.append(name)
        parser: LogParser | None = None
        for block in blocks(source, progress):
            self.input_bytes += len(block)
            if parser is None:
                parser = self.options.parser(self._format_of(block, name))
                self._tracked = None
            self._take(parser.feed(block), parser, name)
            if on_block is not None:
                on_block()
        if parser is not None:
            self._take(parser.finish(), parser, name)

    def _format_of(self, block: memoryview, name: str) -> str:
        if self.options.format is not None:
            return self.options.format
        o = self.options
        found = detect_log_format(
            block,
            latency_field=o.latency_field,
            key_field=o.key_field,
            id_field=o.id_field,
        )
        if found is None:
            raise InputError(f"{name}: cannot tell the log format (give --format)")
        return found

    def _take(self, batch: LogBatch, parser: LogParser, name: str) -> None:
        counts = self.counts
        counts.read += batch.lines
        counts.parsed += batch.parsed
        counts.bad += batch.bad
        counts.skipped += batch.skipped
        for number, text in batch.bad_lines:
            if len(counts.bad_lines) < BAD_LINES_KEPT:
                counts.bad_lines.append((name, number, text.decode("utf-8", "replace")))
        for i, count in enumerate(batch.status_classes):
            self.status[i] += count
        span = batch.time_range()
        if span is not None:
            self._widen_time_range(span)
        total = self.top.total()
        new_keys = batch.feed(self.log, self.top, self.timeline, self.endpoints)
        ranked, monitored = self._ranked(new_keys == 0 and self._monitored_since(total))
        for key in monitored - self.texts.keys():
            found = parser.key_text(key)
            if found is not None:
                self.texts[key] = found.decode("utf-8", "replace")
        self._prune(monitored, ranked)
        if self._tracked is None or self.endpoints.keys() != self._tracked:
            parser.track(self.endpoints)
            self._tracked = set(self.endpoints)
        parser.retain_texts(monitored)
        if self.options.strict and batch.bad:
            number, text = batch.bad_lines[0]
            shown = text[:80].decode("utf-8", "replace")
            raise BadLineError(f"{name}:{number}: malformed line: {shown}")

    def _monitored_since(self, total: int) -> bool:
        """Whether the monitored keys are known as of the TopK's `total`."""
        return self._monitored is not None and self._monitored[0] == total

    def _ranked(self, unchanged: bool) -> tuple[list[tuple[int, int, int]], set[int]]:
        """heaviest() as far as _prune reads it, and the monitored keys.

        When the monitored keys are `unchanged`, only the tracked heaviest are ranked.
        """
        if unchanged and self._monitored is not None:
            monitored = self._monitored[1]
            ranked = self.heaviest(self.options.tracked)
        else:
            ranked = self.heaviest()
            monitored = {key for key, _, _ in ranked}
        # Kept only when every key is an int, so heaviest(n) is heaviest()[:n].
        kept = len(monitored) == self.top.size()
        self._monitored = (self.top.total(), monitored) if kept else None
        return ranked, monitored

    def _widen_time_range(self, span: tuple[float, float]) -> None:
        if self.time_range is None:
            self.time_range = span
        else:
            self.time_range = (min(self.time_range[0], span[0]), max(self.time_range[1], span[1]))

    def _prune(self, monitored: set[int], ranked: list[tuple[int, int, int]]) -> None:
        """Texts for monitored keys only; sketches for the tracked heaviest only, made as needed.

        `ranked` is heaviest(), whose first entries are the heaviest of all.
        """
        for key in self.texts.keys() - monitored:
            del self.texts[key]
        heaviest = {key for key, _, _ in ranked[: self.options.tracked]}
        for key in self.endpoints.keys() - heaviest:
            del self.endpoints[key]
        for key in heaviest - self.endpoints.keys():
            self.endpoints[key] = StreamLog(self.options.relative_accuracy, **_ENDPOINT_SKETCH)

    # Merging and state.

    def merge(self, other: LogSummary) -> None:
        """Adds another summary, built with the same options, into this one."""
        self.log.merge(other.log)
        self.top.merge(other.top)
        self.timeline.merge(other.timeline)
        for key, sketch in other.endpoints.items():
            if key in self.endpoints:
                self.endpoints[key].merge(sketch)
            else:
                self.endpoints[key] = StreamLog.from_dict(sketch.to_dict())
        self.texts.update((key, text) for key, text in other.texts.items() if key not in self.texts)
        c, d = self.counts, other.counts
        c.read += d.read
        c.parsed += d.parsed
        c.bad += d.bad
        c.skipped += d.skipped
        c.bad_lines = (c.bad_lines + d.bad_lines)[:BAD_LINES_KEPT]
        self.status = [a + b for a, b in zip(self.status, other.status)]
        if other.time_range is not None:
            self._widen_time_range(other.time_range)
        self.sources += other.sources
        self.input_bytes += other.input_bytes
        ranked = self.heaviest()
        self._prune({key for key, _, _ in ranked}, ranked)

    def to_dict(self) -> dict[str, Any]:
        """The state as plain JSON-ready data."""
        o = self.options
        c = self.counts
        return {
            "kind": STATE_KIND,
            "version": STATE_VERSION,
            "options": {
                "relative_accuracy": o.relative_accuracy,
                "interval": o.interval,
                "top": o.top,
                "hll_precision": o.hll_precision,
                "top_capacity": o.top_capacity,
                "max_intervals": o.max_intervals,
            },
            "lines": {"read": c.read, "parsed": c.parsed, "bad": c.bad, "skipped": c.skipped},
            "bad_lines": [list(line) for line in c.bad_lines],
            "status": dict(zip(STATUS_CLASSES, self.status)),
            "time_range": list(self.time_range) if self.time_range else None,
            "sources": self.sources,
            "input_bytes": self.input_bytes,
            "log": self.log.to_dict(),
            "top": self.top.to_dict(),
            "timeline": self.timeline.to_dict(),
            "endpoints": {str(key): sketch.to_dict() for key, sketch in self.endpoints.items()},
            "texts": {str(key): text for key, text in self.texts.items()},
        }

    @classmethod
    def from_dict(cls, state: Any) -> LogSummary:
        """Rebuilds a summary from to_dict()'s data; raises StateError for anything else."""
        try:
            if state.get("kind") != STATE_KIND or state.get("version") != STATE_VERSION:
                raise StateError("not a tallyloom log summary (or of another version)")
            summary = cls(Options(**state["options"]))
            summary.log = StreamLog.from_dict(state["log"])
            summary.top = TopK.from_dict(state["top"])
            summary.timeline = Timeline.from_dict(state["timeline"])
            summary.endpoints = {
                int(key): StreamLog.from_dict(sketch) for key, sketch in state["endpoints"].items()
            }
            summary.texts = {int(key): str(text) for key, text in state["texts"].items()}
            lines = state["lines"]
            summary.counts = Counts(
                read=_count(lines["read"]),
                parsed=_count(lines["parsed"]),
                bad=_count(lines["bad"]),
                skipped=_count(lines["skipped"]),
                bad_lines=[(str(s), _count(n), str(t)) for s, n, t in state["bad_lines"]],
            )
            summary.status = [_count(state["status"][name]) for name in STATUS_CLASSES]
            span = state["time_range"]
            summary.time_range = None if span is None else (float(span[0]), float(span[1]))
            summary.sources = [str(source) for source in state["sources"]]
            summary.input_bytes = _count(state["input_bytes"])
        except StateError:
            raise
        except (AttributeError, KeyError, TypeError, ValueError, OverflowError) as error:
            raise StateError(f"malformed summary state: {error}") from error
        return summary

    # Answers.

    def heaviest(self, n: int | None = None) -> list[tuple[int, int, int]]:
        """The n (all monitored when None) heaviest endpoint key hashes: (key, count, error)."""
        # Batches add their keys as ints, so the TopK holds nothing else.
        return [(key, c, e) for key, c, e in self.top.top(n) if isinstance(key, int)]

    def max_latency(self) -> float:
        """The largest latency seen (exact: the timeline keeps each interval's maximum)."""
        return max((row[6] for row in self.timeline.rows()), default=math.nan)

    def endpoint_rows(self, n: int) -> Iterable[tuple[str, int, int, StreamLog | None]]:
        """The n heaviest endpoints: (text, count, error, own latency sketch or None)."""
        for key, count, error in self.heaviest(n):
            text = self.texts.get(key, f"#{key:016x}")
            yield text, count, error, self.endpoints.get(key)


def _count(value: Any) -> int:
    if not isinstance(value, int) or isinstance(value, bool) or value < 0:
        raise ValueError(f"expected a count, got {value!r}")
    return value
