"""The native log classes shared by threads, and batches refused whole: never a memory error.

The sanitizer run (scripts/run-sanitized-tests.sh) runs these too, where a race or a dangling
pointer is a report rather than a chance crash.
"""

import json
import os
import random
import threading
import time

import pytest

from _tallyloom_cpp import DDSketch, StreamLog
from tallyloom._native import LogParser, Timeline, TopK, detect_log_format
from tallyloom._python.hash import fnv1a64 as hash_of

pytestmark = [pytest.mark.native_only, pytest.mark.usefixtures("frequent_switches")]

THREADS = 4
LINE = (
    '10.0.0.{n} - - [01/Jun/2024:10:00:{s:02d} +0000] "GET /p/{n} HTTP/1.1" 200 5 "-" "a" 0.{n}\n'
)


def block_of(lines, start=0):
    return "".join(LINE.format(n=(start + i) % 7, s=i % 60) for i in range(lines)).encode()


def run_together(*targets):
    workers = [threading.Thread(target=target) for target in targets]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout=120)
    assert not any(worker.is_alive() for worker in workers)


def test_threads_feeding_one_parser_take_turns():
    parser = LogParser("combined")
    block = block_of(300)
    batches = []

    def feed():
        batches.extend(parser.feed(block) for _ in range(40))

    def meddle():
        for round_ in range(400):
            parser.retain_texts(range(round_ % 5))
            parser.key_text(round_)
            parser.lines()

    run_together(*[feed] * THREADS, meddle)
    # Whole blocks of whole lines: every line is read once, none torn between two threads.
    assert sum(batch.parsed for batch in batches) == parser.lines() == THREADS * 40 * 300
    assert sum(batch.bad for batch in batches) == 0


def test_detection_and_finish_beside_feeding():
    parser = LogParser("combined")
    block = block_of(200)
    found = []

    def detect():
        found.extend(detect_log_format(block) for _ in range(200))

    def feed():
        for _ in range(100):
            parser.feed(block)

    def finish():
        for _ in range(2000):
            parser.finish()  # nothing to end between whole blocks

    run_together(detect, detect, feed, feed, finish)
    assert set(found) == {"combined"}
    assert parser.lines() == 2 * 100 * 200


def empty_parts():
    return StreamLog(), TopK(64), Timeline(60.0, 100)


def states(*parts):
    return [part.to_dict() for part in parts]


def test_batch_takes_its_endpoints_from_the_dict_itself():
    class Meddling(dict):
        def get(self, *_):
            raise AssertionError("the batch read an override")

        def __getitem__(self, _):
            raise AssertionError("the batch read an override")

        def __setitem__(self, *_):
            raise AssertionError("the batch wrote through an override")

    batch = LogParser("combined").feed(block_of(70))
    log, top, timeline = empty_parts()
    endpoint = DDSketch()
    endpoints = Meddling({hash_of(b"GET /p/1"): endpoint})
    batch.feed(log, top, timeline, endpoints, DDSketch)
    assert endpoint.count() == 10
    # Each new sketch went in through the dict itself too.
    assert len(endpoints) == 7
    assert sum(sketch.count() for sketch in dict.values(endpoints)) == 70


WIDE = "".join(
    f'10.0.0.1 - - [01/Jun/2024:10:00:00 +0000] "GET /p/{1 + i % 2} HTTP/1.1" 500 5 "-" "a" '
    f"{10.0 ** (i / 10 - 6):.9f}\n"
    for i in range(100)
).encode()


@pytest.mark.parametrize("narrow", ["log", "second endpoint"])
def test_batch_refused_by_a_full_sketch_changes_no_part(narrow):
    """Latencies spread wider than a small sketch's bins: the batch is refused whole."""
    keys = [hash_of(b"GET /p/1"), hash_of(b"GET /p/2")]
    batch = LogParser("combined").feed(WIDE)
    log, top, timeline = empty_parts()
    endpoints = {keys[0]: DDSketch(), keys[1]: DDSketch()}
    if narrow == "log":
        log = StreamLog(bin_limit=16)
    else:
        endpoints[keys[1]] = DDSketch(bin_limit=16)
    before = states(log, top, timeline, *endpoints.values())
    with pytest.raises(ValueError, match="bounded dense-store capacity"):
        batch.feed(log, top, timeline, endpoints, DDSketch)
    assert states(log, top, timeline, *endpoints.values()) == before


def test_one_sketch_for_two_endpoints_is_refused():
    keys = [hash_of(b"GET /p/1"), hash_of(b"GET /p/2")]
    batch = LogParser("combined").feed(block_of(70))
    log, top, timeline = empty_parts()
    endpoint = DDSketch()
    before = states(log, top, timeline, endpoint)
    with pytest.raises(ValueError, match="a sketch of its own"):
        batch.feed(log, top, timeline, {keys[0]: endpoint, keys[1]: endpoint}, DDSketch)
    assert states(log, top, timeline, endpoint) == before


# One file parsed by several threads, each into a LogPart of its own, merged.

BLOCK = 16 << 10


@pytest.fixture
def small_blocks(monkeypatch):
    """Blocks of 16 KB, so that a small log is cut into many parts."""
    from tallyloom.logs import reader

    monkeypatch.setattr(reader, "BLOCK_BYTES", BLOCK)


def mixed_log(keys, lines=3000, seed=5):
    """A combined log over two days: bad lines, stray years, a long line, no last newline."""
    rng = random.Random(seed)
    out = ["\ufeff"]
    for i in range(lines):
        key = min(int(rng.paretovariate(1.1)), keys)
        second = i * 172800 // lines
        stamp = time.strftime("%d/%b/%Y:%H:%M:%S +0000", time.gmtime(1_717_200_000 + second))
        if i % 997 == 13:
            stamp = stamp.replace("2024", "1971")  # set apart in its block
        status = 500 if i % 31 == 0 else 200
        query = "q" * (3 * BLOCK) if i == 1234 else "a=1"
        out.append(
            f'10.0.{i % 50}.{i % 7} - - [{stamp}] "GET /p/{key}?{query} HTTP/1.1" {status} 5 '
            f'"-" "agent" {rng.lognormvariate(-4, 1):.4f}\n'
        )
        if i % 401 == 7:
            out.append("not a log line\n")
    return "".join(out)[:-1].encode()


def comparable(summary):
    from tallyloom.logs import report_data

    data = report_data(summary, None, 20)
    del data["memory"]
    return data


@pytest.mark.parametrize("keys, capacity", [(40, 1024), (400, 64)])
@pytest.mark.usefixtures("small_blocks")
def test_threads_answer_as_one_thread(tmp_path, monkeypatch, keys, capacity):
    from tallyloom.logs import Options, threads
    from tallyloom.logs.sources import read_sources

    parsers = set()
    parse_parts = threads._parse_parts

    def noted(*args):
        parsers.add(threading.current_thread().name)
        parse_parts(*args)

    monkeypatch.setattr(threads, "_parse_parts", noted)

    log = tmp_path / "access.log"
    log.write_bytes(mixed_log(keys))
    options = Options(top_capacity=capacity)
    one = read_sources([str(log)], options).summary
    assert one.counts.bad
    assert one.counts.out_of_range
    assert one.counts.bad_lines[0][1] > 1
    for count in (2, 3):
        several = read_sources([str(log)], options, threads=count).summary
        assert len(parsers) == count
        assert several.counts == one.counts
        assert several.log.to_dict() == one.log.to_dict()
        assert several.timeline.to_dict() == one.timeline.to_dict()
        mine, theirs = comparable(several), comparable(one)
        if keys > capacity:
            # Only the ranking's detail may differ: counts and errors of the keys near the floor.
            mine.pop("endpoints"), theirs.pop("endpoints")
        assert mine == theirs


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.usefixtures("small_blocks")
def test_threads_keep_the_ranking_guarantees(tmp_path, threads):
    """Beyond its capacity the TopK still bounds every true count from both sides.

    Each block's keys go in with their counts, and the threads' rankings are merged.
    """
    from collections import Counter

    from tallyloom.logs import Options
    from tallyloom.logs.sources import read_sources

    text = mixed_log(keys=2000, lines=6000, seed=9)
    log = tmp_path / "access.log"
    log.write_bytes(text)
    truth = Counter(
        hash_of(line.split(b'"')[1].split(b"?")[0]) for line in text.splitlines()[:] if b'"' in line
    )
    summary = read_sources([str(log)], Options(top_capacity=32), threads=threads).summary
    total = sum(truth.values())
    assert summary.top.total() == total
    heaviest = summary.heaviest()
    for key, count, error in heaviest:
        assert count - error <= truth[key] <= count
    monitored = {key for key, _, _ in heaviest}
    assert all(key in monitored for key, count in truth.items() if count > total / 32)


@pytest.mark.usefixtures("small_blocks")
def test_cli_threads_give_the_same_report(tmp_path):
    from tallyloom.cli import run

    log = tmp_path / "access.log"
    log.write_bytes(mixed_log(40))
    reports = []
    for threads in ("1", "2"):
        out = tmp_path / f"state-{threads}.json"
        assert (
            run(["summarize", "--quiet", "--threads", threads, "--save", str(out), str(log)]) == 0
        )
        state = json.loads(out.read_text())
        state["top"].pop("entries")  # the same entries, perhaps in another order
        reports.append(state)
    assert reports[0] == reports[1]


@pytest.mark.usefixtures("small_blocks")
def test_several_inputs_side_by_side_as_one_after_another(tmp_path):
    """Compressed inputs a thread each, a plain one over all threads; failures in order."""
    import bz2
    import gzip

    from tallyloom.logs import Options
    from tallyloom.logs.sources import read_sources

    text = mixed_log(60, lines=2000)
    lines = text.splitlines(keepends=True)
    (tmp_path / "a.log.gz").write_bytes(gzip.compress(b"".join(lines[0::4])))
    (tmp_path / "b.log.bz2").write_bytes(bz2.compress(b"".join(lines[1::4])))
    (tmp_path / "c.log").write_bytes(b"".join(lines[2::4]))
    (tmp_path / "d.log.gz").write_bytes(gzip.compress(b"".join(lines[3::4]))[:-300])
    inputs = [str(tmp_path / name) for name in ("a.log.gz", "missing.log", "b.log.bz2")]
    inputs += [str(tmp_path / "c.log"), str(tmp_path / "d.log.gz")]
    readings = []
    for threads in (1, 2):
        failed = []
        summary = read_sources(
            inputs, Options(), threads=threads, on_failure=lambda *f: failed.append(f)
        ).summary
        readings.append((comparable(summary), summary.counts, summary.failures, failed))
    for one, several in zip(*readings):
        assert one == several
    data, counts, failures, failed = readings[0]
    assert data["input"]["sources"] == inputs
    assert [name for name, _ in failures] == [inputs[1], inputs[4]] == [n for n, _ in failed]
    assert 0 < counts.read < len(lines)


@pytest.mark.usefixtures("small_blocks")
def test_file_shrinking_under_threads_keeps_what_was_read(tmp_path, monkeypatch):
    from tallyloom._native import MappedWindow
    from tallyloom.logs import InputError, LogSummary, Options, threads

    log = tmp_path / "access.log"
    log.write_bytes(mixed_log(40))

    def shrinking(descriptor, offset, length):
        window = MappedWindow(descriptor, offset, length)
        if offset > 8 * BLOCK:  # a later part loses its end, as a rotation would cut it
            os.truncate(log, offset + 100)
        return window

    monkeypatch.setattr(threads, "MappedWindow", shrinking)
    summary = LogSummary(Options())
    size = log.stat().st_size
    with pytest.raises(InputError, match=r"access\.log: the file shrank while it was read"):
        threads.read_in_threads(summary, str(log), size, 2, threads.Progress())
    assert 0 < summary.counts.parsed < 3000
