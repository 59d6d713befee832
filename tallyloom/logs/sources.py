"""Many inputs into one summary: their order, the worker processes, and what a failure does.

Files are read in the order named (a folder's files sorted, a glob's matches sorted), standard
input last when worker processes read the files (a worker has no standard input of its own). An
input that cannot be read to its end (missing, unreadable, not an access log of a known format,
truncated or corrupt compressed data, shrunk while read) keeps what was read of it, is recorded
in the summary's `failures` with the reason, and the rest is read all the same. A malformed line
under `strict` stops everything: it is the one failure that ends the reading.
"""

from __future__ import annotations

from pathlib import Path

from tallyloom.logs import reader
from tallyloom.logs.reader import InputError, Progress, display_name, expand_sources
from tallyloom.logs.summary import BadLineError, LogSummary, Options
from tallyloom.logs.threads import mappable_size, read_files_in_threads, read_in_threads

# dataclasses and typing cost the command start-up time.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Sequence
    from typing import Any

__all__ = ["Reading", "read_into", "read_one", "read_sources", "total_bytes"]


class Reading:
    """What reading the inputs gave: the summary, and the strict-mode stop if one came."""

    def __init__(self, summary: LogSummary, stopped: BadLineError | None = None) -> None:
        self.summary = summary
        self.stopped = stopped


def read_into(
    summary: LogSummary,
    source: str,
    progress: Progress | None = None,
    on_block: Callable[[], None] | None = None,
    on_failure: Callable[[str, str], None] | None = None,
    threads: int = 1,
) -> None:
    """Reads one input into `summary`, recording a failure rather than raising it.

    A plain file is parsed by `threads` threads (one in strict mode, which stops at the first
    bad line of the file). Raises BadLineError in strict mode, after the lines before it were
    added.
    """
    try:
        size = None if threads < 2 or summary.options.strict else mappable_size(source)
        if size is None or size <= reader.BLOCK_BYTES:  # one block is one thread's work
            summary.read(source, progress, on_block)
        else:
            read_in_threads(summary, source, size, threads, progress or Progress(), on_block)
    except InputError as error:
        name = display_name(source)
        reason = str(error).removeprefix(f"{name}: ")
        summary.failures.append((name, reason))
        if on_failure is not None:
            on_failure(name, reason)


def read_one(source: str, options: Options) -> tuple[dict[str, Any], str | None]:
    """One input in a worker process: its summary's state, and the strict-mode stop if any."""
    summary = LogSummary(options)
    try:
        read_into(summary, source)
    except BadLineError as error:
        return summary.to_dict(), str(error)
    return summary.to_dict(), None


def total_bytes(sources: Sequence[str]) -> int | None:
    """The files' sizes added up (standard input and files that cannot be read count 0)."""
    total = 0
    for source in sources:
        if source == "-":
            continue
        try:
            total += Path(source).stat().st_size
        except OSError:
            continue
    return total or None


def read_sources(
    inputs: Sequence[str],
    options: Options,
    *,
    workers: int = 1,
    threads: int = 1,
    progress: Progress | None = None,
    on_block: Callable[[LogSummary], None] | None = None,
    on_failure: Callable[[str, str], None] | None = None,
) -> Reading:
    """Reads files, folders, globs and "-" into one summary, `workers` processes at a time.

    Each plain file is parsed by `threads` threads in this process, one after the other (a
    worker process reads with one).

    Raises InputError for a glob that matches nothing, ValueError for options out of range.
    """
    summary = LogSummary(options)
    sources = expand_sources(inputs)
    progress = progress or Progress()
    progress.total = total_bytes(sources)
    files = [source for source in sources if source != "-"]
    if workers > 1 and len(files) > 1:
        stopped = _read_in_workers(summary, files, workers, progress, on_block, on_failure)
        if stopped is not None:
            return Reading(summary, stopped)
        sources = [source for source in sources if source == "-"]
    each_block = None if on_block is None else lambda: on_block(summary)
    if threads > 1 and not options.strict:
        _read_in_threads(summary, sources, threads, progress, each_block, on_failure)
        return Reading(summary)
    try:
        for source in sources:
            read_into(summary, source, progress, each_block, on_failure)
    except BadLineError as error:
        return Reading(summary, error)
    return Reading(summary)


def _read_in_threads(
    summary: LogSummary,
    sources: list[str],
    threads: int,
    progress: Progress,
    on_block: Callable[[], None] | None,
    on_failure: Callable[[str, str], None] | None,
) -> None:
    """Each plain file parsed by all the threads, the other inputs side by side, a thread each.

    The inputs between two plain files (or before stdin) go together; the order given is the
    order merged.
    """
    whole: list[str] = []
    for source in [*sources, None]:
        size = None if source is None else mappable_size(source)
        if source is not None and source != "-" and size is None:
            whole.append(source)
            continue
        if len(whole) > 1:
            read_files_in_threads(summary, whole, threads, progress, on_block, on_failure)
        elif whole:
            read_into(summary, whole[0], progress, on_block, on_failure)
        whole = []
        if source is not None:
            read_into(summary, source, progress, on_block, on_failure, threads)


def _read_in_workers(
    summary: LogSummary,
    files: list[str],
    workers: int,
    progress: Progress,
    on_block: Callable[[LogSummary], None] | None,
    on_failure: Callable[[str, str], None] | None,
) -> BadLineError | None:
    from concurrent.futures import ProcessPoolExecutor  # only here: it is slow to import

    stopped: BadLineError | None = None
    with ProcessPoolExecutor(min(workers, len(files))) as pool:
        for source, (state, stop) in zip(
            files, pool.map(read_one, files, [summary.options] * len(files))
        ):
            part = LogSummary.from_dict(state)
            summary.merge(part)
            progress.done += total_bytes([source]) or 0
            if on_failure is not None:
                for name, reason in part.failures:
                    on_failure(name, reason)
            if on_block is not None:
                on_block(summary)
            if stop is not None and stopped is None:
                stopped = BadLineError(stop)
    return stopped
