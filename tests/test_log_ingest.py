"""Blocks of parsed lines fed to the sketches leave them as one add per line would."""

import random

import pytest

from _tallyloom_cpp import StreamLog
from tallyloom._native import LogParser, Timeline, TopK
from tallyloom.logs import LogSummary, Options

pytestmark = pytest.mark.native_only

START = 1_717_200_000


def access_log(seed, lines, paths, folder="p"):
    """Lines over Zipf-like paths, with a query now and then, a few 5xx and missing latencies."""
    rng = random.Random(seed)
    weights = [1 / (rank + 1) for rank in range(paths)]
    chosen = rng.choices(range(paths), weights, k=lines)
    out = []
    for i, path in enumerate(chosen):
        query = f"?q={rng.randrange(3)}" if rng.random() < 0.2 else ""
        status = rng.choice((200, 200, 200, 304, 404, 500, 503))
        latency = "-" if rng.random() < 0.02 else f"{rng.expovariate(20):.3f}"
        second = START + i // 40
        stamp = f"{second % 60:02d}"
        minute = f"{second // 60 % 60:02d}"
        hour = f"{second // 3600 % 24:02d}"
        out.append(
            f"10.0.{rng.randrange(4)}.{rng.randrange(256)} - - "
            f'[01/Jun/2024:{hour}:{minute}:{stamp} +0000] "GET /{folder}/{path}{query} HTTP/1.1" '
            f'{status} 12 "-" "agent" {latency}\n'
        )
    return "".join(out).encode()


@pytest.mark.parametrize(
    "paths, capacity",
    [
        (40, 64),  # every key finds a counter
        (300, 200),  # the counters run out part-way through a block
        (2000, 16),  # evictions in every block
    ],
)
@pytest.mark.parametrize("block", [4096, 1 << 16])
def test_blocks_feed_the_sketches_as_lines_one_at_a_time(paths, capacity, block):
    data = access_log(paths, 6000, paths)
    clients = iter(line.split(b" ", 1)[0] for line in data.splitlines())
    parser = LogParser("combined")
    log, top, timeline = StreamLog(0.01, 12), TopK(capacity), Timeline(60.0, 1440, 0.01)
    one_log, one_top, one_timeline = StreamLog(0.01, 12), TopK(capacity), Timeline(60.0, 1440, 0.01)
    tracked = {}
    one_tracked = {}
    for at in range(0, len(data), block):
        batch = parser.feed(data[at : at + block])
        rows = batch.columns()
        monitored = {key for key, _, _ in top.top()}
        assert batch.feed(log, top, timeline, tracked) == len(set(rows["key"]) - monitored)
        for key, latency, time, status in zip(
            rows["key"], rows["latency"], rows["timestamp"], rows["status"]
        ):
            one_log.add_latency(latency)
            one_log.add_unique(next(clients))
            one_top.add(key)
            one_timeline.add(time, latency, 500 <= status <= 599)
            if key in one_tracked:
                one_tracked[key].add_latency(latency)
        # Each block tracks the heaviest keys so far, new sketches for keys that just rose.
        heaviest = [key for key, _, _ in top.top(8)]
        for key in heaviest:
            tracked.setdefault(key, StreamLog(0.01, 4, 1, 1))
            one_tracked.setdefault(key, StreamLog(0.01, 4, 1, 1))
        parser.track(tracked)
    assert top.to_dict() == one_top.to_dict()
    assert timeline.to_dict() == one_timeline.to_dict()
    assert log.to_dict() == one_log.to_dict()
    assert tracked.keys() == one_tracked.keys()
    assert {k: s.to_dict() for k, s in tracked.items()} == {
        k: s.to_dict() for k, s in one_tracked.items()
    }
    assert any(s.latency_count() > 0 for s in tracked.values())


def read_in_blocks(summary, data, block):
    parser = summary.options.parser("combined")
    for at in range(0, len(data), block):
        summary._take(parser.feed(data[at : at + block]), parser, "log")
    summary._take(parser.finish(), parser, "log")


@pytest.mark.parametrize("paths, capacity", [(40, 64), (300, 200), (2000, 16)])
def test_summary_skips_ranking_all_keys_only_when_they_are_unchanged(paths, capacity):
    data = access_log(paths + 1, 6000, paths)
    half = data.rindex(b"\n", 0, len(data) // 2) + 1
    options = Options(top=3, top_capacity=capacity)
    other = LogSummary(options)
    read_in_blocks(other, access_log(7, 500, 5, folder="q"), 2048)

    def summarize(remember):
        summary = LogSummary(options)
        if not remember:
            summary._monitored_since = lambda _total: False
        heaviest = summary.heaviest
        rankings = []
        summary.heaviest = lambda n=None: rankings.append(n) or heaviest(n)
        read_in_blocks(summary, data[:half], 4096)
        summary.merge(other)  # the TopK changes between blocks
        read_in_blocks(summary, data[half:], 4096)
        return summary.to_dict(), rankings.count(None) / len(rankings)

    remembered, full_share = summarize(True)
    assert (remembered, 1.0) == summarize(False)
    if paths < capacity:
        assert full_share < 0.5


def test_time_range_skips_missing_times():
    def lines(*times):
        return "".join(
            '{"request":"GET / HTTP/1.1","status":200'
            + (f',"time_iso8601":"{t}"' if t else "")
            + "}\n"
            for t in times
        ).encode()

    batch = LogParser("json").feed(lines("2024-06-01T00:00:05Z", None, "2024-06-01T00:00:01Z"))
    assert (batch.parsed, batch.time_range()) == (3, (START + 1, START + 5))
    assert LogParser("json").feed(lines(None, None)).time_range() is None
