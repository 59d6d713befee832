"""One plain log file read by several threads, each into sketches of its own, merged at the end.

The file is cut where the single reader's blocks end their lines: the lines that end in each
block of BLOCK_BYTES make one part, the same batch the single reader parses, so the far-off
timestamps set apart per block are the same whatever the number of threads. Thread t parses
parts t, t + n, t + 2n ... (always the same ones for the same n) with the GIL released, into a
LogPart of its own; the threads' summaries are then merged in that order through
LogSummary.merge. Everything is then what one thread gives but the ranking of a log with more
endpoints than it holds: the counts and errors near its floor depend on the order the
batches came in, and so on the parts each thread saw (the guarantees hold all the same).
"""

from __future__ import annotations

import os
import stat
import threading
from functools import partial
from pathlib import Path

from tallyloom._native import LogBatch, LogParser, LogPart, MappedWindow
from tallyloom.logs import reader
from tallyloom.logs.reader import InputError, Progress, blocks, compression_of, display_name
from tallyloom.logs.summary import LogSummary

# dataclasses and typing cost the command start-up time.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterator

__all__ = ["mappable_size", "read_files_in_threads", "read_in_threads", "usable_cores"]

_PAGE = os.sysconf("SC_PAGESIZE")
# Bytes read back from a block's end to find its last newline, at first.
_TAIL_BYTES = 4096


def usable_cores() -> int:
    """The cores this process may run on."""
    counted = getattr(os, "process_cpu_count", None)  # Python 3.13 on
    if counted is not None:
        return int(counted() or 1)
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def mappable_size(source: str) -> int | None:
    """The size of a plain (uncompressed) regular file of some size; None for anything else."""
    if source == "-":
        return None
    try:
        with Path(source).open("rb", buffering=0) as raw:
            status = os.fstat(raw.fileno())
            if not stat.S_ISREG(status.st_mode) or status.st_size == 0:
                return None
            head = raw.read(4)
    except OSError:
        return None
    return None if compression_of(head) is not None else status.st_size


class _Part:
    """The lines that end in one block: [start, end) of the file; the last part ends the file."""

    def __init__(self, index: int, start: int, end: int, last: bool) -> None:
        self.index = index
        self.start = start
        self.end = end
        self.last = last


def _parts(descriptor: int, size: int) -> list[_Part]:
    ends = []
    start = 0
    for block in range(0, size, reader.BLOCK_BYTES):
        found = _after_last_newline(descriptor, block, min(block + reader.BLOCK_BYTES, size))
        start = found if found is not None else start
        ends.append(start)
    parts = []
    start = 0
    for index, end in enumerate(ends):
        parts.append(_Part(index, start, end, False))
        start = end
    # The rest after the last newline: a line the input did not end.
    parts.append(_Part(len(ends), start, size, True))
    return parts


def _after_last_newline(descriptor: int, start: int, end: int) -> int | None:
    """The position after the last newline in [start, end) of the file, or None."""
    length = _TAIL_BYTES
    while end > start:
        begin = max(start, end - length)
        chunk = os.pread(descriptor, end - begin, begin)
        if len(chunk) < end - begin:
            raise InputError("the file shrank while it was read")
        found = chunk.rfind(b"\n")
        if found >= 0:
            return begin + found + 1
        end = begin
        length *= 16
    return None


def _pieces(part: _Part) -> Iterator[tuple[int, int]]:
    """[start, end) pieces of a part: one, or blocks for a part that a very long line stretches."""
    if part.end - part.start <= 2 * reader.BLOCK_BYTES:
        yield part.start, part.end
        return
    start = part.start
    while start < part.end:
        end = min(part.end, (start // reader.BLOCK_BYTES + 1) * reader.BLOCK_BYTES)
        yield start, end
        start = end


class _Worker:
    """One thread's summary, its sketches held in a LogPart while it reads.

    For the merge, also the lines and first bad lines of each part of a file it parsed.
    """

    def __init__(self, summary: LogSummary, progress: Progress) -> None:
        self.summary = summary
        self.progress = progress
        self.sketches = LogPart(summary.log, summary.top, summary.timeline, summary.new_endpoint())
        self.lines: dict[int, int] = {}
        self.bad_lines: dict[int, list[tuple[int, str]]] = {}
        self.error: BaseException | None = None

    def parser(self, log_format: str) -> LogParser:
        parser = self.summary.options.parser(log_format)
        for role, names in parser.field_names.items():
            self.summary.field_names.setdefault(role, names)
        return parser

    def take(self, fed: tuple[LogBatch, int], parser: LogParser, name: str, index: int) -> None:
        """A batch the sketches took into the rest of the summary, as part `index` of the file."""
        batch, fresh = fed
        self.summary._note(batch, parser, name, self._monitored if fresh else None, self.sketches)
        parser.retain_texts(self.summary.texts.keys())
        self.lines[index] = self.lines.get(index, 0) + batch.lines
        self.progress.lines += batch.lines
        if batch.bad_lines:
            self.bad_lines.setdefault(index, []).extend(
                (number, text.decode("utf-8", "replace")) for number, text in batch.bad_lines
            )

    def _monitored(self) -> set[int]:
        return set(self.sketches.monitored())

    def done(self) -> None:
        """The sketches back into the summary."""
        self.summary.log = self.sketches.log()
        self.summary.top = self.sketches.top()
        self.summary.timeline = self.sketches.timeline()
        self.summary.endpoints = self.sketches.endpoints()
        self.summary._widen_interval_bytes(self.summary.timeline.current_interval())


def _run_all(
    targets: list[Callable[[], None]], on_block: Callable[[], None] | None, stop: threading.Event
) -> None:
    runs = [
        threading.Thread(target=target, name=f"tallyloom-parse-{index}", daemon=True)
        for index, target in enumerate(targets)
    ]
    try:
        for run in runs:
            run.start()
        for run in runs:
            while run.is_alive():
                run.join(0.2)
                if on_block is not None:
                    on_block()
    except BaseException:
        # Interrupted: the threads stop after their current block, before the inputs close.
        stop.set()
        for run in runs:
            if run.ident is not None:
                run.join()
        raise


def read_in_threads(
    summary: LogSummary,
    source: str,
    size: int,
    threads: int,
    progress: Progress,
    on_block: Callable[[], None] | None = None,
) -> None:
    """Adds the plain file `source` of `size` bytes to `summary`, parsed by `threads` threads.

    Everything read is kept when reading fails. Raises InputError.
    """
    name = display_name(source)
    summary.sources.append(name)
    try:
        raw = Path(source).open("rb", buffering=0)  # noqa: SIM115 (closed below, after the threads)
    except OSError as error:
        raise InputError(f"{name}: {error.strerror or error}") from error
    with raw:
        descriptor = raw.fileno()
        try:
            parts = _parts(descriptor, size)
            first = MappedWindow(descriptor, 0, min(size, reader.BLOCK_BYTES))
        except InputError as error:
            raise InputError(f"{name}: {error}") from error
        except OSError as error:
            raise InputError(f"{name}: {error.strerror or error}") from error
        with memoryview(first) as view:
            log_format = summary._format_of(view, name)
        del first
        workers = [_Worker(LogSummary(summary.options), progress) for _ in range(threads)]
        stop = threading.Event()
        _run_all(
            [
                partial(
                    _parse_parts, worker, descriptor, parts[index::threads], log_format, name, stop
                )
                for index, worker in enumerate(workers)
            ],
            on_block,
            stop,
        )
    _merge(summary, workers, name)


def _parse_parts(
    worker: _Worker,
    descriptor: int,
    parts: list[_Part],
    log_format: str,
    name: str,
    stop: threading.Event,
) -> None:
    parser = worker.parser(log_format)
    try:
        for part in parts:
            if stop.is_set():
                return
            parser.restart(at_input_start=part.index == 0)
            for start, end in _pieces(part):
                base = start - start % _PAGE
                window = MappedWindow(descriptor, base, end - base)
                with memoryview(window) as view, view[start - base :] as block:
                    worker.take(worker.sketches.feed(parser, block), parser, name, part.index)
                shrank = window.shrank
                del window
                worker.summary.input_bytes += end - start
                worker.progress.done += end - start
                if shrank:
                    raise InputError("the file shrank while it was read")
            if part.last:
                worker.take(worker.sketches.finish(parser), parser, name, part.index)
    except BaseException as error:  # handed to the caller, after what was read is merged
        worker.error = error
    finally:
        worker.done()


def _merge(summary: LogSummary, workers: list[_Worker], name: str) -> None:
    """The threads' summaries into `summary`, with the bad lines numbered in the whole file."""
    lines = {index: count for worker in workers for index, count in worker.lines.items()}
    found = {index: bad for worker in workers for index, bad in worker.bad_lines.items()}
    before = 0
    numbered = []
    for index in sorted(lines):
        numbered += [(name, before + number, text) for number, text in found.get(index, [])]
        before += lines[index]
    for position, worker in enumerate(workers):
        worker.summary.counts.bad_lines = numbered if position == 0 else []
        summary.merge(worker.summary)
    for worker in workers:
        if worker.error is None:
            continue
        if isinstance(worker.error, InputError):
            raise InputError(f"{name}: {worker.error}") from worker.error
        if isinstance(worker.error, OSError):
            raise InputError(f"{name}: {worker.error.strerror or worker.error}") from worker.error
        raise worker.error


def read_files_in_threads(
    summary: LogSummary,
    sources: list[str],
    threads: int,
    progress: Progress,
    on_block: Callable[[], None] | None = None,
    on_failure: Callable[[str, str], None] | None = None,
) -> None:
    """Adds whole inputs (compressed files, say) to `summary`, `threads` of them at a time.

    Each is read into a summary of its own, on a thread of its own, and merged in the order
    given; a failed input is recorded as `read_into` records it.
    """
    workers = [_Worker(LogSummary(summary.options), progress) for _ in sources]
    stop = threading.Event()
    for first in range(0, len(sources), threads):
        _run_all(
            [
                partial(_read_whole, worker, source, stop)
                for worker, source in zip(
                    workers[first : first + threads], sources[first : first + threads]
                )
            ],
            on_block,
            stop,
        )
    for worker in workers:
        summary.merge(worker.summary)
        if worker.error is not None:
            raise worker.error
        if on_failure is not None:
            for name, reason in worker.summary.failures:
                on_failure(name, reason)


def _read_whole(worker: _Worker, source: str, stop: threading.Event) -> None:
    summary = worker.summary
    name = display_name(source)
    summary.sources.append(name)
    parser: LogParser | None = None
    try:
        for block in blocks(source, worker.progress):
            if stop.is_set():
                return
            summary.input_bytes += len(block)
            if parser is None:
                parser = worker.parser(summary._format_of(block, name))
            worker.take(worker.sketches.feed(parser, block), parser, name, 0)
        if parser is not None:
            worker.take(worker.sketches.finish(parser), parser, name, 0)
    except InputError as error:
        summary.failures.append((name, str(error).removeprefix(f"{name}: ")))
    except BaseException as error:  # handed to the caller, after what was read is merged
        worker.error = error
    finally:
        worker.done()
