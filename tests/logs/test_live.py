"""Live mode: files followed through rotation, windows of arrivals, the dashboard, /metrics."""

import fcntl
import gzip
import json
import math
import os
import pty
import random
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import termios
import time
import urllib.request
from pathlib import Path

import pytest
from prometheus_client.openmetrics.parser import text_string_to_metric_families

from tallyloom.live.follow import LONGEST_LINE, FollowedPath
from tallyloom.live.server import AddressError, MetricsServer, parse_address
from tallyloom.live.state import LiveSummary
from tallyloom.live.windows import SLOT_SECONDS
from tallyloom.logs import LogSummary, Options, report_data
from tallyloom.logs.demo import exact_quantile
from tallyloom.logs.report import seconds_text

pytestmark = pytest.mark.native_only

STATUSES = (200, 200, 200, 200, 301, 404, 500, 503)


def log_lines(count, seed, start=0):
    """Access-log lines of known latencies, statuses and endpoints; (lines, latencies, statuses)."""
    rng = random.Random(seed)
    lines, latencies, statuses = [], [], []
    for i in range(start, start + count):
        latency = round(rng.lognormvariate(math.log(0.03), 1.0), 6)
        status = rng.choice(STATUSES)
        endpoint = min(int(rng.expovariate(0.4)), 30)
        lines.append(
            f"10.0.{i % 251}.{i % 13} - - [10/Oct/2026:13:55:{i % 60:02d} +0000] "
            f'"GET /api/{endpoint}?n={i} HTTP/1.1" {status} 512 "-" "test" {latency}\n'.encode()
        )
        latencies.append(latency)
        statuses.append(status)
    return lines, latencies, statuses


class Clock:
    def __init__(self, now=1000.0):
        self.now = now

    def __call__(self):
        return self.now


def collect(path, pieces):
    """What the follower hands over: every piece's bytes, and the files' ends."""
    for piece in path.poll(budget=1 << 16):
        pieces.append((piece.file, bytes(piece.data), piece.live, piece.last))
    return pieces


def handed_lines(pieces):
    return b"".join(data for _, data, _, _ in pieces)


def test_lines_split_across_writes_are_handed_over_whole(tmp_path):
    log = tmp_path / "access.log"
    log.write_bytes(b"first\nsec")
    notes = []
    followed = FollowedPath(str(log), lambda *note: notes.append(note), Clock())
    followed.start()
    pieces = collect(followed, [])
    assert handed_lines(pieces) == b"first\n"
    assert [live for *_, live, _ in pieces] == [False]  # the backlog
    with log.open("ab", buffering=0) as out:
        out.write(b"ond")
        collect(followed, pieces)
        out.write(b" line\nthird")
    collect(followed, pieces)
    assert handed_lines(pieces) == b"first\nsecond line\n"
    assert pieces[-1][2] is True  # came live
    followed.close()
    # The partial last line is never handed over: not when following ends either.
    assert handed_lines(pieces) == b"first\nsecond line\n"
    assert notes == []


def by_file(pieces):
    """Each file's bytes, in the order the files came, and whether it ended."""
    files = {}
    for file, data, _, last in pieces:
        so_far, ended = files.get(file, (b"", False))
        assert not ended
        files[file] = (so_far + data, last)
    return list(files.values())


def test_rename_and_create_reads_the_old_file_on_until_quiet(tmp_path):
    log = tmp_path / "access.log"
    log.write_bytes(b"a1\na2\n")
    clock = Clock()
    followed = FollowedPath(str(log), print, clock, grace=5.0)
    followed.start()
    pieces = collect(followed, [])
    with log.open("ab", buffering=0) as old:
        log.rename(tmp_path / "access.log.1")
        log.write_bytes(b"b1\n")
        # A writer that has not reopened its log yet still writes to the old file.
        old.write(b"a3\na4-unended")
        collect(followed, pieces)
        clock.now += 4.0
        old.write(b"\na5")
        collect(followed, pieces)
    assert followed.rotations.renamed == 1
    assert by_file(pieces) == [(b"a1\na2\na3\na4-unended\n", False), (b"b1\n", False)]
    clock.now += 5.0
    with log.open("ab") as out:
        out.write(b"b2\n")
    collect(followed, pieces)
    # Quiet for the grace time: its last line ends it, unended, as reading it whole would.
    assert by_file(pieces) == [(b"a1\na2\na3\na4-unended\na5", True), (b"b1\nb2\n", False)]
    assert followed.rotated == []


# Shorter than what was read, and longer: grown back past it between two looks.
@pytest.mark.parametrize("after", [b"b1\n", b"b1 grown back past the point read\n"])
def test_copy_and_truncate_reads_again_from_the_start(tmp_path, after):
    log = tmp_path / "access.log"
    log.write_bytes(b"a1\na2\npartial")
    followed = FollowedPath(str(log), print, Clock())
    followed.start()
    pieces = collect(followed, [])
    shutil.copy(log, tmp_path / "access.log.1")
    with log.open("r+b") as out:
        out.truncate(0)
    log.write_bytes(after)
    collect(followed, pieces)
    assert followed.rotations == type(followed.rotations)(renamed=0, truncated=1)
    # The partial line ended in the copy: dropped, not joined to the new first line.
    assert handed_lines(pieces) == b"a1\na2\n" + after
    assert [data for *_, data, _, last in pieces if last] == [b""]


@pytest.mark.parametrize(
    "content, note",
    [
        (gzip.compress(b"a\n"), "gzip compressed: left alone"),
        (None, "not there yet: followed from when it appears"),
    ],
)
def test_files_left_alone_or_awaited(tmp_path, content, note):
    log = tmp_path / "access.log"
    if content is not None:
        log.write_bytes(content)
    notes = []
    followed = FollowedPath(str(log), lambda *n: notes.append(n), Clock())
    followed.start()
    assert collect(followed, []) == []
    assert notes == [(str(log), note)]
    if content is None:
        log.write_bytes(b"x\n")
        assert handed_lines(collect(followed, [])) == b"x\n"


def test_an_unended_line_longer_than_any_line_is_handed_over_in_pieces(tmp_path):
    log = tmp_path / "access.log"
    log.write_bytes(b"x" * (LONGEST_LINE + 10))
    followed = FollowedPath(str(log), print, Clock())
    followed.start()
    pieces = []
    for _ in range(40):
        collect(followed, pieces)
    assert len(handed_lines(pieces)) > LONGEST_LINE


def feed_all(followed, live):
    """Feeds what the file holds to its end."""
    while True:
        for piece in followed.poll():
            live.add(piece)
        if not followed.behind:
            return


def summary_answers(summary):
    data = report_data(summary)
    return {key: value for key, value in data.items() if key != "memory"}


def test_followed_pieces_give_the_batch_summary_of_the_same_bytes(tmp_path):
    lines, _, _ = log_lines(6000, seed=5)
    log = tmp_path / "access.log"
    log.write_bytes(b"".join(lines[:1000]))
    clock = Clock()
    live = LiveSummary(Options(), clock)
    followed = FollowedPath(str(log), print, clock)
    live.add_source(str(log))
    followed.start()
    rng = random.Random(2)
    data = b"".join(lines[1000:])
    with log.open("ab", buffering=0) as out:
        at = 0
        while at < len(data):
            step = rng.randrange(1, 40_000)  # writes that cut lines anywhere
            out.write(data[at : at + step])
            out.flush()
            at += step
            for piece in followed.poll(budget=rng.randrange(1000, 70_000)):
                live.add(piece)
            clock.now += 0.5
    feed_all(followed, live)
    batch = LogSummary(Options())
    batch.read(str(log))
    assert summary_answers(live.summary) == summary_answers(batch)
    snapshot = live.snapshot(top=10, slo=None, timeline_rows=None)
    # Written over 40 s of the clock, all within the last minute of arrivals; the backlog not.
    assert snapshot.windows["1m"].data["lines"]["parsed"] == 5000
    assert snapshot.windows["5m"].data["lines"]["parsed"] == 5000
    assert snapshot.run["lines"]["parsed"] == 6000


def test_a_file_of_no_known_format_is_passed_over_until_it_rotates(tmp_path):
    log = tmp_path / "access.log"
    log.write_bytes(b"no log format reads this\n")
    clock = Clock()
    live = LiveSummary(Options(), clock)
    followed = FollowedPath(str(log), print, clock)
    followed.start()
    reasons = [live.add(piece) for piece in followed.poll()]
    assert reasons == ["cannot tell the log format (give --format)"]
    assert live.summary.failures == [(str(log), reasons[0])]
    lines, _, _ = log_lines(10, seed=3)
    with log.open("ab") as out:
        out.write(b"".join(lines))
    assert [live.add(piece) for piece in followed.poll()] == [None]
    assert live.summary.counts.read == 0  # the rest of that file
    log.write_bytes(b"".join(lines))  # truncated: told again from its start
    feed_all(followed, live)
    assert live.summary.counts.parsed == 10


def test_windows_hold_the_last_minutes_of_arrivals(tmp_path):
    clock = Clock(10_000.0)
    live = LiveSummary(Options(), clock)
    log = tmp_path / "access.log"
    log.touch()
    followed = FollowedPath(str(log), print, clock)
    followed.start()
    # Ten minutes of arrivals, a varying number each second, the windows read now and then.
    rng = random.Random(4)
    per_second = [rng.randrange(60) for _ in range(600)]
    lines, latencies, statuses = log_lines(sum(per_second), seed=11)
    arrived = []  # the clock at each line's arrival
    with log.open("ab", buffering=0) as out:
        for second, count in enumerate(per_second):
            out.write(b"".join(lines[len(arrived) : len(arrived) + count]))
            arrived += [clock.now] * count
            feed_all(followed, live)
            clock.now += 1.0
            if second % 7 == 0 or second == len(per_second) - 1:
                windows = live.snapshot(top=5, slo=None, timeline_rows=None).windows
                for label, length in (("1m", 60), ("5m", 300)):
                    window = windows[label]
                    since = clock.now - window.seconds
                    recent = [i for i, when in enumerate(arrived) if when >= since]
                    assert window.data["lines"]["parsed"] == len(recent), (second, label)
                    # Whole slots, the current one partly gone: its length less the rest.
                    if second >= length:
                        assert window.seconds == pytest.approx(
                            length - SLOT_SECONDS + clock.now % SLOT_SECONDS
                        )
    for label in ("1m", "5m"):
        window = windows[label]
        recent = range(len(arrived) - window.data["lines"]["parsed"], len(arrived))
        accuracy = window.data["latency"]["relative_accuracy"]
        ordered = sorted(latencies[i] for i in recent)
        for name, q in (("p50", 0.5), ("p90", 0.9), ("p99", 0.99)):
            exact = exact_quantile(ordered, q)
            assert abs(window.data["latency"][name] - exact) <= accuracy * exact * 1.0001
        assert window.data["status"]["5xx"] == sum(statuses[i] >= 500 for i in recent)
        assert window.rate == pytest.approx(len(recent) / window.seconds)
    # Slots older than the longest window are gone: fixed memory.
    assert len(live.windows.slots) <= 300 / SLOT_SECONDS


# The command end to end, in processes of its own.

REPO = Path(__file__).resolve().parent.parent
# Short enough that each test takes seconds, not minutes.
FAST = ("--poll", "0.02", "--refresh", "0.05")
DEADLINE = 60.0
SAMPLE = re.compile(r"^([a-zA-Z_:][\w:]*)(?:\{(.*)\})? (\S+)$")
LABEL = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)"')

# Appends what it is told to a log it keeps open, as a web server does, in writes that cut
# lines anywhere; rotates the log when told. Answers "ok" once done.
WRITER = r"""
import json, os, random, shutil, sys, time
log = sys.argv[1]
rng = random.Random(1)
flags = os.O_WRONLY | os.O_APPEND | os.O_CREAT
out = os.open(log, flags)

def write(data):
    at = 0
    while at < len(data):
        step = rng.randrange(1, 9000)
        os.write(out, data[at : at + step])
        at += step
        time.sleep(0.0005)

for line in sys.stdin:
    kind, blob = json.loads(line)
    data = open(blob, "rb").read() if blob else b""
    if kind == "append":
        write(data)
    elif kind == "rename":
        os.rename(log, log + ".1")
        write(data)  # to the old file, before the writer reopens its log
        os.close(out)
        out = os.open(log, flags | os.O_EXCL)
    elif kind == "truncate":
        shutil.copy(log, log + ".2")
        os.truncate(log, 0)
    print("ok", flush=True)
"""


class Writer:
    def __init__(self, log, folder):
        self.folder = folder
        self.process = subprocess.Popen(
            [sys.executable, "-c", WRITER, str(log)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        self.blobs = 0

    def do(self, kind, lines=()):
        blob = ""
        if lines:
            self.blobs += 1
            path = self.folder / f"blob{self.blobs}"
            path.write_bytes(b"".join(lines))
            blob = str(path)
        self.process.stdin.write(json.dumps([kind, blob]) + "\n")
        self.process.stdin.flush()
        assert self.process.stdout.readline() == "ok\n"

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=DEADLINE)


def start_watch(*args, **popen):
    """The command following the log, in a process of its own."""
    command = [sys.executable, "-m", "tallyloom", "watch", *map(str, args), *FAST]
    return subprocess.Popen(command, cwd=REPO, **popen)


def served_url(process):
    first = process.stderr.readline()
    found = re.search(r"serving (http://\S+)", first)
    assert found, first + process.stderr.read()
    return found.group(1)


def get(url):
    with urllib.request.urlopen(url, timeout=10) as response:
        return response.headers["Content-Type"], response.read().decode()


def scrape(url):
    content_type, text = get(url)
    assert content_type == "application/openmetrics-text; version=1.0.0; charset=utf-8"
    assert text.endswith("\n# EOF\n")
    assert list(text_string_to_metric_families(text))  # OpenMetrics, as a scraper reads it
    samples = {}
    for line in text.splitlines():
        if not line.startswith("#"):
            name, labels, value = SAMPLE.match(line).groups()
            samples[name, tuple(sorted(LABEL.findall(labels or "")))] = float(value)
    return samples


def figure(samples, name, **labels):
    return samples[name, tuple(sorted(labels.items()))]


def wait_for(url, ready):
    """The metrics once `ready(samples)` holds."""
    deadline = time.monotonic() + DEADLINE
    while True:
        samples = scrape(url)
        if ready(samples):
            return samples
        assert time.monotonic() < deadline, "the metrics never came to the figures awaited"
        time.sleep(0.02)


def requests_are(count):
    return lambda samples: figure(samples, "tallyloom_requests_total") == count


def assert_quantiles(samples, name, latencies, accuracy, **labels):
    ordered = sorted(latencies)
    for q in (0.5, 0.9, 0.99):
        exact = exact_quantile(ordered, q)
        estimate = figure(samples, name, quantile=str(q), **labels)
        assert abs(estimate - exact) <= accuracy * exact * 1.0001, (labels, q)


def test_metrics_count_exactly_what_was_written_through_both_rotations(tmp_path):
    lines, latencies, statuses = log_lines(7400, seed=21)
    log = tmp_path / "access.log"
    log.write_bytes(b"".join(lines[:2000]))  # there before following begins
    watch = start_watch(
        log,
        "--serve",
        "127.0.0.1:0",
        "--quiet",
        "--json",
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    writer = Writer(log, tmp_path)
    try:
        url = served_url(watch)
        wait_for(url, requests_are(2000))
        writer.do("append", lines[2000:5000])
        wait_for(url, requests_are(5000))
        writer.do("rename", lines[5000:5200])
        writer.do("append", lines[5200:6200])
        samples = wait_for(url, requests_are(6200))
        assert figure(samples, "tallyloom_rotations_total", kind="rename") == 1
        writer.do("truncate")
        writer.do("append", [*lines[6200:7400], b'10.0.0.1 - - [10/Oct/2026:13:55:00 +0000] "GET'])
        samples = wait_for(url, requests_are(7400))
        time.sleep(0.2)  # ten looks at the partial last line
        samples = scrape(url)
        assert figure(samples, "tallyloom_rotations_total", kind="truncate") == 1
        assert figure(samples, "tallyloom_lines_read_total") == 7400
        assert figure(samples, "tallyloom_bad_lines_total") == 0
        for name, low in (("2xx", 200), ("3xx", 300), ("4xx", 400), ("5xx", 500)):
            exact = sum(low <= status < low + 100 for status in statuses)
            assert figure(samples, "tallyloom_status_total", **{"class": name}) == exact
        assert_quantiles(samples, "tallyloom_latency_seconds", latencies, 0.01)
        # Every line written live arrived within the last minute; the backlog is not in it.
        for window in ("1m", "5m"):
            assert figure(samples, "tallyloom_window_requests", window=window) == 5400
            assert_quantiles(
                samples, "tallyloom_window_latency_seconds", latencies[2000:], 0.01, window=window
            )
        served = json.loads(get(url.replace("/metrics", "/summary.json"))[1])
        assert served["lines"]["read"] == 7400
        assert get(url.replace("/metrics", "/healthz")) == ("text/plain; charset=utf-8", "ok\n")
    finally:
        writer.close()
        watch.send_signal(signal.SIGTERM)
        out, err = watch.communicate(timeout=DEADLINE)
    assert watch.returncode == 0, err
    final = json.loads(out)
    assert final["lines"]["parsed"] == 7400
    assert final["latency"]["p99"] == served["latency"]["p99"]


@pytest.mark.parametrize("stop, code", [(signal.SIGINT, 130), (signal.SIGTERM, 0)])
def test_a_signal_ends_with_the_final_report_and_the_saved_state(tmp_path, stop, code):
    lines, _, _ = log_lines(1500, seed=8)
    log = tmp_path / "access.log"
    log.write_bytes(b"".join(lines))
    state = tmp_path / "state.json"
    watch = start_watch(
        log, "--save", state, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    # Not a terminal: a line of figures at each refresh.
    first = watch.stdout.readline()
    assert re.match(r"\d\d:\d\d:\d\d UTC \| lines 1,500 read, 1,500 parsed, 0 bad", first), first
    watch.send_signal(stop)
    out, err = watch.communicate(timeout=DEADLINE)
    assert watch.returncode == code, err
    assert "requests per class" in out  # the final report, after the lines
    assert err == ("tallyloom: error: interrupted\n" if code else "")
    saved = LogSummary.from_dict(json.loads(state.read_text()))
    batch = LogSummary()
    batch.read(str(log))
    assert summary_answers(saved) == summary_answers(batch)


def read_screen(master, until, deadline):
    """The text the terminal showed (its control sequences left out) once `until(text)` holds."""
    shown = b""

    def text():
        return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", shown.decode(errors="replace"))

    while not until(text()):
        assert time.monotonic() < deadline, text()[-3000:]
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                shown += os.read(master, 65536)
            except OSError:  # the terminal's other end closed
                break
    return text()


def test_dashboard_on_a_terminal_shows_the_figures(tmp_path):
    lines, _, _ = log_lines(3500, seed=9)
    log = tmp_path / "access.log"
    log.write_bytes(b"".join(lines[:3000]))
    master, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 60, 160, 0, 0))
    env = {**os.environ, "TERM": "xterm-256color", "COLUMNS": "160", "LINES": "60"}
    watch = start_watch(log, stdin=terminal, stdout=terminal, stderr=terminal, env=env)
    os.close(terminal)
    deadline = time.monotonic() + DEADLINE
    try:
        shown = read_screen(master, lambda text: "3,000" in text and "whole run" in text, deadline)
        with log.open("ab") as out:
            out.write(b"".join(lines[3000:]))
        # A whole frame with the lines added: the sparkline ends each.
        shown = read_screen(
            master,
            lambda text: re.search(r"3,500.*timeline requests per", text, re.DOTALL),
            deadline,
        )
    finally:
        watch.send_signal(signal.SIGINT)
        rest = read_screen(master, lambda _: False, deadline)
        watch.wait(timeout=DEADLINE)
        os.close(master)
    assert watch.returncode == 130
    batch = LogSummary()
    batch.read(str(log))
    data = report_data(batch)
    for text in ("last minute", "last 5 minutes", "top endpoints", "requests per 60 s", "█"):
        assert text in shown
    # The whole run's figures are the batch command's; 500 requests came in the last minute.
    for name in ("p50", "p90", "p99"):
        assert seconds_text(data["latency"][name]) in shown
    assert re.search(r"requests\s+500\s+500\s+3,500", shown)
    assert "requests per class" in rest  # the final report, the dashboard gone


@pytest.mark.parametrize(
    "text, address",
    [
        ("9100", ("127.0.0.1", 9100)),
        ("0", ("127.0.0.1", 0)),
        ("0.0.0.0:9100", ("0.0.0.0", 9100)),
        ("localhost:80", ("localhost", 80)),
        ("[::1]:9100", ("::1", 9100)),
        (":9100", None),
        ("::1:9100", None),
        ("host:", None),
        ("9100000", None),
        ("host:http", None),
    ],
)
def test_serve_addresses(text, address):
    if address is None:
        with pytest.raises(AddressError):
            parse_address(text)
    else:
        assert parse_address(text) == address


@pytest.fixture
def server():
    live = LiveSummary(Options())
    serving = MetricsServer(("127.0.0.1", 0), lambda: live.snapshot(10, None, None))
    serving.start()
    yield serving
    serving.stop()


def raw_request(server, request):
    with socket.create_connection(("127.0.0.1", server.server_port), timeout=10) as connection:
        connection.sendall(request)
        answer = b""
        while chunk := connection.recv(65536):
            answer += chunk
    return int(answer.split(b" ", 2)[1])  # the status code


@pytest.mark.parametrize(
    "request_bytes, status",
    [
        (b"GET /metrics?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", 200),
        (b"GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n", 404),
        (b"POST /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 501),
        (b"GET /" + b"a" * 70_000 + b" HTTP/1.1\r\n\r\n", 414),
        (b"GET / HTTP/1.1\r\n" + b"X: y\r\n" * 101 + b"\r\n", 431),
    ],
)
def test_the_server_answers_get_alone_within_bounds(server, request_bytes, status):
    assert raw_request(server, request_bytes) == status


def test_a_silent_connection_is_closed_after_the_timeout(server, monkeypatch):
    monkeypatch.setattr(server.RequestHandlerClass, "timeout", 0.2)
    with socket.create_connection(("127.0.0.1", server.server_port), timeout=10) as connection:
        connection.sendall(b"GET /metrics HTTP/1.1\r\n")  # and nothing more
        assert connection.recv(100) == b""


@pytest.mark.parametrize(
    "case, code, message",
    [
        ("stdin", 2, "-: watch follows log files (not standard input, nor folders)"),
        ("folder", 2, "watch follows log files (not standard input, nor folders)"),
        ("address in use", 7, "cannot serve on 127.0.0.1:"),
        ("strict", 4, "malformed line: not a request"),
    ],
)
def test_watch_ends_by_itself_on_errors(tmp_path, case, code, message):
    log = tmp_path / "access.log"
    lines, _, _ = log_lines(20, seed=1)
    log.write_bytes(b"".join(lines) + b"not a request\n")
    taken = socket.create_server(("127.0.0.1", 0))
    args = {
        "stdin": ["-"],
        "folder": [tmp_path],
        "address in use": [log, "--serve", f"127.0.0.1:{taken.getsockname()[1]}"],
        "strict": [log, "--strict"],
    }[case]
    with taken:
        done = subprocess.run(
            [sys.executable, "-m", "tallyloom", "watch", "--quiet", *map(str, args)],
            cwd=REPO,
            capture_output=True,
            text=True,
            timeout=DEADLINE,
            check=False,
        )
    assert done.returncode == code
    assert message in done.stderr.splitlines()[-1]
    # The report of what was read comes all the same once following began.
    assert ("requests per class" in done.stdout) == (case == "strict")


def test_lines_to_a_closed_pipe_end_with_an_output_error(tmp_path):
    log = tmp_path / "access.log"
    log.write_bytes(b"".join(log_lines(20, seed=1)[0]))
    watch = start_watch(log, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    watch.stdout.readline()
    watch.stdout.close()  # as `| head -1` does
    err = watch.stderr.read()
    assert watch.wait(timeout=DEADLINE) == 7
    assert err == "tallyloom: error: cannot write the figures: Broken pipe\n"
