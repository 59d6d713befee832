"""tallyloom's compiled heavy hitters, latency over time and access-log parser.

`TopK` and `Timeline` have pure-Python twins in `tallyloom._python` with the same answers,
errors and state dictionaries; `tallyloom.TopK` and `tallyloom.Timeline` are whichever engine
imports. `LogParser`, `LogBatch`, `MappedWindow` and `detect_log_format` serve `tallyloom.logs`
and exist only here.
"""

from collections.abc import Callable, Iterable, Sequence
from typing import Any, Never, Self, SupportsFloat, SupportsIndex, TypeAlias

from typing_extensions import Buffer

from _tallyloom_cpp import DDSketch, StreamLog

# A real number: float, int, bool, or anything with __float__ or __index__.
_Float: TypeAlias = SupportsFloat | SupportsIndex
# A key: str, bytes and int keys are of three kinds, so "a", b"a" and 97 differ.
_Key: TypeAlias = str | bytes | bytearray | SupportsIndex

class TopK:
    """Heavy hitters: the keys seen most often, with weights, in fixed memory.

    A Space-Saving summary of `capacity` counters over str, bytes and int keys (an int key
    is in [0, 2**64)). For a stream of total weight N: every key whose true count exceeds
    N / capacity is listed by `top()`; each listed count is at least the true count and at
    most the true count plus its error; every error is at most N / capacity. Summaries of
    the same capacity merge, and a merge of summaries of parts keeps these guarantees.

    Keys are stored as their bytes (a str as UTF-8, an int as 8 bytes), at most 1,024 bytes
    each, so `memory_bytes()` stays under 144 + capacity * 1,140. Among equal counts the key
    with the smallest fixed hash of its bytes is evicted first, so equal streams give equal
    summaries. It pickles, copies and compares with `==` through its state dictionary.

    Args:
        capacity: The number of counters, in [1, 1048576].

    Raises:
        ValueError: `capacity` is outside [1, 1048576].
        TypeError: `capacity` is not an int.

    Example:
        >>> top = TopK(capacity=100)
        >>> top.add("GET /api/items")
        >>> top.add("POST /api/orders", 3)
        >>> top.top(2)
        [('POST /api/orders', 3, 0), ('GET /api/items', 1, 0)]
    """

    def __init__(self, capacity: SupportsIndex = 1024) -> None: ...
    def add(self, key: _Key, count: SupportsIndex = 1) -> None:
        """Count a key `count` times.

        Args:
            key: A str, bytes, bytearray or int in [0, 2**64).
            count: How many times, at least 1.

        Raises:
            TypeError: `key` is not a str, bytes, bytearray or int, or `count` is not an int.
            ValueError: `key` is over 1,024 bytes or an int outside [0, 2**64), or `count`
                is below 1.
            OverflowError: The total would pass 2**63 - 1.

        Example:
            >>> top = TopK(8)
            >>> top.add(b"raw-key", 2)
            >>> top.estimate(b"raw-key")
            2
        """

    def add_batch(
        self,
        keys: Iterable[_Key] | Any,
        counts: Iterable[SupportsIndex] | Any | None = None,
    ) -> None:
        """Count many keys at once, all or nothing.

        Every key and count is checked before any is counted: on any error the summary is
        unchanged.

        Args:
            keys: A one-dimensional array of integers (NumPy or any buffer, read in place) or
                an iterable of str, bytes and int keys.
            counts: None (one each) or integers of the same length, as an array or an
                iterable.

        Raises:
            TypeError: A key or count of the wrong type.
            ValueError: A key or count `add` refuses, keys and counts of different lengths,
                or an array that is not one-dimensional.
            OverflowError: The total would pass 2**63 - 1.

        Example:
            >>> top = TopK(8)
            >>> top.add_batch([7, 9, 7], counts=[2, 5, 1])
            >>> top.top()
            [(9, 5, 0), (7, 3, 0)]
        """

    def top(self, n: SupportsIndex | None = None) -> list[tuple[str | bytes | int, int, int]]:
        """The `n` keys with the largest counts, as (key, count, error).

        Sorted by count descending, then by key: ints first, then bytes, then str, each by
        value (bytes and str by their bytes). The true count of each key lies in
        [count - error, count].

        Args:
            n: How many keys, or None for every key monitored.

        Returns:
            The list, at most `n` long.

        Raises:
            TypeError: `n` is not None or an int in [0, 2**64).

        Example:
            >>> top = TopK(2)
            >>> top.add_batch(["a", "a", "b", "c"])
            >>> top.top()
            [('a', 2, 0), ('c', 2, 1)]
        """

    def estimate(self, key: _Key) -> int:
        """An upper bound of the key's true count.

        Its counter if the key is monitored, otherwise the most any key that is not
        monitored can have occurred: 0 until the summary is full, then its smallest count.

        Args:
            key: A str, bytes, bytearray or int in [0, 2**64).

        Returns:
            The bound.

        Raises:
            TypeError: `key` is not a str, bytes, bytearray or int.
            ValueError: `key` is over 1,024 bytes or an int outside [0, 2**64).

        Example:
            >>> top = TopK(2)
            >>> top.add_batch(["a", "a", "b"])
            >>> top.estimate("a"), top.estimate("never seen")  # full: the smallest count
            (2, 1)
        """

    def total(self) -> int:
        """The sum of all counts added, merges included.

        Returns:
            The total.

        Example:
            >>> top = TopK(2)
            >>> top.add_batch(["a", "b", "c"], counts=[1, 2, 3])
            >>> top.total()
            6
        """

    def capacity(self) -> int:
        """The number of counters.

        Returns:
            The capacity the summary was made with.

        Example:
            >>> TopK(16).capacity()
            16
        """

    def size(self) -> int:
        """The number of keys monitored, at most `capacity()`.

        Returns:
            The size.

        Example:
            >>> top = TopK(16)
            >>> top.add_batch([1, 2, 2])
            >>> top.size()
            2
        """

    def memory_bytes(self) -> int:
        """The memory the summary holds.

        144 bytes, plus 8 per slot of its table (the power of two at or above 2 * capacity),
        plus per key monitored 84 and the key's bytes (a str's UTF-8, 8 for an int).

        Returns:
            The size in bytes.

        Example:
            >>> top = TopK(16)
            >>> top.add_batch([1, 2, 2])
            >>> top.memory_bytes()
            584
        """

    def merge(self, other: TopK) -> None:
        """Add another summary of the same capacity into this one, all or nothing.

        The result keeps the guarantees for the union of both streams; `other` is unchanged.

        Args:
            other: A summary of the same capacity.

        Raises:
            TypeError: `other` is not a TopK of this engine.
            ValueError: The capacities differ.
            OverflowError: The total would pass 2**63 - 1.

        Example:
            >>> a, b = TopK(8), TopK(8)
            >>> a.add("x")
            >>> b.add("x", 10)
            >>> a.merge(b)
            >>> a.top(1)
            [('x', 11, 0)]
        """

    def reset(self) -> None:
        """Forget every key and the total; the capacity stays.

        Example:
            >>> top = TopK(8)
            >>> top.add("x")
            >>> top.reset()
            >>> top.size(), top.total()
            (0, 0)
        """

    def to_dict(self) -> dict[str, Any]:
        r"""The state as a plain dictionary of ints, strs and lists (JSON-ready).

        "version", "capacity", "total" and "entries", each [kind, key, count, error] with
        kind "int", "bytes" (key as lowercase hex) or "str", in `top()` order. Each call
        returns new objects.

        Returns:
            The state.

        Example:
            >>> top = TopK(4)
            >>> top.add_batch(["a", b"\x01", 7], counts=[2, 1, 1])
            >>> top.to_dict()["entries"]
            [['str', 'a', 2, 0], ['int', 7, 1, 0], ['bytes', '01', 1, 0]]
        """

    @classmethod
    def from_dict(cls, state: dict[str, Any], /) -> Self:
        """Rebuild a summary from `to_dict()`'s dictionary, checking every field first.

        Args:
            state: The dictionary.

        Returns:
            The summary, equal to the one that wrote the state.

        Raises:
            TypeError: `state` is not a dict.
            ValueError: A field is missing, of the wrong type or out of range, the version
                is unknown, or the entries are inconsistent (counts that do not add up to
                the total, a key listed twice, an error above its count).

        Example:
            >>> top = TopK(4)
            >>> top.add("x", 3)
            >>> TopK.from_dict(top.to_dict()) == top
            True
        """

    def to_bytes(self) -> bytes:
        """The state as compact bytes, for from_bytes(), files and pickles.

        Versioned and little-endian; equal objects give equal bytes on either engine, and
        pickles carry them.

        Returns:
            A new bytes object, no larger than a pickle of to_dict().

        Example:
            >>> made = TopK()
            >>> TopK.from_bytes(made.to_bytes()) == made
            True
        """

    @classmethod
    def from_bytes(cls, data: Buffer, /) -> Self:
        """Rebuild an object from to_bytes()'s bytes, as an object of the class it is called on.

        The values are checked as from_dict() checks them, with its messages, before anything
        is built.

        Args:
            data: The bytes, or any bytes-like object.

        Returns:
            The object, equal to the one that wrote the bytes.

        Raises:
            TypeError: `data` is not bytes-like.
            ValueError: The bytes are not a state of this class and format version, are cut
                short or run on, or hold an inconsistent state.

        Example:
            >>> data = TopK().to_bytes()
            >>> TopK.from_bytes(bytearray(data)) == TopK.from_bytes(data)
            True
        """

    def __eq__(self, other: object) -> bool: ...
    def __getstate__(self) -> bytes: ...
    def __setstate__(self, state: Buffer | dict[str, Any]) -> None: ...
    def __reduce__(self) -> tuple[Any, ...]: ...

class Timeline:
    """Requests, errors and latency over time, in fixed memory.

    Time is cut into intervals [k * w, (k + 1) * w) of width w (at first `interval`); each
    interval that received observations keeps a count of requests, a count of errors and a
    DDSketch of the latencies (quantiles within `relative_accuracy`). At most `max_intervals`
    intervals are kept: when the timestamps would span more, neighbouring intervals merge and
    the width grows, so a year of data takes the memory of an hour. The width doubles; with
    `round_widths` it steps along the round widths instead: 1, 5, 15, 30 and 60 seconds, 5,
    15 and 30 minutes, 1, 2, 6 and 12 hours, a day, then doubles (2, 4, 8... days), each a
    whole multiple of the one before, so intervals merge whole and every interval starts on a
    round UTC time (k * w seconds since the epoch). Timestamps may come in any order; one
    before the covered range widens it the same way. Timelines merge when their widths differ
    by a power of two, or when both have round widths (the result has the wider one). An
    observation with a non-finite timestamp is skipped; one with a non-finite latency (NaN for
    a request logged without one) counts as a request, and maybe an error, but not in the
    latency sketch. It pickles, copies and compares with `==` through its state dictionary.

    Args:
        interval: The first width, > 0 and finite, in seconds or any unit; with
            `round_widths`, in seconds and one of the round widths.
        max_intervals: The most intervals kept, in [2, 1048576].
        relative_accuracy: The latency sketches' α, in [1e-6, 1.0).
        round_widths: Whether the width grows along the round widths rather than doubling.
        bin_limit: The most bins of each interval's latency sketch, in [1, 65536], as a
            DDSketch takes it; written in the state only when not the default.

    Raises:
        ValueError: A setting is out of its range, or `interval` is not a round width where
            `round_widths` asks for one.
        TypeError: A setting is not a number of its kind.

    Example:
        >>> timeline = Timeline(interval=60.0)
        >>> timeline.add(0.0, 0.120)
        >>> timeline.add(30.0, 0.250, error=True)
        >>> timeline.add(75.0, 0.080)
        >>> [(start, requests, errors) for start, requests, errors, *_ in timeline.rows()]
        [(0.0, 2, 1), (60.0, 1, 0)]
        >>> years = Timeline(60.0, max_intervals=1440, round_widths=True)
        >>> years.add_batch([1_700_000_000.0, 1_760_000_000.0], [0.1, 0.2])
        >>> years.current_interval(), [start % 86_400 / 3_600 for start, *_ in years.rows()]
        (43200.0, [12.0, 0.0])
    """

    def __init__(
        self,
        interval: _Float = 60.0,
        max_intervals: SupportsIndex = 1440,
        relative_accuracy: _Float = 0.01,
        *,
        round_widths: bool = False,
        bin_limit: SupportsIndex = 1024,
    ) -> None: ...
    def add(self, timestamp: _Float, latency: _Float, error: bool = False) -> None:
        """Record one observation: its timestamp, its latency, and whether it failed.

        Args:
            timestamp: When, in the unit of `interval`; NaN and infinities are skipped.
            latency: How long; NaN or an infinity for a request without a latency, which
                counts as a request but not in the latency sketch.
            error: Whether the request failed.

        Raises:
            TypeError: `timestamp` or `latency` is not a real number.
            ValueError: The timestamp is too far from zero for the width (beyond 2**53
                intervals), or the latency cannot enter its interval's sketch; the timeline
                is then unchanged.

        Example:
            >>> timeline = Timeline(60.0)
            >>> timeline.add(1_700_000_000.0, 0.25, error=True)
            >>> timeline.count()
            1
        """

    def add_batch(
        self,
        timestamps: Iterable[_Float] | Any,
        latencies: Iterable[_Float] | Any,
        errors: Iterable[_Float] | Any | None = None,
    ) -> None:
        """Record many observations at once, all or nothing.

        On any error the timeline is unchanged.

        Args:
            timestamps: A NumPy array (read in place when one-dimensional float64) or an
                iterable of numbers.
            latencies: The same, of the same length.
            errors: None (no errors) or flags of the same length, nonzero for an error.

        Raises:
            ValueError: The lengths differ, or an observation `add` refuses.
            RuntimeError: An item of an iterable is not a number.
            TypeError: An argument is not iterable, or an array that does not hold numbers.

        Example:
            >>> timeline = Timeline(1.0)
            >>> timeline.add_batch([0.0, 0.5, 1.5], [0.1, 0.2, 0.3], errors=[0, 1, 0])
            >>> [(start, count, errors) for start, count, errors, *_ in timeline.rows()]
            [(0.0, 2, 1), (1.0, 1, 0)]
        """

    def merge(self, other: Timeline) -> None:
        """Add another timeline of the same relative_accuracy into this one, all or nothing.

        The narrower width is coarsened to the wider one. The result keeps this timeline's
        max_intervals, coarsening further if the union spans more; `other` is unchanged.

        Args:
            other: A timeline of the same relative accuracy; both with round widths, or
                neither and with widths that differ by a power of two.

        Raises:
            TypeError: `other` is not a Timeline of this engine.
            ValueError: The relative accuracies differ, one timeline has round widths and the
                other not, or the widths do not differ by a power of two.

        Example:
            >>> a, b = Timeline(60.0), Timeline(120.0)
            >>> a.add(0.0, 0.1)
            >>> b.add(200.0, 1.0)
            >>> a.merge(b)
            >>> a.current_interval(), a.count()
            (120.0, 2)
        """

    def rows(self) -> list[tuple[float, int, int, float, float, float, float, int]]:
        """One tuple per interval that holds observations, oldest first.

        Returns:
            (start, requests, errors, p50, p95, p99, max, latencies) for each interval: its
            start time, its requests (with a latency or not), how many failed, the latency
            quantiles and maximum, and how many requests had a latency. The quantiles and
            maximum are NaN where none had.

        Example:
            >>> timeline = Timeline(60.0)
            >>> timeline.add(10.0, 0.5)
            >>> timeline.add(20.0, float("nan"), error=True)
            >>> start, requests, errors, p50, p95, p99, top, latencies = timeline.rows()[0]
            >>> start, requests, errors, top, latencies
            (0.0, 2, 1, 0.5, 1)
        """

    def quantile(self, q: _Float, start: _Float | None = None, end: _Float | None = None) -> float:
        """The q-quantile of the latencies in every interval that overlaps [start, end).

        Within relative_accuracy.

        Args:
            q: The quantile, normally in [0, 1].
            start: The earliest time, or None for no bound.
            end: The time past the last, or None for no bound.

        Returns:
            The estimate; 0.0 when those intervals are empty.

        Raises:
            ValueError: `q` is NaN or infinite.
            TypeError: An argument is not a real number (or None for a bound).

        Example:
            >>> timeline = Timeline(60.0)
            >>> timeline.add_batch([0.0, 30.0, 75.0], [0.12, 0.25, 0.08])
            >>> round(timeline.quantile(0.99, start=60.0), 3)
            0.08
        """

    def current_interval(self) -> float:
        """The width of the intervals now: `interval`, grown at each coarsening.

        Returns:
            The width.

        Example:
            >>> timeline = Timeline(1.0, max_intervals=2)
            >>> timeline.add_batch([0.0, 5.0], [1.0, 1.0])
            >>> timeline.current_interval()
            4.0
        """

    def count(self) -> int:
        """The number of requests recorded, with a latency or not.

        Returns:
            The count.

        Example:
            >>> Timeline().count()
            0
        """

    def memory_bytes(self) -> int:
        """The memory the timeline holds: 112 bytes plus, per interval, 56 and its sketch's.

        Each interval's latency sketch counts as `DDSketch.memory_bytes()` does.

        Returns:
            The size in bytes.

        Example:
            >>> timeline = Timeline(60.0)
            >>> timeline.add(10.0, 0.5)
            >>> timeline.memory_bytes()
            328
        """

    def reset(self) -> None:
        """Forget every observation and return to the constructor's interval.

        Example:
            >>> timeline = Timeline(1.0, max_intervals=2)
            >>> timeline.add_batch([0.0, 5.0], [1.0, 1.0])
            >>> timeline.reset()
            >>> timeline.current_interval(), timeline.count()
            (1.0, 0)
        """

    def to_dict(self) -> dict[str, Any]:
        """The state as a plain dictionary (JSON-ready).

        "version" (2), "interval", "max_intervals", "relative_accuracy", "round_widths",
        "coarsenings" (how many times the width grew) and "rows", each {"index", "requests",
        "errors", "latency"} with the latency sketch in the form of a StreamLog state's
        "latency" section. Each call returns new objects.

        Returns:
            The state.

        Example:
            >>> timeline = Timeline(60.0, max_intervals=4)
            >>> timeline.add(0.0, 0.5)
            >>> state = timeline.to_dict()
            >>> state["interval"], len(state["rows"])
            (60.0, 1)
        """

    @classmethod
    def from_dict(cls, state: dict[str, Any], /) -> Self:
        """Rebuild a timeline from `to_dict()`'s dictionary, checking every field first.

        A state of version 1 (before round widths and requests without a latency) reads as a
        timeline without round widths whose every request had a latency.

        Args:
            state: The dictionary.

        Returns:
            The timeline, equal to the one that wrote the state.

        Raises:
            TypeError: `state` is not a dict.
            ValueError: A field is missing, of the wrong type or out of range, the version
                is unknown, or the rows are inconsistent with the settings.

        Example:
            >>> timeline = Timeline()
            >>> timeline.add(5.0, 0.1)
            >>> Timeline.from_dict(timeline.to_dict()) == timeline
            True
        """

    def to_bytes(self) -> bytes:
        """The state as compact bytes, for from_bytes(), files and pickles.

        Versioned and little-endian; equal objects give equal bytes on either engine, and
        pickles carry them.

        Returns:
            A new bytes object, no larger than a pickle of to_dict().

        Example:
            >>> made = Timeline()
            >>> Timeline.from_bytes(made.to_bytes()) == made
            True
        """

    @classmethod
    def from_bytes(cls, data: Buffer, /) -> Self:
        """Rebuild an object from to_bytes()'s bytes, as an object of the class it is called on.

        The values are checked as from_dict() checks them, with its messages, before anything
        is built.

        Args:
            data: The bytes, or any bytes-like object.

        Returns:
            The object, equal to the one that wrote the bytes.

        Raises:
            TypeError: `data` is not bytes-like.
            ValueError: The bytes are not a state of this class and format version, are cut
                short or run on, or hold an inconsistent state.

        Example:
            >>> data = Timeline().to_bytes()
            >>> Timeline.from_bytes(bytearray(data)) == Timeline.from_bytes(data)
            True
        """

    def __eq__(self, other: object) -> bool: ...
    def __getstate__(self) -> bytes: ...
    def __setstate__(self, state: Buffer | dict[str, Any]) -> None: ...
    def __reduce__(self) -> tuple[Any, ...]: ...

class LogBatch:
    r"""The columns of one block of access-log lines, and its line counts.

    Made by `LogParser.feed` and `LogParser.finish`, never directly.

    Example:
        >>> line = b'10.0.0.1 - - [10/Oct/2023:13:55:36 +0000] "GET /items HTTP/1.1" 200 512\n'
        >>> batch = LogParser("combined").feed(line + b"not a log line\n")
        >>> batch.lines, batch.parsed, batch.bad
        (2, 1, 1)
    """

    def __init__(self, *args: Never, **kwargs: Never) -> None:
        """Not to be called: a LogBatch comes from a LogParser.

        Args:
            *args: None taken.
            **kwargs: None taken.

        Raises:
            TypeError: Always.
        """

    @property
    def lines(self) -> int:
        """Lines ended in this block, blank ones included."""

    @property
    def parsed(self) -> int:
        """Lines read as requests."""

    @property
    def bad(self) -> int:
        """Malformed lines, skipped."""

    @property
    def skipped(self) -> int:
        """Lines that are not requests: blank lines, a CSV header."""

    @property
    def out_of_range(self) -> int:
        r"""Requests whose timestamp lay far outside the rest of the block's, set apart.

        The block's bulk is its timestamps less the 1 % (at least two) at each end; a timestamp
        more than the larger of a day and four times the bulk's span outside it is made missing
        (NaN in `columns()`), so that such a request counts everywhere but in the timeline and
        the time range. A block of fewer than ten timestamps is not judged.

        Example:
            >>> line = '10.0.0.1 - - [{} +0000] "GET / HTTP/1.1" 200 5\n'
            >>> times = ["10/Oct/2023:13:55:36"] * 20 + ["01/Jan/1970:00:00:05"]
            >>> batch = LogParser("combined").feed("".join(map(line.format, times)).encode())
            >>> batch.parsed, batch.out_of_range, batch.time_range()
            (21, 1, (1696946136.0, 1696946136.0))
        """

    @property
    def status_classes(self) -> list[int]:
        """Requests per status class: [no status, 1xx, 2xx, 3xx, 4xx, 5xx]."""

    @property
    def filtered(self) -> int:
        """Lines read as requests and left out by the parser's filter (counted nowhere else)."""

    @property
    def sent_bytes(self) -> int:
        """The response bytes of all the requests (a missing size counts 0)."""

    @property
    def status_codes(self) -> dict[int, int]:
        r"""Requests per status code in [100, 599], codes with none left out.

        Example:
            >>> line = b'10.0.0.1 - - [10/Oct/2023:13:55:36 +0000] "GET / HTTP/1.1" %d 5\n'
            >>> LogParser("combined").feed(line % 404 + line % 200 + line % 404).status_codes
            {200: 1, 404: 2}
        """

    @property
    def agent_classes(self) -> dict[str, int]:
        """Requests per user-agent class: "unknown", "browser", "bot", "tool"."""

    def feed_panels(self, tops: Sequence[TopK]) -> None:
        """Add the batch to the seven rankings of the panels, all or nothing.

        In order: clients, user agents, referrer hosts, virtual hosts, and "status endpoint"
        of the 4xx and 5xx responses, each by requests; then the clients again, weighted by
        their 4xx and by their 5xx responses. Keys are bytes, cut to 256.

        Raises:
            ValueError: Not seven rankings.
            OverflowError: A ranking's total would pass 2**63 - 1.
        """

    def bytes_by_interval(self, width: float) -> dict[int, int]:
        """The response bytes of the requests with a timestamp, by floor(time / width).

        Raises:
            ValueError: A width that is not a positive finite number.
        """

    def add_endpoint_bytes(self, top: TopK, sums: dict[int, int]) -> None:
        """Add the response bytes of each key that `top` monitors to `sums` (hash to bytes)."""

    @property
    def bad_lines(self) -> list[tuple[int, bytes]]:
        """The first bad lines, as (line number, first 200 bytes)."""

    @property
    def fields_seen(self) -> dict[str, int]:
        r"""Parsed lines with a value for each role, so that a role no line had can be told.

        The keys are always "latency", "time", "client", "status" and "key", in that order. A
        field that is absent, null or empty counts as none, as do a latency or status of "-"
        and a status of 0. The key counts when the request line, the method, the path or the
        key field gave one. In the combined formats a request time after the usual fields
        counts as the latency; a common log has none.

        Example:
            >>> line = b'10.0.0.1 - - [10/Oct/2023:13:55:36 +0000] "GET / HTTP/1.1" 200 5\n'
            >>> LogParser("combined").feed(line).fields_seen
            {'latency': 0, 'time': 1, 'client': 1, 'status': 1, 'key': 1}
        """

    def time_range(self) -> tuple[float, float] | None:
        r"""The earliest and latest timestamps of the block's requests.

        Returns:
            (earliest, latest) in seconds since the epoch, or None without timestamps.

        Example:
            >>> line = b'10.0.0.1 - - [10/Oct/2023:13:55:36 +0000] "GET / HTTP/1.1" 200 5\n'
            >>> LogParser("combined").feed(line).time_range()
            (1696946136.0, 1696946136.0)
        """

    def latency_range(self) -> tuple[float, float] | None:
        r"""The smallest and largest latency of the block's requests.

        Returns:
            (smallest, largest) in seconds, or None when no request had a latency.

        Example:
            >>> line = b'10.0.0.1 - - [10/Oct/2023:13:55:36 +0000] "GET / HTTP/1.1" 200 5 %.1f\n'
            >>> LogParser("combined").feed(line % 0.5 + line % 0.2).latency_range()
            (0.2, 0.5)
        """

    def count_over(self, threshold: float) -> int:
        r"""Requests whose latency is greater than `threshold`, counted exactly.

        Args:
            threshold: Seconds.

        Returns:
            The count (requests without a latency are never counted).

        Example:
            >>> line = b'10.0.0.1 - - [10/Oct/2023:13:55:36 +0000] "GET / HTTP/1.1" 200 5 %.1f\n'
            >>> LogParser("combined").feed(line % 0.5 + line % 0.2).count_over(0.3)
            1
        """

    def columns(self) -> dict[str, list[Any]]:
        r"""The columns as lists, one item per request read.

        Returns:
            {"latency": seconds (NaN when none), "timestamp": seconds since the epoch (NaN
            when none), "key": FNV-1a 64 of the key's bytes, "client": the hash HyperLogLog
            gives the client's bytes, "status": the status code (0 when none)}.

        Example:
            >>> line = b'10.0.0.1 - - [10/Oct/2023:13:55:36 +0000] "GET / HTTP/1.1" 200 5\n'
            >>> LogParser("combined").feed(line).columns()["status"]
            [200]
        """

    def feed(
        self,
        log: StreamLog,
        top: TopK,
        timeline: Timeline,
        endpoints: dict[int, DDSketch],
        new_endpoint: Callable[[], DDSketch],
    ) -> int:
        r"""Add the batch to the summary's parts.

        The log, `top` and `timeline` take it all or nothing; then every key that `top`
        monitors has its latencies of the batch added to its sketch in `endpoints`, one made by
        `new_endpoint()` where it has none yet. The sketches must have the log's accuracy and
        bin limit: then they always have room for their part of what the log took.

        `top` takes each key of the batch once, with its count, in the order the keys first
        appear: once it is full, the counts and errors near its floor differ from those of one
        add per line, within the same bounds.

        Args:
            log: Takes the latencies and the clients.
            top: Takes the keys, as ints.
            timeline: Takes each request's timestamp, latency, and a 5xx status as an error.
            endpoints: Key hash to that key's latency sketch; sketches are added, none removed.
            new_endpoint: Makes an empty sketch for a key that has none.

        Returns:
            How many of the batch's keys `top` did not monitor before: 0 when it monitors the
            same keys as before.

        Raises:
            TypeError: An argument of the wrong class (the native engine's classes only).
            ValueError: A latency a sketch refuses or a timestamp the timeline refuses.
            OverflowError: A count would pass its limit.

        Example:
            >>> from _tallyloom_cpp import DDSketch, StreamLog
            >>> line = b'10.0.0.1 - - [10/Oct/2023:13:55:36 +0000] "GET / HTTP/1.1" 200 5 0.5\n'
            >>> log, top, timeline, endpoints = StreamLog(), TopK(), Timeline(), {}
            >>> batch = LogParser("combined").feed(line * 3)
            >>> batch.feed(log, top, timeline, endpoints, DDSketch)
            1
            >>> log.latency_count(), top.total(), timeline.count()
            (3, 3, 3)
            >>> [sketch.count() for sketch in endpoints.values()]
            [3]
        """

class LogParser:
    r"""Turns blocks of access-log bytes into LogBatch columns, one format per parser.

    A block may end anywhere: the partial last line is kept for the next block, and
    `finish()` ends it. Lines longer than max_line_bytes are bad and never held whole.

    A JSON or CSV line with no value for the latency, the status or any field of the key is
    bad: a time or a client alone does not make a request.

    Args:
        log_format: "combined" (or "common"), "json", "csv", "alb" or "traefik" (Traefik's
            text access log: the combined format with its duration in ms last).
        unit: Seconds per unit of the latency; 0 for the format's own (seconds, except
            Traefik's Duration in nanoseconds). A duration that says its unit ("12ms") is
            not scaled.
        keep_query: Whether the key keeps the URL's query string.
        latency_field: The JSON or CSV field of the latency, in place of the defaults.
        key_field: The JSON or CSV field of the whole key, in place of the request line,
            method and path.
        id_field: The JSON or CSV field of the client, in place of the defaults.
        key_texts: How many key texts are remembered, at least 1.
        max_line_bytes: The longest line read, at least 200 bytes.
        strict: Whether to read nothing after the first bad line.
        status_field: The JSON or CSV field of the status, in place of the defaults.
        time_field: The JSON or CSV field of the time, in place of the defaults.
        method_field: The JSON or CSV field of the method, in place of the defaults; the key
            is then the method and the path, and request lines are not read.
        path_field: The JSON or CSV field of the path, likewise.
        since: Requests timed before this (seconds since the epoch) are left out; None for
            no bound.
        until: Requests timed at or after this are left out; None for no bound.
        statuses: Status codes kept; None or empty for all.
        methods: Methods kept (any case); None or empty for all.
        paths: Globs ('*' any run, '?' one character) of the paths kept (query left out);
            None or empty for all.
        clients: Networks of the clients kept, as (address, prefix bits); None or empty for
            all.
        exclude_bots: Whether requests of a bot's user agent are left out.
        key_by_host: Whether each key is led by the request's virtual host ("-" for none).
        panels: The panels counted, of "clients", "user_agents" (with the classes),
            "referrers", "hosts" and "errors_by_path"; each costs time per line.

    A request left out is counted in LogBatch.filtered and nowhere else; one lacking the field
    a filter tests is left out by it (no user agent is no bot).

    Raises:
        ValueError: An unknown format, a negative or non-finite unit, `key_texts` below 1,
            `max_line_bytes` below 200, `key_field` beside `method_field` or `path_field`,
            `since` not before `until`, a status out of [100, 599], or no network.
        TypeError: An argument of the wrong type.

    Example:
        >>> parser = LogParser("combined")
        >>> line = b'10.0.0.1 - - [10/Oct/2023:13:55:36 +0000] "GET /items HTTP/1.1" 200 512 '
        >>> first = parser.feed(line)
        >>> last = parser.feed(b'"-" "curl/8.0" 0.042\n')
        >>> first.lines, last.parsed, last.columns()["latency"]
        (0, 1, [0.042])
    """

    def __init__(
        self,
        log_format: str,
        *,
        unit: float = 0.0,
        keep_query: bool = False,
        latency_field: str = "",
        key_field: str = "",
        id_field: str = "",
        key_texts: int = 16384,
        max_line_bytes: int = 1048576,
        strict: bool = False,
        status_field: str = "",
        time_field: str = "",
        method_field: str = "",
        path_field: str = "",
        since: float | None = None,
        until: float | None = None,
        statuses: Sequence[int] | None = None,
        methods: Sequence[str] | None = None,
        paths: Sequence[str] | None = None,
        clients: Sequence[tuple[str, int]] | None = None,
        exclude_bots: bool = False,
        key_by_host: bool = False,
        panels: Sequence[str] | None = None,
    ) -> None: ...
    def feed(self, block: Buffer) -> LogBatch:
        r"""The complete lines of `block`, with the partial line the last block left.

        Args:
            block: Bytes or any byte buffer.

        Returns:
            The batch of the lines this block ends.

        Raises:
            TypeError: `block` is not a byte buffer.

        Example:
            >>> line = b'10.0.0.1 - - [10/Oct/2023:13:55:36 +0000] "GET / HTTP/1.1" 200 5\n'
            >>> LogParser("combined").feed(line * 2).parsed
            2
        """

    def finish(self) -> LogBatch:
        """The last line, if the input did not end with one.

        Returns:
            The batch of that line, empty when there is none.

        Example:
            >>> parser = LogParser("combined")
            >>> parser.feed(b"no newline at the end").lines
            0
            >>> parser.finish().bad
            1
        """

    def retain_texts(self, keys: Iterable[int]) -> None:
        """Once the table of key texts is half full, forget the texts of all other keys.

        It makes room for new ones. Until then `keys` is not read.

        Args:
            keys: Key hashes whose texts are kept.

        Raises:
            RuntimeError: A key is not an int of 64 bits (once the table is half full).

        Example:
            >>> LogParser("combined").retain_texts([])
        """

    def key_text(self, key: int) -> bytes | None:
        r"""The first text seen for a key hash (up to 512 bytes).

        Args:
            key: A key hash, as `LogBatch.columns()` gives it.

        Returns:
            The text, or None when the parser has none for the key.

        Raises:
            TypeError: `key` is not an int in [0, 2**64).

        Example:
            >>> parser = LogParser("combined")
            >>> line = b'10.0.0.1 - - [10/Oct/2023:13:55:36 +0000] "GET /a?b=1 HTTP/1.1" 200 5\n'
            >>> parser.key_text(parser.feed(line).columns()["key"][0])
            b'GET /a'
        """

    def lines(self) -> int:
        r"""Lines ended so far.

        Returns:
            The count, over every block.

        Example:
            >>> parser = LogParser("json")
            >>> _ = parser.feed(b"\n\n")
            >>> parser.lines()
            2
        """

    @property
    def field_names(self) -> dict[str, list[str]]:
        """The fields each role reads in JSON and CSV, in order of preference.

        The roles are those of `LogBatch.fields_seen`; the key's fields are the request
        line's, the method's and the path's, or the key field alone. Empty for the other
        formats, whose fields are found by their place.

        Example:
            >>> LogParser("json", status_field="code", id_field="ip").field_names["status"]
            ['code']
            >>> LogParser("combined").field_names
            {}
        """

    def restart(self, at_input_start: bool) -> None:
        r"""Read on from the start of a line elsewhere in the input.

        Lines are numbered from 1 again and a line cut short before is dropped; only the
        input's first line may start with a byte-order mark. The key texts stay. A thread
        reading one part of a file restarts its parser at each part.

        Args:
            at_input_start: Whether the next line is the input's first.

        Example:
            >>> parser = LogParser("combined")
            >>> _ = parser.feed(b"cut short")
            >>> parser.restart(at_input_start=False)
            >>> parser.finish().lines
            0
        """

class LogPart:
    r"""The sketches one reading thread fills, owned natively: copies of a summary's.

    A StreamLog, a TopK and a Timeline, and the latency sketch of each endpoint the TopK
    monitors, filled as `LogBatch.feed` fills a summary's; a block is parsed and added with
    the GIL released, so threads with a part each run side by side. The parts are read back
    as copies, to merge.

    Args:
        log: The StreamLog copied.
        top: The TopK copied.
        timeline: The Timeline copied.
        new_endpoint: A sketch of the accuracy and bin limit of each endpoint's (copied
            for each endpoint entering the ranking).

    Example:
        >>> from _tallyloom_cpp import DDSketch, StreamLog
        >>> part = LogPart(StreamLog(), TopK(8), Timeline(60.0), DDSketch())
        >>> line = b'10.0.0.1 - - [10/Oct/2023:13:55:36 +0000] "GET / HTTP/1.1" 200 5 "-" "a" 0.5\n'
        >>> batch, fresh = part.feed(LogParser("combined"), line * 3)
        >>> batch.parsed, fresh, part.log().latency_count(), len(part.endpoints())
        (3, 1, 3, 1)
    """

    def __init__(
        self, log: StreamLog, top: TopK, timeline: Timeline, new_endpoint: DDSketch
    ) -> None: ...
    def feed(self, parser: LogParser, block: Buffer) -> tuple[LogBatch, int]:
        """The complete lines of `block`, parsed by `parser` and added to the parts.

        Args:
            parser: The parser, which keeps a partial last line for the next block.
            block: Bytes or any byte buffer.

        Returns:
            The batch, and how many of its keys the TopK did not monitor before.

        Raises:
            TypeError: `block` is not a byte buffer.
            ValueError: A sketch has no room for the batch; nothing was added.
            OverflowError: A count would overflow; nothing was added.

        Example:
            >>> from _tallyloom_cpp import DDSketch, StreamLog
            >>> part = LogPart(StreamLog(), TopK(8), Timeline(60.0), DDSketch())
            >>> part.feed(LogParser("combined"), b"no line")[0].lines
            0
        """

    def finish(self, parser: LogParser) -> tuple[LogBatch, int]:
        """The parser's last line, when the input did not end with one, added the same way.

        Args:
            parser: The parser that read the input.

        Returns:
            The batch, and how many of its keys the TopK did not monitor before.

        Example:
            >>> from _tallyloom_cpp import DDSketch, StreamLog
            >>> part = LogPart(StreamLog(), TopK(8), Timeline(60.0), DDSketch())
            >>> part.finish(LogParser("combined"))[0].lines
            0
        """

    def monitored(self) -> list[int]:
        """The integer keys the TopK monitors.

        Example:
            >>> from _tallyloom_cpp import DDSketch, StreamLog
            >>> LogPart(StreamLog(), TopK(8), Timeline(60.0), DDSketch()).monitored()
            []
        """

    def current_interval(self) -> float:
        """The Timeline's current interval in seconds.

        Example:
            >>> from _tallyloom_cpp import DDSketch, StreamLog
            >>> LogPart(StreamLog(), TopK(8), Timeline(60.0), DDSketch()).current_interval()
            60.0
        """

    def add_endpoint_bytes(self, batch: LogBatch, sums: dict[int, int]) -> None:
        """As LogBatch.add_endpoint_bytes, for the endpoints this part's TopK monitors.

        Example:
            >>> from _tallyloom_cpp import DDSketch, StreamLog
            >>> part = LogPart(StreamLog(), TopK(8), Timeline(60.0), DDSketch())
            >>> sums: dict[int, int] = {}
            >>> part.add_endpoint_bytes(LogParser("combined").feed(b""), sums)
            >>> sums
            {}
        """

    def log(self) -> StreamLog:
        """A copy of the StreamLog.

        Example:
            >>> from _tallyloom_cpp import DDSketch, StreamLog
            >>> LogPart(StreamLog(), TopK(8), Timeline(60.0), DDSketch()).log().latency_count()
            0
        """

    def top(self) -> TopK:
        """A copy of the TopK.

        Example:
            >>> from _tallyloom_cpp import DDSketch, StreamLog
            >>> LogPart(StreamLog(), TopK(8), Timeline(60.0), DDSketch()).top().capacity()
            8
        """

    def timeline(self) -> Timeline:
        """A copy of the Timeline.

        Example:
            >>> from _tallyloom_cpp import DDSketch, StreamLog
            >>> len(LogPart(StreamLog(), TopK(8), Timeline(60.0), DDSketch()).timeline().rows())
            0
        """

    def endpoints(self) -> dict[int, DDSketch]:
        """Each monitored endpoint's key hash to a copy of its latency sketch.

        Example:
            >>> from _tallyloom_cpp import DDSketch, StreamLog
            >>> LogPart(StreamLog(), TopK(8), Timeline(60.0), DDSketch()).endpoints()
            {}
        """

class MappedWindow:
    r"""`length` bytes of an open regular file from `offset`, read in place as a byte buffer.

    The log reader parses a plain file through these, with no copy into a buffer of its own;
    the pages are read in before the constructor returns, with the GIL released. A file that
    shrinks while mapped (a log rotated by truncation) would end the process with SIGBUS at
    the first read past its new end; instead, the bytes there read as zeros and `shrank` turns
    true. The file is unmapped when the window and every view of it are gone.

    Args:
        descriptor: An open file descriptor of a regular file.
        offset: Where the window starts: a multiple of the page size.
        length: How many bytes it holds.

    Raises:
        ValueError: A negative descriptor or an offset off a page boundary.
        OSError: The file cannot be mapped (a closed descriptor, not a regular file).
        TypeError: An argument of the wrong type.

    Example:
        >>> import tempfile
        >>> with tempfile.TemporaryFile() as file:
        ...     _ = file.write(b"GET / 200\n")
        ...     file.flush()
        ...     window = MappedWindow(file.fileno(), 0, 10)
        >>> bytes(memoryview(window)), window.shrank
        (b'GET / 200\n', False)
    """

    def __init__(self, descriptor: int, offset: int, length: int) -> None: ...
    def __buffer__(self, flags: int, /) -> memoryview:
        """A read-only view of the window's bytes."""

    @property
    def shrank(self) -> bool:
        """Whether the file ended inside the window while it was read.

        Example:
            >>> import tempfile
            >>> with tempfile.TemporaryFile() as file:
            ...     _ = file.write(b"x" * 10)
            ...     file.flush()
            ...     MappedWindow(file.fileno(), 0, 10).shrank
            False
        """

def classify_user_agent(agent: str) -> str:
    """The coarse class of a user agent, by the parser's rule table.

    The rules are checked in order, without regard to case: "bot" when it names a crawler
    (bot, crawl, spider, slurp, ...), "tool" for a command-line tool or library (curl/,
    wget/, python-requests, go-http-client, ...), "browser" when it starts with Mozilla/ or
    Opera/, else "unknown" (as for "" and "-").

    Example:
        >>> [classify_user_agent(a) for a in ("curl/8.5", "Googlebot/2.1", "Mozilla/5.0", "-")]
        ['tool', 'bot', 'browser', 'unknown']
    """

def detect_log_format(
    sample: Buffer,
    *,
    latency_field: str = "",
    key_field: str = "",
    id_field: str = "",
    status_field: str = "",
    time_field: str = "",
    method_field: str = "",
    path_field: str = "",
) -> str | None:
    r"""The format whose parser reads the most lines of `sample` (the start of a file).

    Its lines in the first 64 KB are read, and its first line however long. Of formats that
    read as many, "traefik" is told before "combined", whose reader takes Traefik's lines too.

    Args:
        sample: The first bytes of a log: bytes or a one-dimensional byte buffer.
        latency_field: As `LogParser` takes it.
        key_field: As `LogParser` takes it.
        id_field: As `LogParser` takes it.
        status_field: As `LogParser` takes it.
        time_field: As `LogParser` takes it.
        method_field: As `LogParser` takes it.
        path_field: As `LogParser` takes it.

    Returns:
        "traefik", "combined", "json", "alb" or "csv", or None when none reads any line.

    Raises:
        TypeError: `sample` is not a byte buffer.
        ValueError: `key_field` beside `method_field` or `path_field`.

    Example:
        >>> detect_log_format(b'{"status": 200, "request": "GET / HTTP/1.1"}\n')
        'json'
    """
