"""`tallyloom watch`: files followed into one live summary, shown and served until stopped.

One thread reads: it polls the files, feeds what they gained to the live summary, and redraws
the view at each refresh. The metrics server answers from threads of its own, each request
taking a snapshot under the summary's lock. Ctrl-C (SIGINT) and SIGTERM end the following at
the next poll, never in the middle of a block, so the summary stays whole for the final report.
"""

from __future__ import annotations

import math
import signal
import sys
import threading
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from types import FrameType

from tallyloom.live.dashboard import SPARK_WIDTH, make_view
from tallyloom.live.follow import FollowedPath, Rotations
from tallyloom.live.server import serve
from tallyloom.live.state import LiveSummary, Snapshot
from tallyloom.logs.reader import expand_sources
from tallyloom.logs.summary import BadLineError, LogSummary, Options


@dataclass(frozen=True)
class Settings:
    """How often to look and to redraw, where to serve, and what to show."""

    refresh: float = 1.0  # seconds between redraws
    poll: float = 0.2  # seconds between looks at files that had nothing new
    serve: tuple[str, int] | None = None
    top: int = 10
    slo: float | None = None
    quiet: bool = False


@dataclass
class Watched:
    """How following ended: the summary, and the signal or the strict-mode stop that ended it."""

    summary: LogSummary
    signal: int | None = None
    stopped: BadLineError | None = None


def follow_logs(
    inputs: Sequence[str],
    options: Options,
    settings: Settings,
    warn: Callable[[str, str], None],
    clock: Callable[[], float] = time.monotonic,
) -> Watched:
    """Follows the files until SIGINT or SIGTERM (or a bad line under strict).

    Raises ValueError for options out of range or an input that is not a file, InputError for
    a glob that matches nothing, ServeError when the server's address cannot be bound, OSError
    when the lines cannot be written.
    """
    for source in inputs:
        # A folder holds the rotated logs beside the live one, which rotation renames onto
        # them: each would be read again under its new name.
        if source == "-" or Path(source).is_dir():
            raise ValueError(f"{source}: watch follows log files (not standard input, nor folders)")
    live = LiveSummary(options, clock)
    paths = dict.fromkeys(expand_sources(inputs))
    followed = [FollowedPath(path, warn, clock) for path in paths]
    ended = threading.Event()
    received: list[int] = []

    def stop(number: int, _: FrameType | None) -> None:
        received.append(number)
        ended.set()

    def snapshot() -> Snapshot:
        return live.snapshot(settings.top, settings.slo, None)

    server = view = None
    previous = {}
    watched = Watched(live.summary)
    try:
        if settings.serve is not None:
            server = serve(settings.serve, snapshot)
        previous = {
            number: signal.signal(number, stop) for number in (signal.SIGINT, signal.SIGTERM)
        }
        # Nothing to show on: quiet, or started with standard output closed.
        shown = not settings.quiet and sys.stdout is not None
        view = make_view([path.path for path in followed]) if shown else None
        for path in followed:
            live.add_source(path.path)
            path.start()
        next_draw = clock() if view is not None else math.inf
        while not ended.is_set():
            behind = _poll(followed, live, warn)
            now = clock()
            if view is not None and now >= next_draw:
                view.show(live.snapshot(settings.top, settings.slo, SPARK_WIDTH))
                next_draw = now + settings.refresh
            if not behind:
                ended.wait(min(settings.poll, max(next_draw - now, 0.0)))
    except BadLineError as error:
        watched.stopped = error
    finally:
        if view is not None:
            view.close()
        for number, handler in previous.items():
            signal.signal(number, handler)
        if server is not None:
            server.stop()
        for path in followed:
            path.close()
    watched.signal = received[0] if received else None
    return watched


def _poll(
    followed: Sequence[FollowedPath], live: LiveSummary, warn: Callable[[str, str], None]
) -> bool:
    """Feeds what every file gained; whether any had more than one look reads."""
    behind = False
    for path in followed:
        for piece in path.poll():
            failure = live.add(piece)
            if failure is not None:
                warn(piece.file.path, f"{failure}; passed over until it rotates")
        behind = behind or path.behind
    live.rotations = Rotations(
        sum(path.rotations.renamed for path in followed),
        sum(path.rotations.truncated for path in followed),
    )
    return behind
