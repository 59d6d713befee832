"""Live mode: files followed through rotation, windows of arrivals, the dashboard, /metrics."""

import gzip
import math
import random
import shutil

import pytest

from tallyloom.live.follow import LONGEST_LINE, FollowedPath
from tallyloom.live.state import LiveSummary
from tallyloom.live.windows import SLOT_SECONDS
from tallyloom.logs import LogSummary, Options, report_data
from tallyloom.logs.demo import exact_quantile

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
    return {key: value for key, value in data.items() if key not in ("memory", "input")}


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


def test_windows_hold_the_last_minutes_of_arrivals(tmp_path):
    clock = Clock(10_000.0)
    live = LiveSummary(Options(), clock)
    log = tmp_path / "access.log"
    log.touch()
    followed = FollowedPath(str(log), print, clock)
    followed.start()
    # 400 lines a second of the clock for ten minutes, then the windows are read.
    seconds = 600
    lines, latencies, statuses = log_lines(seconds * 40, seed=11)
    with log.open("ab", buffering=0) as out:
        for second in range(seconds):
            out.write(b"".join(lines[second * 40 : (second + 1) * 40]))
            out.flush()
            feed_all(followed, live)
            clock.now += 1.0
    clock.now -= 0.5  # within the last slot
    snapshot = live.snapshot(top=5, slo=None, timeline_rows=None)
    for label, length in (("1m", 60), ("5m", 300)):
        window = snapshot.windows[label]
        # Whole slots, the current one partly gone: the window covers its length less the rest.
        assert window.seconds == pytest.approx(length - SLOT_SECONDS + clock.now % SLOT_SECONDS)
        covered = math.ceil(window.seconds)
        assert window.data["lines"]["parsed"] == covered * 40
        recent = sorted(latencies[-covered * 40 :])
        accuracy = window.data["latency"]["relative_accuracy"]
        for name, q in (("p50", 0.5), ("p90", 0.9), ("p99", 0.99)):
            exact = exact_quantile(recent, q)
            assert abs(window.data["latency"][name] - exact) <= accuracy * exact * 1.0001
        assert window.data["status"]["5xx"] == sum(s >= 500 for s in statuses[-covered * 40 :])
        assert window.rate == pytest.approx(covered * 40 / window.seconds)
    # Slots older than the longest window are gone: fixed memory.
    assert len(live.windows.slots) == 300 / SLOT_SECONDS
