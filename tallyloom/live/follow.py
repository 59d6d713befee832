"""Log files followed as they grow, through rotation: their complete lines as they come.

A path is followed, not a file. When the name comes to hold another file (rotation by rename
and create, told by the device and inode), the file it held is read on until it has been quiet
for a while, since a writer may still finish its lines there, and the new one is read from its
start. When the file shrinks below what was read (rotation by copy and truncate), it is read
again from its start; the partial line read before the truncation is dropped, its end being in
the copy. Compressed files (a rotated log compressed in place) and anything but a regular file
are left alone.

Only complete lines are handed over: a partial last line waits for the rest of it, and is never
handed over when following ends. A file rotated away ends with its last line, ended or not, as
reading the file whole would. A line longer than `LONGEST_LINE` is handed over in pieces, which
a log parser counts as one overlong line.
"""

from __future__ import annotations

import contextlib
import os
import stat
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path

from tallyloom.logs.reader import BLOCK_BYTES, compression_of

# A log parser's longest line: a partial line longer than this is handed over without its end.
LONGEST_LINE = 1 << 20
# How long a file renamed away is still read after its last growth.
ROTATED_GRACE = 5.0
# The bytes before the point read that must be unchanged at each look.
_TAIL_BYTES = 64


@dataclass(eq=False)
class OpenedFile:
    """One file at a followed path, read from its start."""

    path: str
    descriptor: int
    identity: tuple[int, int]
    # Bytes there when following began: the backlog, read before the lines that come live.
    backlog: int = 0
    offset: int = 0
    pending: bytes = b""
    tail: bytes = b""  # the last bytes read, to tell the file was truncated and grew back
    last_growth: float = 0.0
    # Compressed or not a regular file: left alone.
    ignored: bool = False
    owns_descriptor: bool = True

    def close(self) -> None:
        """Closes its descriptor, unless a later reading of the same file took it over."""
        if self.owns_descriptor:
            os.close(self.descriptor)
            self.owns_descriptor = False


@dataclass(frozen=True)
class Piece:
    """Bytes of one file: complete lines, or at the file's end its last line, ended or not."""

    file: OpenedFile
    data: bytes | memoryview
    live: bool  # appended after following began, not the backlog
    last: bool  # nothing more comes from this file


@dataclass
class Rotations:
    """Rotations seen: by rename and create, and by copy and truncate."""

    renamed: int = 0
    truncated: int = 0


@dataclass(eq=False)
class FollowedPath:
    """One path followed through rotation.

    `poll` hands over what was appended since its last call, `budget` bytes at most per file;
    `behind` tells whether a file had more.
    """

    path: str
    note: Callable[[str, str], None]
    clock: Callable[[], float] = time.monotonic
    grace: float = ROTATED_GRACE
    current: OpenedFile | None = None
    rotated: list[OpenedFile] = field(default_factory=list)
    rotations: Rotations = field(default_factory=Rotations)
    behind: bool = False
    # The identity of a file left alone, so that it is judged once.
    _ignored_identity: tuple[int, int] | None = None

    def start(self) -> None:
        """Opens the file there now; what it holds is its backlog."""
        self.current = self._open(backlog=True)
        if self.current is None and not Path(self.path).exists():
            self.note(self.path, "not there yet: followed from when it appears")

    def poll(self, budget: int = BLOCK_BYTES) -> Iterator[Piece]:
        """The pieces appended since the last poll, files rotated away first."""
        self.behind = False
        self._check_rotation()
        for old in list(self.rotated):
            yield from self._read(old, budget)
            quiet = self.clock() - old.last_growth >= self.grace
            if quiet and old.offset >= os.fstat(old.descriptor).st_size:
                self.rotated.remove(old)
                yield Piece(old, old.pending, live=True, last=True)
                old.close()
        if self.current is not None:
            yield from self._truncation(self.current)
            yield from self._read(self.current, budget)

    def close(self) -> None:
        """Closes every file; their partial last lines are left unread."""
        for opened in (*self.rotated, self.current):
            if opened is not None:
                opened.close()
        self.rotated.clear()
        self.current = None

    def _check_rotation(self) -> None:
        try:
            status = Path(self.path).stat()
        except OSError:  # gone for now (between rename and create, or removed): read on
            return
        identity = (status.st_dev, status.st_ino)
        current = self.current
        if identity == self._ignored_identity or (current and current.identity == identity):
            return
        opened = self._open(backlog=False)
        if opened is None:
            return
        if current is not None:
            self.rotations.renamed += 1
            current.last_growth = self.clock()
            self.rotated.append(current)
        self.current = opened

    def _open(self, backlog: bool) -> OpenedFile | None:
        """The file at the path, or None when there is none, or none to read."""
        try:
            # Not blocked by a named pipe, which is then left alone.
            descriptor = os.open(self.path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
        except FileNotFoundError:
            return None
        except OSError as error:
            with contextlib.suppress(OSError):  # gone meanwhile
                self._leave_alone(Path(self.path).stat(), f"cannot be read: {error.strerror}")
            return None
        status = os.fstat(descriptor)
        opened = OpenedFile(
            self.path,
            descriptor,
            (status.st_dev, status.st_ino),
            backlog=status.st_size if backlog else 0,
            last_growth=self.clock(),
        )
        if not stat.S_ISREG(status.st_mode):
            reason: str | None = "not a regular file"
        else:
            compression = compression_of(os.pread(descriptor, 4, 0))
            reason = f"{compression} compressed" if compression else None
        if reason is None:
            return opened
        opened.close()
        self._leave_alone(status, reason)
        return None

    def _leave_alone(self, status: os.stat_result, reason: str) -> None:
        self._ignored_identity = (status.st_dev, status.st_ino)
        self.note(self.path, f"{reason}: left alone")

    def _truncation(self, opened: OpenedFile) -> Iterator[Piece]:
        """A file that shrank below what was read is read again from its start.

        So is one that grew back past that point between two looks: its bytes before the
        point are no longer those read.
        """
        size = os.fstat(opened.descriptor).st_size
        tail = opened.tail
        before = os.pread(opened.descriptor, len(tail), opened.offset - len(tail))
        if size >= opened.offset and before == tail:
            return
        self.rotations.truncated += 1
        # Its partial line ended in the copy: dropped, never joined to what comes next.
        yield Piece(opened, b"", live=True, last=True)
        opened.owns_descriptor = False
        self.current = OpenedFile(
            self.path, opened.descriptor, opened.identity, last_growth=self.clock()
        )

    def _read(self, opened: OpenedFile, budget: int) -> Iterator[Piece]:
        size = os.fstat(opened.descriptor).st_size
        # The backlog is handed over apart from what came later.
        end = opened.backlog if opened.offset < opened.backlog else size
        length = min(budget, end - opened.offset)
        if length <= 0:
            return
        data = os.pread(opened.descriptor, length, opened.offset)
        if not data:
            return
        opened.offset += len(data)
        opened.tail = (opened.tail + data[-_TAIL_BYTES:])[-_TAIL_BYTES:]
        opened.last_growth = self.clock()
        self.behind = self.behind or opened.offset < size
        live = opened.offset > opened.backlog
        if opened.pending:
            data = opened.pending + data
        cut = data.rfind(b"\n") + 1
        if cut == 0 and len(data) > LONGEST_LINE:
            cut = len(data)
        opened.pending = data[cut:]
        if cut:
            # A view: the block is not copied once more.
            yield Piece(opened, memoryview(data)[:cut], live, last=False)
