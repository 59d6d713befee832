"""The native log classes shared by threads, and batches refused whole: never a memory error.

The sanitizer run (scripts/run-sanitized-tests.sh) runs these too, where a race or a dangling
pointer is a report rather than a chance crash.
"""

import threading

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
