"""The summary of access logs: bounded memory whatever the input's size.

One StreamLog (latencies; distinct clients), one TopK over endpoint key hashes, one Timeline
(latency and 5xx errors per interval), status classes and codes, line counts, response bytes
(in all, per interval of the timeline, per endpoint ranked) and the panels: TopK rankings of
clients (and of clients by their 4xx and by their 5xx responses), user agents, referrer hosts,
virtual hosts and the endpoints of 4xx and 5xx responses, and the requests per user-agent
class. Every endpoint the TopK monitors also has its own latency sketch, made with the
endpoint's first request in the ranking and dropped when the endpoint leaves it, so each covers
every request since the endpoint last entered the ranking: all of them while the log has no
more distinct endpoints than the ranking holds, and at least count - error of them otherwise.
Endpoint texts are kept only for keys the TopK monitors.
"""

from __future__ import annotations

import math
import struct

from _tallyloom_cpp import DDSketch, StreamLog
from tallyloom._native import LogBatch, LogParser, LogPart, Timeline, TopK, detect_log_format
from tallyloom.logs.reader import InputError, Progress, blocks, display_name

# dataclasses, json and typing are left out: a summary that is only printed needs none of them,
# and they cost the command start-up time (dataclasses imports inspect).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterable, Sequence
    from typing import Any, Final

STATE_KIND = "tallyloom-log-summary"
STATE_VERSION = 3
# Versions 1 and 2 still read, with no panels, status codes nor bytes; version 1's endpoint
# sketches were StreamLog states.
_READ_VERSIONS = (1, 2, 3)
STATUS_CLASSES = ("other", "1xx", "2xx", "3xx", "4xx", "5xx")
BAD_LINES_KEPT = 5
MIN_INTERVAL = 0.001
# The latencies every sketch holds whatever their spread: 1 ns to 10^9 s (about 30 years). A
# sketch keeps only the bins it fills, so the room costs nothing until used.
_LATENCY_DECADES = 18
_MAX_BIN_LIMIT = 65536
_DEFAULT_BIN_LIMIT = 1024
_MAX_TOP = 1 << 20
# 2200-01-01: the parser reads no later time.
_LATEST_TIME = 7258118400.0
# The options a parser takes, under the same names.
_FIELD_OPTIONS = (
    "latency_field",
    "key_field",
    "id_field",
    "status_field",
    "time_field",
    "method_field",
    "path_field",
)
_PARSER_OPTIONS = ("unit", "keep_query", *_FIELD_OPTIONS, "strict", "key_by_host", "panels")
# The panels that are counted only when asked for (each costs time per line); the status codes
# and bytes are always counted.
PANELS = ("clients", "user_agents", "referrers", "hosts", "errors_by_path")
# Each panel's ranking and its counters: a few thousand keys at most, each cut to 256 bytes.
PANEL_CAPACITY = {
    "clients": 1024,
    "clients_4xx": 1024,
    "clients_5xx": 1024,
    "user_agents": 256,
    "referrers": 256,
    "hosts": 256,
    "errors_by_path": 1024,
}
# In the order LogBatch.feed_panels takes them.
_PANEL_ORDER = (
    "clients",
    "user_agents",
    "referrers",
    "hosts",
    "errors_by_path",
    "clients_4xx",
    "clients_5xx",
)
AGENT_CLASSES = ("browser", "bot", "tool", "unknown")


class StateError(Exception):
    """A saved summary that cannot be read: not JSON, not a summary, or inconsistent."""


class BadLineError(Exception):
    """A malformed line met in strict mode."""


class Filters:
    """Which requests are summarised; the rest are counted as filtered. Read-only.

    since <= time < until (seconds since the epoch), a status among `statuses`, a method among
    `methods` (any case), a path (without its query) matching a glob of `paths` ('*', '?'), a
    client in a network of `clients` (an address or CIDR text, IPv4 or IPv6), and, with
    `exclude_bots`, no bot's user agent. An empty one leaves everything in; a request that
    lacks the field a filter tests is left out by it.
    """

    def __init__(
        self,
        since: float | None = None,
        until: float | None = None,
        statuses: tuple[int, ...] = (),
        methods: tuple[str, ...] = (),
        paths: tuple[str, ...] = (),
        clients: tuple[str, ...] = (),
        exclude_bots: bool = False,
        # How each filter was asked for, for the report (the times as given, say "-1h").
        described: tuple[str, ...] = (),
    ) -> None:
        self.since: Final = since
        self.until: Final = until
        self.statuses: Final = statuses
        self.methods: Final = methods
        self.paths: Final = paths
        self.clients: Final = clients
        self.exclude_bots: Final = exclude_bots
        self.described: Final = described

    def parser_options(self) -> dict[str, Any]:
        """The LogParser arguments; raises ValueError for a client that is no network."""
        networks = [_network(text) for text in self.clients]
        return {
            "since": self.since,
            "until": self.until,
            "statuses": list(self.statuses),
            "methods": list(self.methods),
            "paths": list(self.paths),
            "clients": networks,
            "exclude_bots": self.exclude_bots,
        }


class Options:
    """How lines are read and what is kept. Read-only."""

    def __init__(
        self,
        format: str | None = None,  # noqa: A002  # None: told per file from its start
        unit: float = 0.0,  # seconds per latency unit; 0 for each format's own
        keep_query: bool = False,
        latency_field: str = "",
        key_field: str = "",
        id_field: str = "",
        status_field: str = "",
        time_field: str = "",
        method_field: str = "",
        path_field: str = "",
        strict: bool = False,
        relative_accuracy: float = 0.01,
        interval: float = 60.0,
        top: int = 10,
        hll_precision: int = 14,
        top_capacity: int = 1024,
        max_intervals: int = 1440,
        slo: float | None = None,  # requests slower than this many seconds are counted exactly
        filters: Filters | None = None,  # None: none
        key_by_host: bool = False,  # endpoint keys led by the virtual host
        panels: tuple[str, ...] = (),  # of PANELS: those counted
    ) -> None:
        self.format: Final = format
        self.unit: Final = unit
        self.keep_query: Final = keep_query
        self.latency_field: Final = latency_field
        self.key_field: Final = key_field
        self.id_field: Final = id_field
        self.status_field: Final = status_field
        self.time_field: Final = time_field
        self.method_field: Final = method_field
        self.path_field: Final = path_field
        self.strict: Final = strict
        self.relative_accuracy: Final = relative_accuracy
        self.interval: Final = interval
        self.top: Final = top
        self.hll_precision: Final = hll_precision
        self.top_capacity: Final = top_capacity
        self.max_intervals: Final = max_intervals
        self.slo: Final = slo
        self.filters: Final = filters or Filters()
        self.key_by_host: Final = key_by_host
        self.panels: Final = panels

    @property
    def bin_limit(self) -> int:
        """Bins enough for a latency sketch to hold any latency from 1 ns to 30 years.

        Raises ValueError for an accuracy so fine that no sketch has room for that.
        """
        if not 0 < self.relative_accuracy < 1:
            raise ValueError("the relative accuracy must be in (0, 1)")
        gamma = (1 + self.relative_accuracy) / (1 - self.relative_accuracy)
        bins = math.ceil(_LATENCY_DECADES * math.log(10) / math.log(gamma)) + 1
        if bins > _MAX_BIN_LIMIT:
            raise ValueError(
                "the relative accuracy must be at least 0.0004: a finer one cannot hold every "
                "latency from 1 ns to 30 years"
            )
        return bins

    def parser(self, format_name: str) -> LogParser:
        """A parser for one input of the given format."""
        return LogParser(
            format_name,
            **{name: getattr(self, name) for name in _PARSER_OPTIONS},
            **self.filters.parser_options(),
        )


class Counts:
    """Line counts and the first bad lines, as (source, line number, text).

    read = parsed + bad + skipped + filtered: parsed lines are requests, bad ones malformed,
    skipped ones not requests (blank lines, a CSV header), filtered ones requests the filters
    left out. `out_of_range` of the parsed requests had a
    timestamp far from the rest of their block's, left out of the timeline and the time range.
    """

    def __init__(
        self,
        read: int = 0,
        parsed: int = 0,
        bad: int = 0,
        skipped: int = 0,
        filtered: int = 0,
        out_of_range: int = 0,
        bad_lines: list[tuple[str, int, str]] | None = None,
    ) -> None:
        self.read = read
        self.parsed = parsed
        self.bad = bad
        self.skipped = skipped
        self.filtered = filtered
        self.out_of_range = out_of_range
        self.bad_lines = [] if bad_lines is None else bad_lines

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Counts):
            return NotImplemented
        return vars(self) == vars(other)

    __hash__ = None  # type: ignore[assignment]  # changed in place, so unhashable

    def add(self, other: Counts) -> None:
        """Adds another input's counts; the first bad lines stay the first."""
        self.read += other.read
        self.parsed += other.parsed
        self.bad += other.bad
        self.skipped += other.skipped
        self.filtered += other.filtered
        self.out_of_range += other.out_of_range
        self.bad_lines = (self.bad_lines + other.bad_lines)[:BAD_LINES_KEPT]


class LogSummary:
    """Access logs summarised in fixed memory; summaries of parts merge into the whole's."""

    def __init__(self, options: Options | None = None) -> None:
        """Raises ValueError for options out of range."""
        self.options = options or Options()
        o = self.options
        if not o.interval >= MIN_INTERVAL:
            # Finer intervals would number the seconds of a plausible time past exact doubles.
            raise ValueError(f"the timeline interval must be at least {MIN_INTERVAL} s")
        if o.slo is not None and not (o.slo > 0 and math.isfinite(o.slo)):
            raise ValueError("the SLO must be a positive number of seconds")
        # Field names that contradict each other are refused before any reading, by a parser
        # with the smallest table of key texts: a summary is made for every part merged.
        LogParser(
            "json",
            key_texts=1,
            **{name: getattr(o, name) for name in _FIELD_OPTIONS},
            **o.filters.parser_options(),
        )
        # Sketches with room for any latency: valid data is never refused.
        self.bin_limit = o.bin_limit
        self.log = StreamLog(o.relative_accuracy, o.hll_precision, bin_limit=self.bin_limit)
        self.top = TopK(o.top_capacity)
        # Intervals on round UTC boundaries (1, 5, 15 min ...) wherever the interval is one of
        # the round widths; another interval doubles as needed.
        self.round_widths = _is_round_width(o.interval)
        self.timeline = Timeline(
            o.interval,
            o.max_intervals,
            o.relative_accuracy,
            round_widths=self.round_widths,
            bin_limit=self.bin_limit,
        )
        self.endpoints: dict[int, DDSketch] = {}
        self.texts: dict[int, str] = {}
        # Response bytes of each endpoint ranked, since it last entered the ranking.
        self.endpoint_bytes: dict[int, int] = {}
        self.panels = {name: TopK(capacity) for name, capacity in PANEL_CAPACITY.items()}
        self.status_codes: dict[int, int] = {}
        self.agent_classes = dict.fromkeys(AGENT_CLASSES, 0)
        self.sent_bytes = 0
        # Response bytes per interval (index: start / bytes_width) of the timeline's width.
        self.interval_bytes: dict[int, int] = {}
        self.bytes_width = o.interval
        self.filters_applied = list(o.filters.described)
        self.panels_counted = [name for name in PANELS if name in o.panels]
        self.counts = Counts()
        self.status = [0] * len(STATUS_CLASSES)
        self.time_range: tuple[float, float] | None = None
        self.latency_range: tuple[float, float] | None = None
        self.slo_over = 0  # requests slower than options.slo, when set
        # For logs of named fields (JSON, CSV): the fields each role reads, and the roles some
        # request had a value for, so that a field absent from every line can be named.
        self.field_names: dict[str, list[str]] = {}
        self.roles_seen: set[str] = set()
        self.sources: list[str] = []
        # Inputs not read to their end, with the reason: (source, reason).
        self.failures: list[tuple[str, str]] = []
        self.input_bytes = 0
        # The TopK's total when its monitored keys (all ints) were last known, and those keys,
        # so that a block which brought no new key skips ranking them again.
        self._monitored: tuple[int, set[int]] | None = None

    def new_endpoint(self) -> DDSketch:
        """An empty latency sketch for an endpoint."""
        return DDSketch(self.options.relative_accuracy, bin_limit=self.bin_limit)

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
            read_before = self.counts.read
            parser = self.add_block(block, parser, name)
            progress.lines += self.counts.read - read_before
            if on_block is not None:
                on_block()
        if parser is not None:
            batch = parser.finish()
            self._take(batch, parser, name)
            progress.lines += batch.lines

    def add_block(
        self,
        block: memoryview | bytes,
        parser: LogParser | None,
        name: str,
        also: Sequence[LogSummary] = (),
        *,
        last: bool = False,
    ) -> LogParser:
        """Adds the lines `block` ends, of the input `name`; returns the input's parser.

        The parser is made from the input's first block when `parser` is None. With `last`, the
        input ends with the block, ended by a newline or not. The summaries `also` take the same
        lines (their input bytes aside). Raises InputError (format unknown) or BadLineError
        (strict).
        """
        self.input_bytes += len(block)
        if parser is None:
            parser = self.options.parser(self._format_of(block, name))
            for role, names in parser.field_names.items():
                self.field_names.setdefault(role, names)
        batches = [parser.feed(block), parser.finish()] if last else [parser.feed(block)]
        for batch in batches:
            self._take(batch, parser, name)
            for other in also:
                other._take(batch, parser, name)
        # Each summary looked up the texts of its new keys: the parser keeps them all.
        kept = self.texts.keys() if not also else set(self.texts).union(*(o.texts for o in also))
        parser.retain_texts(kept)
        return parser

    def _format_of(self, block: memoryview | bytes, name: str) -> str:
        if self.options.format is not None:
            return self.options.format
        o = self.options
        found = detect_log_format(block, **{name: getattr(o, name) for name in _FIELD_OPTIONS})
        if found is None:
            raise InputError(f"{name}: cannot tell the log format (give --format)")
        return found

    def _take(self, batch: LogBatch, parser: LogParser, name: str) -> None:
        total = self.top.total()
        new_keys = batch.feed(self.log, self.top, self.timeline, self.endpoints, self.new_endpoint)
        changed = new_keys or not self._monitored_since(total)
        self._note(batch, parser, name, self._monitored_keys if changed else None)

    def _note(
        self,
        batch: LogBatch,
        parser: LogParser,
        name: str,
        monitored: Callable[[], set[int]] | None,
        part: LogPart | None = None,
    ) -> None:
        """What a batch added to the sketches adds to the rest: counts, ranges, key texts.

        `monitored` gives the keys the TopK monitors when the batch may have changed them;
        `part` holds the ranking and timeline when a thread's LogPart took the batch.
        """
        counts = self.counts
        counts.read += batch.lines
        counts.parsed += batch.parsed
        counts.bad += batch.bad
        counts.skipped += batch.skipped
        counts.filtered += batch.filtered
        counts.out_of_range += batch.out_of_range
        if self.panels_counted:
            batch.feed_panels([self.panels[name] for name in _PANEL_ORDER])
            _add_counts(self.agent_classes, batch.agent_classes)
        _add_counts(self.status_codes, batch.status_codes)
        self.sent_bytes += batch.sent_bytes
        if batch.sent_bytes:
            self._widen_interval_bytes(
                self.timeline.current_interval() if part is None else part.current_interval()
            )
            _add_counts(self.interval_bytes, batch.bytes_by_interval(self.bytes_width))
        if part is None:
            batch.add_endpoint_bytes(self.top, self.endpoint_bytes)
        else:
            part.add_endpoint_bytes(batch, self.endpoint_bytes)
        for number, text in batch.bad_lines:
            if len(counts.bad_lines) < BAD_LINES_KEPT:
                counts.bad_lines.append((name, number, text.decode("utf-8", "replace")))
        for i, count in enumerate(batch.status_classes):
            self.status[i] += count
        self.time_range = _widened(self.time_range, batch.time_range())
        self.latency_range = _widened(self.latency_range, batch.latency_range())
        if self.options.slo is not None:
            self.slo_over += batch.count_over(self.options.slo)
        if parser.field_names and not self.roles_seen >= parser.field_names.keys():
            self.roles_seen.update(role for role, count in batch.fields_seen.items() if count)
        if monitored is not None:
            keys = monitored()
            for key in keys - self.texts.keys():
                found = parser.key_text(key)
                if found is not None:
                    self.texts[key] = found.decode("utf-8", "replace")
            self._prune(keys)
        if self.options.strict and batch.bad:
            number, text = batch.bad_lines[0]
            shown = text[:80].decode("utf-8", "replace")
            raise BadLineError(f"{name}:{number}: malformed line: {shown}")

    def _monitored_since(self, total: int) -> bool:
        """Whether the monitored keys are known as of the TopK's `total`."""
        return self._monitored is not None and self._monitored[0] == total

    def _monitored_keys(self) -> set[int]:
        """The keys the TopK monitors, remembered with its total."""
        monitored = {key for key, _, _ in self.heaviest()}
        # Remembered only when every key is an int, as the summary's own batches add them.
        kept = len(monitored) == self.top.size()
        self._monitored = (self.top.total(), monitored) if kept else None
        return monitored

    def _prune(self, monitored: set[int]) -> None:
        """Texts and sketches for monitored keys only."""
        for key in self.texts.keys() - monitored:
            del self.texts[key]
        for key in self.endpoints.keys() - monitored:
            del self.endpoints[key]
        for key in self.endpoint_bytes.keys() - monitored:
            del self.endpoint_bytes[key]

    def _widen_interval_bytes(self, width: float) -> None:
        """The bytes per interval re-counted in the timeline's intervals, once they widened.

        Every width the timeline takes is a whole multiple of the one before, and each interval
        starts at a multiple of its width, so an interval's bytes all go to one wider interval.
        """
        if width == self.bytes_width:
            return
        self.interval_bytes = bytes_in_width(self.interval_bytes, self.bytes_width, width)
        self.bytes_width = width

    # Merging and state.

    def merge(self, other: LogSummary) -> None:
        """Adds another summary, built with the same options, into this one."""
        if other.options.slo != self.options.slo:
            raise ValueError("summaries that counted requests over different SLOs")
        self.log.merge(other.log)
        self.top.merge(other.top)
        self.timeline.merge(other.timeline)
        for key, sketch in other.endpoints.items():
            if key in self.endpoints:
                self.endpoints[key].merge(sketch)
            elif other.bin_limit == self.bin_limit:
                # A copy by merging into an empty sketch: a thousand times faster than by state.
                self.endpoints[key] = self.new_endpoint()
                self.endpoints[key].merge(sketch)
            else:
                self.endpoints[key] = DDSketch.from_bytes(sketch.to_bytes())
        self.texts.update((key, text) for key, text in other.texts.items() if key not in self.texts)
        _add_counts(self.endpoint_bytes, other.endpoint_bytes)
        for name, panel in self.panels.items():
            panel.merge(other.panels[name])
        _add_counts(self.status_codes, other.status_codes)
        _add_counts(self.agent_classes, other.agent_classes)
        self.sent_bytes += other.sent_bytes
        self._widen_interval_bytes(self.timeline.current_interval())
        _add_counts(
            self.interval_bytes,
            bytes_in_width(other.interval_bytes, other.bytes_width, self.bytes_width),
        )
        self.filters_applied += [f for f in other.filters_applied if f not in self.filters_applied]
        counted = set(self.panels_counted) | set(other.panels_counted)
        self.panels_counted = [name for name in PANELS if name in counted]
        self.counts.add(other.counts)
        self.status = [a + b for a, b in zip(self.status, other.status)]
        self.time_range = _widened(self.time_range, other.time_range)
        self.latency_range = _widened(self.latency_range, other.latency_range)
        self.slo_over += other.slo_over
        for role, names in other.field_names.items():
            self.field_names.setdefault(role, names)
        self.roles_seen |= other.roles_seen
        self.sources += other.sources
        self.failures += other.failures
        self.input_bytes += other.input_bytes
        self._prune(self._monitored_keys())

    def to_dict(self) -> dict[str, Any]:
        """The state as plain JSON-ready data."""
        state: dict[str, Any] = {}
        for name, value in self._plain_state().items():
            if name == "texts":  # the sketches stand before the key texts, as they always have
                state["log"] = self.log.to_dict()
                state["top"] = self.top.to_dict()
                state["timeline"] = self.timeline.to_dict()
                state["endpoints"] = {
                    str(key): sketch.to_dict() for key, sketch in self.endpoints.items()
                }
            state[name] = value
        return state

    def _plain_state(self) -> dict[str, Any]:
        """The state but for its sketches."""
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
                "slo": o.slo,
            },
            "lines": {
                "read": c.read,
                "parsed": c.parsed,
                "bad": c.bad,
                "skipped": c.skipped,
                "filtered": c.filtered,
                "out_of_range": c.out_of_range,
            },
            "bad_lines": [list(line) for line in c.bad_lines],
            "status": dict(zip(STATUS_CLASSES, self.status)),
            "time_range": list(self.time_range) if self.time_range else None,
            "latency_range": list(self.latency_range) if self.latency_range else None,
            "slo_over": self.slo_over,
            "field_names": self.field_names,
            "roles_seen": sorted(self.roles_seen),
            "sources": self.sources,
            "failures": [list(failure) for failure in self.failures],
            "input_bytes": self.input_bytes,
            "texts": {str(key): text for key, text in self.texts.items()},
            "endpoint_bytes": {str(key): count for key, count in self.endpoint_bytes.items()},
            "panels": {name: panel.to_dict() for name, panel in self.panels.items()},
            "status_codes": {str(code): count for code, count in sorted(self.status_codes.items())},
            "agent_classes": self.agent_classes,
            "bytes": self.sent_bytes,
            "interval_bytes": {
                "width": self.bytes_width,
                "counts": {str(index): count for index, count in self.interval_bytes.items()},
            },
            "filters": self.filters_applied,
            "panels_counted": self.panels_counted,
        }

    def to_bytes(self) -> bytes:
        """The state in binary form: what to_dict() holds, its sketches as their bytes.

        After the header, the state dictionary without its sketches as JSON, then the
        StreamLog's, the TopK's and the Timeline's bytes, each of these a u32 length first; then
        the endpoints' count (u32), their keys (u64 each), the lengths of their DDSketches'
        bytes (u32 each) and those bytes.
        """
        import json

        from tallyloom._python.state_bytes import Writer

        writer = Writer("LogSummary")
        writer.blob(json.dumps(self._plain_state()).encode("utf-8"))
        for sketch in (self.log, self.top, self.timeline):
            writer.blob(sketch.to_bytes())
        endpoints = [endpoint.to_bytes() for endpoint in self.endpoints.values()]
        count = len(endpoints)
        writer.pack(f"I{count}Q{count}I", count, *self.endpoints, *map(len, endpoints))
        writer.raw(b"".join(endpoints))
        return writer.done()

    @classmethod
    def from_dict(cls, state: Any) -> LogSummary:
        """Rebuilds a summary from to_dict()'s data; raises StateError for anything else."""
        return cls._rebuilt(lambda: (state, _sketches_of_dict(state)))

    @classmethod
    def from_bytes(cls, data: bytes) -> LogSummary:
        """Rebuilds a summary from to_bytes()'s bytes; raises StateError for anything else."""
        return cls._rebuilt(lambda: _read_bytes(data))

    @classmethod
    def _rebuilt(cls, read: Callable[[], tuple[Any, _Sketches]]) -> LogSummary:
        """A summary of the state and sketches `read` gives, checked whole."""
        try:
            state, sketches = read()
            if not isinstance(state, dict) or state.get("kind") != STATE_KIND:
                raise StateError("not a tallyloom log summary")
            version = state.get("version")
            if version not in _READ_VERSIONS:
                raise StateError(f"a log summary of version {version!r}, not one this reads")
            summary = cls(Options(**_options_of(state["options"])))
            parts = sketches(version)
            summary.log, summary.top, summary.timeline, summary.endpoints = parts.sketches
            summary.round_widths, summary.bin_limit = parts.round_widths, parts.bin_limit
            summary.texts = {int(key): _text(text) for key, text in state["texts"].items()}
            lines = state["lines"]
            summary.counts = Counts(
                read=_count(lines["read"]),
                parsed=_count(lines["parsed"]),
                bad=_count(lines["bad"]),
                skipped=_count(lines["skipped"]),
                filtered=_count(lines.get("filtered", 0)),
                out_of_range=_count(lines.get("out_of_range", 0)),
                bad_lines=[(_text(s), _count(n), _text(t)) for s, n, t in state["bad_lines"]],
            )
            summary.status = [_count(state["status"][name]) for name in STATUS_CLASSES]
            summary.time_range = _span(state["time_range"])
            summary.latency_range = _span(state.get("latency_range"))
            summary.slo_over = _count(state.get("slo_over", 0))
            summary.field_names = {
                _text(role): [_text(name) for name in names]
                for role, names in state.get("field_names", {}).items()
            }
            summary.roles_seen = {_text(role) for role in state.get("roles_seen", [])}
            summary.sources = [_text(source) for source in state["sources"]]
            summary.failures = [
                (_text(source), _text(reason)) for source, reason in state.get("failures", [])
            ]
            summary.input_bytes = _count(state["input_bytes"])
            if version >= 3:
                _read_panels(summary, state)
            _check_consistent(summary)
        except StateError:
            raise
        except (
            AttributeError,
            KeyError,
            TypeError,
            ValueError,
            OverflowError,
            RuntimeError,
        ) as error:
            raise StateError(f"malformed summary state: {error}") from error
        return summary

    # Answers.

    def heaviest(self, n: int | None = None) -> list[tuple[int, int, int]]:
        """The n (all monitored when None) heaviest endpoint key hashes: (key, count, error)."""
        # Batches add their keys as ints, so the TopK holds nothing else.
        return [(key, c, e) for key, c, e in self.top.top(n) if isinstance(key, int)]

    def max_latency(self) -> float:
        """The largest latency seen (exact), NaN when none."""
        return self.latency_range[1] if self.latency_range else math.nan

    def endpoint_rows(self, n: int) -> Iterable[tuple[str, int, int, DDSketch | None, int]]:
        """The n heaviest endpoints: (text, count, error, sketch, bytes).

        The sketch is the endpoint's own latency sketch or None; bytes are its response bytes
        since it last entered the ranking.
        """
        for key, count, error in self.heaviest(n):
            text = self.texts.get(key, f"#{key:016x}")
            yield text, count, error, self.endpoints.get(key), self.endpoint_bytes.get(key, 0)


def _network(text: str) -> tuple[str, int]:
    """An address or CIDR text as (address, prefix bits); raises ValueError for anything else."""
    import ipaddress  # here: the module costs start-up time

    try:
        network = ipaddress.ip_network(text, strict=False)
    except ValueError as error:
        raise ValueError(f"not an address or network: {text}") from error
    return str(network.network_address), network.prefixlen


def _is_round_width(interval: float) -> bool:
    try:
        Timeline(interval, round_widths=True)
    except ValueError:
        return False
    return True


def _widened(
    span: tuple[float, float] | None, other: tuple[float, float] | None
) -> tuple[float, float] | None:
    if other is None:
        return span
    if span is None:
        return other
    return (min(span[0], other[0]), max(span[1], other[1]))


def _options_of(saved: Any) -> dict[str, Any]:
    """The options of a saved state, each of its type, known names only."""
    numbers = {"relative_accuracy": float, "interval": float, "slo": float}
    counts = ("top", "hll_precision", "top_capacity", "max_intervals")
    options: dict[str, Any] = {}
    for name, value in saved.items():
        if name in counts:
            options[name] = _count(value)
        elif name in numbers:
            if value is None and name == "slo":
                options[name] = None
                continue
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                raise ValueError(f"option {name} must be a number, not {value!r}")
            options[name] = float(value)
        else:
            raise ValueError(f"unknown option {name!r}")
    if not 1 <= options.get("top", 1) <= _MAX_TOP:
        raise ValueError(f"option top must be in [1, {_MAX_TOP}]")
    return options


class _Parts:
    """A saved summary's sketches (log, top, timeline, endpoints) and its timeline's settings."""

    def __init__(
        self,
        sketches: tuple[StreamLog, TopK, Timeline, dict[int, DDSketch]],
        round_widths: bool,
        bin_limit: int,
    ) -> None:
        self.sketches = sketches
        self.round_widths = round_widths
        self.bin_limit = bin_limit


if TYPE_CHECKING:
    # A summary's parts, from the state's version.
    _Sketches = Callable[[int], _Parts]
# Where a Timeline's binary state holds its bin limit and round-widths flag.
_TIMELINE_SETTINGS = struct.Struct("<IB")
_TIMELINE_SETTINGS_AT = 4 + 8 + 4 + 8


def _sketches_of_dict(state: Any) -> _Sketches:
    def sketches(version: int) -> _Parts:
        log = StreamLog.from_dict(state["log"])
        top = TopK.from_dict(state["top"])
        timeline = Timeline.from_dict(state["timeline"])
        round_widths = state["timeline"].get("round_widths") is True
        # Older states' sketches have the default limit.
        bin_limit = state["timeline"].get("bin_limit", _DEFAULT_BIN_LIMIT)
        endpoints = {
            int(key): _endpoint_sketch(sketch, version)
            for key, sketch in state["endpoints"].items()
        }
        return _Parts((log, top, timeline, endpoints), round_widths, bin_limit)

    return sketches


def _read_bytes(data: bytes) -> tuple[Any, _Sketches]:
    import json

    from tallyloom._python.state_bytes import Reader

    reader = Reader("LogSummary", data)
    state = json.loads(reader.blob())
    log, top, timeline = reader.blob(), reader.blob(), reader.blob()
    count = reader.one("I")
    keys = reader.take(f"{count}Q")
    endpoints = [(key, reader.raw(size)) for key, size in zip(keys, reader.take(f"{count}I"))]
    reader.end()

    def sketches(_version: int) -> _Parts:
        made = (
            StreamLog.from_bytes(log),
            TopK.from_bytes(top),
            Timeline.from_bytes(timeline),
            {key: DDSketch.from_bytes(sketch) for key, sketch in endpoints},
        )
        bin_limit, round_widths = _TIMELINE_SETTINGS.unpack_from(timeline, _TIMELINE_SETTINGS_AT)
        return _Parts(made, round_widths == 1, bin_limit)

    return state, sketches


def read_state(data: bytes) -> LogSummary:
    """A saved summary of either form: binary (to_bytes) or JSON text (to_dict).

    Raises StateError, or for text that is no JSON UnicodeDecodeError or JSONDecodeError.
    """
    # The binary form's reader is imported with it: a summary that is only printed needs neither.
    import json

    from tallyloom._python.state_bytes import MAGIC

    if data.startswith(MAGIC):
        return LogSummary.from_bytes(data)
    return LogSummary.from_dict(json.loads(data.decode("utf-8")))


def _endpoint_sketch(saved: Any, version: int) -> DDSketch:
    if version == 1:
        # A StreamLog's state, whose latency section is a DDSketch state of version 1 but for
        # the version field.
        saved = {"version": 1, **saved["latency"]}
    return DDSketch.from_dict(saved)


def _span(saved: Any) -> tuple[float, float] | None:
    if saved is None:
        return None
    low, high = saved
    if isinstance(low, bool) or isinstance(high, bool):
        raise ValueError(f"a range of numbers, not {saved!r}")
    low, high = float(low), float(high)
    if not (math.isfinite(low) and math.isfinite(high) and low <= high):
        raise ValueError(f"a range must be finite and in order, not {saved!r}")
    return low, high


def _check_consistent(summary: LogSummary) -> None:
    """Refuses a state whose parts disagree, which no reading could have made."""
    c = summary.counts
    if c.parsed + c.bad + c.skipped + c.filtered != c.read or c.out_of_range > c.parsed:
        raise ValueError("line counts that do not add up")
    if sum(summary.status) != c.parsed or summary.slo_over > c.parsed:
        raise ValueError("request counts that do not add up")
    # Summaries of version 2 and before merged in count no code, class nor panel.
    if sum(summary.status_codes.values()) > c.parsed or any(
        panel.total() > c.parsed for panel in summary.panels.values()
    ):
        raise ValueError("panel counts that do not add up")
    if sum(summary.agent_classes.values()) > c.parsed:
        raise ValueError("user agent counts that do not add up")
    if sum(summary.interval_bytes.values()) > summary.sent_bytes or any(
        count > summary.sent_bytes for count in summary.endpoint_bytes.values()
    ):
        raise ValueError("byte counts that do not add up")
    if summary.time_range is not None and not 0 <= summary.time_range[0] < _LATEST_TIME:
        raise ValueError("a time range outside the years a log can hold")


def _read_panels(summary: LogSummary, state: dict[str, Any]) -> None:
    """The parts a state of version 3 adds."""
    panels = state["panels"]
    if set(panels) != set(PANEL_CAPACITY):
        raise ValueError(f"panels {sorted(panels)}, not {sorted(PANEL_CAPACITY)}")
    for name, capacity in PANEL_CAPACITY.items():
        panel = TopK.from_dict(panels[name])
        if panel.capacity() != capacity:
            raise ValueError(f"panel {name} of capacity {panel.capacity()}, not {capacity}")
        summary.panels[name] = panel
    summary.endpoint_bytes = {
        int(key): _count(count) for key, count in state["endpoint_bytes"].items()
    }
    summary.status_codes = {}
    for code, count in state["status_codes"].items():
        if not 100 <= int(code) <= 599:
            raise ValueError(f"a status code out of [100, 599]: {code}")
        summary.status_codes[int(code)] = _count(count)
    classes = state["agent_classes"]
    if set(classes) != set(AGENT_CLASSES):
        raise ValueError(f"user agent classes {sorted(classes)}, not {list(AGENT_CLASSES)}")
    summary.agent_classes = {name: _count(classes[name]) for name in AGENT_CLASSES}
    summary.sent_bytes = _count(state["bytes"])
    saved = state["interval_bytes"]
    width = saved["width"]
    if isinstance(width, bool) or not isinstance(width, (int, float)) or not width > 0:
        raise ValueError(f"an interval width must be a positive number, not {width!r}")
    summary.bytes_width = float(width)
    summary.interval_bytes = {int(index): _count(count) for index, count in saved["counts"].items()}
    summary.filters_applied = [_text(text) for text in state["filters"]]
    counted = state["panels_counted"]
    if not set(counted) <= set(PANELS):
        raise ValueError(f"panels counted {counted}, not among {list(PANELS)}")
    summary.panels_counted = [name for name in PANELS if name in counted]


def bytes_in_width(counts: dict[int, int], width: float, wider: float) -> dict[int, int]:
    """Counts per interval of `width` re-counted per interval of `wider`, a multiple of it.

    Intervals are numbered by their start / their width.
    """
    if wider == width:
        return dict(counts)
    ratio = round(wider / width)
    out: dict[int, int] = {}
    for index, count in counts.items():
        out[index // ratio] = out.get(index // ratio, 0) + count
    return out


def _add_counts(into: dict[Any, int], counts: dict[Any, int]) -> None:
    for key, count in counts.items():
        into[key] = into.get(key, 0) + count


def _text(value: Any) -> str:
    if not isinstance(value, str):
        raise ValueError(f"expected a text, got {value!r}")
    return value


def _count(value: Any) -> int:
    if not isinstance(value, int) or isinstance(value, bool) or value < 0:
        raise ValueError(f"expected a count, got {value!r}")
    return value
