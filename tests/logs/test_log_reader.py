"""Reading inputs through file mappings: the same bytes as a pipe, and no crash on a shrink."""

import bz2
import errno
import gzip
import importlib
import io
import os
import re
import signal
import subprocess
import sys
import threading
import zlib

import pytest

from tallyloom._native import LogParser, MappedWindow
from tallyloom.logs import InputError, LogSummary, Options, reader
from tallyloom.logs.demo import write_sample

pytestmark = pytest.mark.native_only

PAGE = os.sysconf("SC_PAGESIZE")


@pytest.fixture
def small_blocks(monkeypatch):
    """Windows of a few pages, so that many lines cross from one to the next."""
    monkeypatch.setattr(reader, "BLOCK_BYTES", 3 * PAGE)


@pytest.fixture
def log_file(tmp_path):
    path = tmp_path / "access.log"
    write_sample(path, 4_000, seed=5)
    return path


@pytest.mark.usefixtures("small_blocks")
def test_mapped_file_reads_as_its_bytes_piped_in(log_file, monkeypatch):
    mapped = LogSummary(Options())
    mapped.read(str(log_file))
    monkeypatch.setattr("sys.stdin", io.TextIOWrapper(io.BytesIO(log_file.read_bytes())))
    piped = LogSummary(Options())
    piped.read("-")
    assert {**mapped.to_dict(), "sources": None} == {**piped.to_dict(), "sources": None}
    assert mapped.input_bytes == piped.input_bytes == log_file.stat().st_size


def test_window_past_the_files_new_end_reads_zeros(tmp_path):
    path = tmp_path / "shrinking.log"
    line = b'10.0.0.1 - - [10/Oct/2023:13:55:36 +0000] "GET / HTTP/1.1" 200 5 0.5\n'
    path.write_bytes(line * (4 * PAGE // len(line) + 1))
    with path.open("rb") as file:
        window = MappedWindow(file.fileno(), 0, 4 * PAGE)
        assert not window.shrank
        os.truncate(path, PAGE + 10)
        batch = LogParser("combined").feed(window)
        assert window.shrank
        assert bytes(memoryview(window)[PAGE + 10 :]) == bytes(3 * PAGE - 10)
    assert batch.parsed == (PAGE + 10) // len(line)


@pytest.mark.usefixtures("small_blocks")
def test_file_shrinking_while_read_is_an_input_error(log_file, monkeypatch):
    def shrinking(descriptor, offset, length):
        window = MappedWindow(descriptor, offset, length)
        if offset > 0:  # the rest of the second window goes, as a rotation would cut it
            os.truncate(log_file, offset + 100)
        return window

    monkeypatch.setattr(reader, "MappedWindow", shrinking)
    summary = LogSummary(Options())
    with pytest.raises(InputError, match=r"access\.log: the file shrank while it was read"):
        summary.read(str(log_file))
    assert 0 < summary.to_dict()["lines"]["parsed"] < 4_000


def test_window_refuses_an_offset_off_the_page_boundary(log_file):
    with log_file.open("rb") as file, pytest.raises(ValueError, match="page boundary"):
        MappedWindow(file.fileno(), 1, PAGE)


def test_window_of_a_closed_descriptor_is_an_os_error(log_file):
    descriptor = os.open(log_file, os.O_RDONLY)
    os.close(descriptor)
    with pytest.raises(OSError, match="Bad file descriptor"):
        MappedWindow(descriptor, 0, PAGE)


def test_other_bus_errors_still_end_the_process(log_file):
    script = (
        "import os, signal, sys\n"
        "from tallyloom._native import MappedWindow\n"
        "window = MappedWindow(os.open(sys.argv[1], os.O_RDONLY), 0, 4096)\n"
        "os.kill(os.getpid(), signal.SIGBUS)\n"
        "print('survived')\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script, str(log_file)], check=False, capture_output=True, timeout=60
    )
    # Killed by the signal; under a sanitizer, whose handler came first, ended by its report.
    assert done.returncode == -signal.SIGBUS or os.environ.get("LD_PRELOAD")
    assert done.returncode != 0
    assert b"survived" not in done.stdout


def run_script(script, *args):
    return subprocess.run(
        [sys.executable, "-c", script, *map(str, args)],
        check=False,
        capture_output=True,
        timeout=60,
    )


GUARD_THEN_FAULTHANDLER = (
    "import faulthandler, os, signal, sys\n"
    "from tallyloom._native import LogParser, MappedWindow\n"
    "page = os.sysconf('SC_PAGESIZE')\n"
    "window = MappedWindow(os.open(sys.argv[1], os.O_RDONLY), 0, 4 * page)\n"
    "parser = LogParser('combined')\n"
    "parser.feed(memoryview(window)[:page])\n"
    "faulthandler.enable()\n"
)


def test_shrink_guard_holds_after_faulthandler_takes_sigbus(log_file):
    script = GUARD_THEN_FAULTHANDLER + (
        "os.truncate(sys.argv[1], page + 10)\n"
        "parser.feed(memoryview(window)[page:])\n"
        "print('shrank', window.shrank)\n"
    )
    done = run_script(script, log_file)
    assert (done.returncode, done.stdout, done.stderr) == (0, b"shrank True\n", b"")


def test_other_bus_errors_pass_to_faulthandler_once_and_end_the_process(log_file):
    script = GUARD_THEN_FAULTHANDLER + (
        "parser.feed(memoryview(window)[page:])\n"
        "os.kill(os.getpid(), signal.SIGBUS)\n"
        "print('survived')\n"
    )
    done = run_script(script, log_file)
    assert done.returncode != 0
    assert b"survived" not in done.stdout
    if not os.environ.get("LD_PRELOAD"):  # a sanitizer's handler would come first
        assert done.returncode == -signal.SIGBUS
        assert done.stderr.count(b"Fatal Python error: Bus error") == 1


def test_named_pipe_reads_to_its_end(log_file, tmp_path):
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    writer = threading.Thread(target=lambda: pipe.write_bytes(log_file.read_bytes()))
    writer.start()
    summary = LogSummary(Options())
    summary.read(str(pipe))
    writer.join()
    assert summary.to_dict()["lines"]["parsed"] == 4_000


def test_file_that_cannot_be_mapped_is_read(log_file, monkeypatch):
    def unmappable(*_):
        raise OSError(errno.ENODEV, os.strerror(errno.ENODEV))

    monkeypatch.setattr(reader, "MappedWindow", unmappable)
    summary = LogSummary(Options())
    summary.read(str(log_file))
    assert summary.to_dict()["lines"]["parsed"] == 4_000


def test_empty_file_reads_as_no_lines(tmp_path):
    path = tmp_path / "empty.log"
    path.write_bytes(b"")
    summary = LogSummary(Options(format="combined"))
    summary.read(str(path))
    assert summary.to_dict()["lines"]["read"] == 0


def test_kernel_file_of_size_zero_is_read_to_its_end():
    summary = LogSummary(Options(format="combined"))
    summary.read("/proc/self/status")  # its size says 0; it holds dozens of lines
    assert summary.to_dict()["lines"]["read"] > 10


def flipped(blob, at):
    """`blob` with eight bytes from `at` changed."""
    return blob[:at] + bytes(byte ^ 0xA5 for byte in blob[at : at + 8]) + blob[at + 8 :]


def zstd_compress(data):
    zstd = importlib.import_module(reader.ZSTD_MODULE)

    return zstd.compress(data)


WHOLE = 4_000


def gzip_prefix(blob):
    return zlib.decompressobj(wbits=31).decompress(blob).count(b"\n")


def zstd_prefix(blob):
    zstd = importlib.import_module(reader.ZSTD_MODULE)

    return zstd.ZstdDecompressor().decompress(blob).count(b"\n")


@pytest.mark.parametrize(
    "compress, harm, reason, decoded",
    [
        (
            gzip.compress,
            lambda blob: flipped(blob, 12),
            "Error -3 while decompressing|Invalid deflate block",  # zlib's, ISA-L's
            None,
        ),
        (
            gzip.compress,
            lambda blob: blob[: len(blob) // 2],
            "ended before the end-of",
            gzip_prefix,
        ),
        (gzip.compress, lambda blob: blob + b"garbage", "Not a gzipped file", WHOLE),
        (bz2.compress, lambda blob: flipped(blob, len(blob) // 2), "Invalid data stream", None),
        (bz2.compress, lambda blob: blob[: len(blob) // 2], "ended before the end-of", None),
        (bz2.compress, lambda blob: blob + b"garbage", "trailing garbage", WHOLE),
        (zstd_compress, lambda blob: flipped(blob, len(blob) // 2), "corruption detected", None),
        (
            zstd_compress,
            lambda blob: blob[: len(blob) // 2],
            "ended before the end-of",
            zstd_prefix,
        ),
        (zstd_compress, lambda blob: blob + b"garbage", "Unknown frame descriptor", WHOLE),
    ],
)
@pytest.mark.parametrize("inflater", ["the fastest installed", "the standard library's"])
def test_damaged_compressed_input_is_an_input_error_after_what_it_decoded(
    log_file, tmp_path, monkeypatch, compress, harm, reason, decoded, inflater
):
    if inflater == "the standard library's":
        if compress is not gzip.compress:
            pytest.skip("only gzip has a choice of inflaters")
        monkeypatch.setattr(reader, "FAST_GZIP_READERS", ())
    path = tmp_path / "damaged"
    damaged = harm(compress(log_file.read_bytes()))
    path.write_bytes(damaged)
    summary = LogSummary(Options())
    with pytest.raises(InputError, match=f"^{re.escape(str(path))}: .*({reason})") as caught:
        summary.read(str(path))
    assert "\n" not in str(caught.value)
    # Every line decoded before the damage is counted (a bzip2 block decodes whole or not at all).
    if decoded is not None:
        assert summary.counts.read == (decoded if isinstance(decoded, int) else decoded(damaged))


@pytest.mark.parametrize("compress", [bz2.compress, zstd_compress, gzip.compress])
def test_compressed_streams_one_after_the_other_read_whole(log_file, tmp_path, compress):
    path = tmp_path / "twice"
    path.write_bytes(compress(log_file.read_bytes()) * 2)
    summary = LogSummary(Options())
    summary.read(str(path))
    assert summary.counts.read == 8_000
