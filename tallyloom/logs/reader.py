"""Reading log files as blocks of bytes: compression told by magic bytes, inflated on a thread.

The parser cuts lines itself and carries a partial last line over, so blocks are cut anywhere.
A plain file is parsed in place through windows of its mapping; other inputs are read, and
inflated, into buffers. Either way the blocks are made on their own thread (mapping and the
inflaters release the GIL), so that work overlaps with parsing.
"""

from __future__ import annotations

import glob
import importlib
import io
import os
import queue
import stat
import sys
import threading
import zlib
from pathlib import Path

from tallyloom._native import MappedWindow

# bz2, dataclasses and typing cost the command start-up time: a plain log needs none of them.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterator, Sequence
    from typing import IO, Any, Protocol, TypeAlias

    class Readable(Protocol):
        """What the reader thread needs of a decoded input."""

        def read(self, size: int = -1, /) -> bytes:
            """Up to `size` bytes; none at the end."""
            ...

    class _Decoder(Protocol):
        """One compressed stream's decoder, as bz2.BZ2Decompressor is."""

        @property
        def eof(self) -> bool:
            """Whether the stream has ended."""
            ...

        @property
        def unused_data(self) -> bytes:
            """The input after the stream's end."""
            ...

        @property
        def needs_input(self) -> bool:
            """Whether more input is needed to decode more."""
            ...

        def decompress(self, data: bytes, max_length: int = -1, /) -> bytes:
            """Up to `max_length` bytes decoded of `data` and the input held before."""
            ...

    # A block as the reader thread hands it over: what holds its bytes, how many there are, and
    # how far the raw input moved for it.
    _Block: TypeAlias = tuple[bytearray | MappedWindow, int, int]
    # Makes the next block of at most `size` bytes, given a buffer to reuse (None: make one);
    # None at the end.
    _NextBlock: TypeAlias = Callable[[bytearray | None, int], _Block | None]

BLOCK_BYTES = 4 << 20
_QUEUED_BLOCKS = 2
_MAGIC = {b"\x1f\x8b": "gzip", b"BZh": "bzip2", b"\x28\xb5\x2f\xfd": "zstd"}


class InputError(Exception):
    """An input could not be read to its end: missing, unreadable, truncated, corrupt or shrunk."""


class Progress:
    """Bytes of the raw (possibly compressed) inputs done so far, of their total when known."""

    def __init__(self, done: int = 0, total: int | None = None, lines: int = 0) -> None:
        self.done = done
        self.total = total
        self.lines = lines  # lines read so far


def compression_of(head: bytes) -> str | None:
    """The compression whose magic bytes start `head`, or None for plain text."""
    for magic, name in _MAGIC.items():
        if head.startswith(magic):
            return name
    return None


# The gzip inflaters faster than the standard library's zlib, fastest first: (name, module).
FAST_GZIP_READERS = (
    ("isal", "isal.isal_zlib"),
    ("zlib-ng", "zlib_ng.zlib_ng"),
)


def gzip_reader(
    readers: Sequence[tuple[str, str]] = FAST_GZIP_READERS,
) -> Callable[[IO[bytes]], Readable]:
    """A reader of gzip input inflated by the first of `readers` installed, else by zlib."""
    inflater: Any = zlib
    for _, module in readers:
        try:
            inflater = importlib.import_module(module)
        except ImportError:
            continue
        break
    return lambda raw: _Streams(raw, lambda: _GzipMember(inflater), _GZIP_MAGIC, _not_gzip)


def _gzip_opener() -> Callable[[IO[bytes]], Readable]:
    # Looked up at each input, so the fast readers in use can be narrowed (as a benchmark does).
    return gzip_reader(FAST_GZIP_READERS)


# The standard library's zstd module came with Python 3.14; before it, its backport.
if sys.version_info >= (3, 14):
    ZSTD_MODULE, _ZSTD_SOURCE = "compression.zstd", " (part of Python's standard library)"
else:
    ZSTD_MODULE, _ZSTD_SOURCE = "backports.zstd", ": pip install backports.zstd"


def _zstd_open(raw: IO[bytes]) -> Readable:
    try:
        zstd: Any = importlib.import_module(ZSTD_MODULE)
    except ImportError as error:  # a Python built without zstd support, or no backport
        raise InputError(f"zstd input needs the module {ZSTD_MODULE}{_ZSTD_SOURCE}") from error
    opened: Readable = zstd.ZstdFile(raw, mode="rb")
    return opened


_CUT_SHORT = "Compressed file ended before the end-of-stream marker was reached"  # as gzip's


class _GzipMember:
    """A gzip member's decoder of a zlib-like module (zlib, ISA-L's), as bz2's decoders are."""

    def __init__(self, module: Any) -> None:
        self._inflater = module.decompressobj(wbits=31)

    @property
    def eof(self) -> bool:
        return bool(self._inflater.eof)

    @property
    def unused_data(self) -> bytes:
        return bytes(self._inflater.unused_data)

    @property
    def needs_input(self) -> bool:
        return not self._inflater.unconsumed_tail

    def decompress(self, data: bytes, max_length: int = -1, /) -> bytes:
        held = self._inflater.unconsumed_tail
        decoded: bytes = self._inflater.decompress(
            held + data if held else data, max(0, max_length)
        )
        return decoded


_GZIP_MAGIC = b"\x1f\x8b"


def _not_gzip(rest: bytes) -> OSError:
    return OSError(f"Not a gzipped file ({rest[:2]!r})")  # as gzip's


def _not_bzip2(_: bytes) -> OSError:
    return OSError("trailing garbage after the compressed data")


class _Streams:
    """Compressed streams one after the other, to the end of the input.

    Every byte decoded before damage is handed out before the error, which the standard
    library's readers do not all do (nor bz2.BZ2File's silence about bytes after a stream that
    do not start another: here they are an error, as a corrupt stream is).
    """

    def __init__(
        self,
        raw: IO[bytes],
        new_decoder: Callable[[], _Decoder],
        magic: bytes,
        not_a_stream: Callable[[bytes], OSError],
    ) -> None:
        self._raw = raw
        self._new_decoder = new_decoder
        self._decoder = new_decoder()
        self._magic = magic
        self._not_a_stream = not_a_stream

    def read(self, size: int = -1, /) -> bytes:
        """Up to `size` decoded bytes (any number when negative); none at the end."""
        while True:
            decoder = self._decoder
            if decoder.eof:
                rest = self._after_stream(decoder.unused_data)
                if not rest:
                    return b""
                decoder = self._decoder = self._new_decoder()
            elif decoder.needs_input:
                rest = self._raw.read(BLOCK_BYTES)
                if not rest:
                    # What the decoder still holds, then the end of its stream or the error.
                    decoded = decoder.decompress(b"", size)
                    if decoded or decoder.eof:
                        return decoded or self.read(size)
                    raise EOFError(_CUT_SHORT)
            else:
                rest = b""
            decoded = decoder.decompress(rest, size)
            if decoded:
                return decoded

    def _after_stream(self, unused: bytes) -> bytes:
        """The input after a stream: none, or the start of another stream."""
        while len(unused) < len(self._magic):
            more = self._raw.read(BLOCK_BYTES)
            if not more:
                break
            unused += more
        if unused and not unused.startswith(self._magic):
            raise self._not_a_stream(unused)
        return unused


def open_decoded(raw: IO[bytes], head: bytes) -> Readable:
    """A reader of the decoded bytes of `raw`, whose first bytes are `head` (not consumed)."""
    kind = compression_of(head)
    if kind == "gzip":
        return _gzip_opener()(raw)
    if kind == "bzip2":
        import bz2

        return _Streams(raw, bz2.BZ2Decompressor, b"BZh", _not_bzip2)
    if kind == "zstd":
        return _zstd_open(raw)
    return raw


def expand_sources(inputs: Sequence[str]) -> list[str]:
    """The files named: "-" and paths as given, a folder's files (sorted), a glob's matches.

    Raises InputError for a glob that matches nothing.
    """
    sources: list[str] = []
    for item in inputs:
        path = Path(item)
        if item != "-" and path.is_dir():
            sources += sorted(str(child) for child in path.iterdir() if child.is_file())
        elif item == "-" or path.exists() or not glob.has_magic(item):
            sources.append(item)
        else:
            matched = _matches(item)
            if not matched:
                raise InputError(f"{item}: no file matches")
            sources += matched
    return sources


def _matches(pattern: str) -> list[str]:
    """The files a glob matches, sorted; the pattern may be absolute."""
    parts = Path(pattern).parts
    fixed = next(i for i, part in enumerate(parts) if glob.has_magic(part))
    base = Path(*parts[:fixed]) if fixed else Path()
    return sorted(str(path) for path in base.glob(str(Path(*parts[fixed:]))) if path.is_file())


def display_name(source: str) -> str:
    """How a source is named in messages."""
    return "<stdin>" if source == "-" else source


def _standard_input() -> IO[bytes]:
    """Standard input, read through a reader of its own where it has a descriptor.

    sys.stdin's buffer would stay locked by a reader thread still waiting on a terminal or a pipe
    when the command is interrupted, and the interpreter cannot shut down past that lock.
    """
    if sys.stdin is None:  # started with it closed
        raise InputError("<stdin>: standard input is closed")
    try:
        descriptor = sys.stdin.fileno()
    except (AttributeError, OSError, ValueError):
        return sys.stdin.buffer
    return io.BufferedReader(io.FileIO(descriptor, closefd=False), BLOCK_BYTES)


def _open_raw(source: str) -> IO[bytes]:
    if source == "-":
        return _standard_input()
    try:
        path = Path(source)
        # Unbuffered, so each block is read straight into its bytes object: a buffered reader
        # would copy every block once more. A pipe keeps a buffer, to peek at its first bytes.
        raw = path.open("rb", buffering=0)
        return raw if raw.seekable() else io.BufferedReader(raw, BLOCK_BYTES)
    except OSError as error:
        raise InputError(f"{source}: {error.strerror or error}") from error


def _peek(raw: IO[bytes]) -> bytes:
    peek = getattr(raw, "peek", None)
    if peek is not None:
        head: bytes = peek(4)[:4]
        return head
    head = raw.read(4)
    raw.seek(0)
    return head


def blocks(source: str, progress: Progress) -> Iterator[memoryview]:
    """The decoded bytes of `source` (a path, or "-" for stdin) in blocks, read on a thread.

    A plain regular file is read through windows of its mapping, with no copy: a window is
    unmapped once the caller asks for the next block. Other inputs are read into a few buffers,
    each read into again once its block is done, which spares the memory a new block would be
    given (and zeroed) every time. Raises InputError after the last good block when the input
    cannot be read to its end, or shrank while it was read.
    """
    raw = _open_raw(source)
    handed: queue.Queue[_Block | BaseException | None] = queue.Queue()
    # A turn to read the next block, with the buffer to read it into once there is one.
    free: queue.Queue[bytearray | None] = queue.Queue()
    for _ in range(_QUEUED_BLOCKS + 1):
        free.put(None)
    stop = threading.Event()

    def read() -> None:
        try:
            head = _peek(raw)
            next_block = _windows(raw) if source != "-" and compression_of(head) is None else None
            if next_block is None:
                # Standard input counts toward no total; a pipe has no position to tell.
                track = source != "-" and raw.seekable()
                next_block = _buffers(raw, open_decoded(raw, head), track)
            while not stop.is_set():
                buffer = free.get()
                if stop.is_set():
                    break
                block = next_block(buffer, BLOCK_BYTES)
                if block is None:
                    break
                progress.done += block[2]
                handed.put(block)
            handed.put(None)
        except BaseException as error:  # handed over, so the caller sees it after the good blocks
            handed.put(error)

    thread = threading.Thread(target=read, name=f"tallyloom-read-{source}", daemon=True)
    thread.start()
    try:
        while True:
            item = handed.get()
            if item is None:
                return
            if isinstance(item, BaseException):
                if not isinstance(item, _input_errors()):
                    raise item
                reason = getattr(item, "strerror", None) or str(item) or type(item).__name__
                raise InputError(f"{display_name(source)}: {reason}") from item
            holder, length, _ = item
            del item
            with memoryview(holder) as view, view[:length] as block:
                yield block
            if isinstance(holder, bytearray):
                free.put(holder)
                continue
            shrank = holder.shrank
            del holder  # unmapped now, not when the next window replaces it
            free.put(None)
            if shrank:
                raise InputError(f"{display_name(source)}: the file shrank while it was read")
    finally:
        stop.set()
        # A thread waiting on a terminal or a pipe for standard input is left to end with the
        # process: nothing can wake it, and the caller (interrupted, say) must not wait.
        while thread.is_alive() and source != "-":
            free.put(None)  # unblocks a thread waiting for its turn
            try:
                handed.get_nowait()
            except queue.Empty:
                thread.join(0.01)
        if source != "-":
            raw.close()


def _windows(raw: IO[bytes]) -> _NextBlock | None:
    """Windows of the file's mapping, one after the other; None when `raw` cannot be mapped.

    Only a regular file of some size is mapped: a size of 0 may be a kernel file whose size says
    nothing, and some file systems cannot map at all; those are read. The size is asked again
    at each window, so a file still growing is read to its new end.
    """
    try:
        descriptor = raw.fileno()
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode) or status.st_size == 0:
            return None
        MappedWindow(descriptor, 0, 1)
    except (OSError, ValueError):
        return None
    offset = 0

    def next_window(_: bytearray | None, size: int) -> _Block | None:
        nonlocal offset
        length = min(size, os.fstat(descriptor).st_size - offset)
        if length <= 0:
            return None
        window = MappedWindow(descriptor, offset, length)
        offset += length
        return window, length, length

    return next_window


def _input_errors() -> tuple[type[Exception], ...]:
    """What reading an input raises for a fault of the input: the system's and the inflaters'."""
    errors: list[type[Exception]] = [OSError, EOFError, ValueError, zlib.error]
    for module, attribute in (
        ("isal.isal_zlib", "error"),
        ("zlib_ng.zlib_ng", "error"),
        (ZSTD_MODULE, "ZstdError"),
    ):
        try:
            errors.append(getattr(importlib.import_module(module), attribute))
        except ImportError:
            continue
    return tuple(errors)


def _buffers(raw: IO[bytes], decoded: Readable, track_position: bool) -> _NextBlock:
    """Blocks read from `decoded` into the buffers handed back, each made once.

    Decoded input fills each block, piece by piece: an error then loses none of the bytes
    decoded before it, which make a last block, the error coming after.
    """
    start = 0
    failure: Exception | None = None

    def next_buffer(buffer: bytearray | None, size: int) -> _Block | None:
        nonlocal start, failure
        if failure is not None:
            raise failure
        buffer = buffer if buffer is not None else bytearray(BLOCK_BYTES)
        with memoryview(buffer) as view:
            if decoded is raw:
                # A terminal is read a line (one read) at a time, so that one Ctrl-D ends it.
                method = "readinto1" if raw.isatty() else "readinto"
                length = _read_into(decoded, view[:size], method)
            else:
                length, failure = _fill(decoded, view[:size])
        if not length:
            if failure is not None:
                raise failure
            return None
        # The raw input's position: a compressed input moves less than its decoded bytes.
        if not track_position:
            return buffer, length, 0
        position = raw.tell()
        moved, start = position - start, position
        return buffer, length, moved

    return next_buffer


def _fill(decoded: Readable, view: memoryview) -> tuple[int, Exception | None]:
    """Fills `view` up to the end of `decoded`: the bytes read, and the error that ended them."""
    filled = 0
    while filled < len(view):
        try:
            # One read of the input each: a decoder's readinto would drop what it decoded
            # before an error.
            length = _read_into(decoded, view[filled:], "readinto1")
        except Exception as error:  # handed back after the bytes before it
            return filled, error
        if not length:
            break
        filled += length
    return filled, None


def _read_into(decoded: Readable, view: memoryview, method: str = "readinto") -> int:
    """Fills `view` as far as one call of `method` (if `decoded` has it) goes; 0 at the end."""
    read_into = getattr(decoded, method, None)
    if read_into is not None:
        length: int | None = read_into(view)
        return length or 0
    chunk = decoded.read(len(view))
    view[: len(chunk)] = chunk
    return len(chunk)
