"""Blocks of parsed lines fed to the sketches leave them as one add per line would.

The ranking aside, which takes each key of a block once with its count.
"""

import random
from collections import Counter

import pytest

from _tallyloom_cpp import DDSketch, StreamLog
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
def test_blocks_feed_the_sketches_as_lines_and_the_ranking_as_keys_with_counts(
    paths, capacity, block
):
    data = access_log(paths, 6000, paths)
    clients = iter(line.split(b" ", 1)[0] for line in data.splitlines())
    parser = LogParser("combined")
    log, top, timeline = StreamLog(0.01, 12), TopK(capacity), Timeline(60.0, 1440, 0.01)
    one_log, one_top, one_timeline = StreamLog(0.01, 12), TopK(capacity), Timeline(60.0, 1440, 0.01)
    endpoints = {}
    one_endpoints = {}
    for at in range(0, len(data), block):
        batch = parser.feed(data[at : at + block])
        rows = batch.columns()
        monitored = {key for key, _, _ in top.top()}
        fed = batch.feed(log, top, timeline, endpoints, lambda: DDSketch(0.01))
        assert fed == len(set(rows["key"]) - monitored)
        block_latencies = {}
        one_top.add_batch(*zip(*Counter(rows["key"]).items()))
        for key, latency, time, status in zip(
            rows["key"], rows["latency"], rows["timestamp"], rows["status"]
        ):
            one_log.add_latency(latency)
            one_log.add_unique(next(clients))
            one_timeline.add(time, latency, 500 <= status <= 599)
            block_latencies.setdefault(key, []).append(latency)
        # Every key monitored after the block has a sketch holding its latencies of the block;
        # the others have none (the summary drops theirs).
        monitored = {key for key, _, _ in one_top.top()}
        for key, latencies in block_latencies.items():
            if key in monitored and any(latency == latency for latency in latencies):
                sketch = one_endpoints.setdefault(key, DDSketch(0.01))
                for latency in latencies:
                    sketch.add(latency)
        for key in set(one_endpoints) - monitored:
            del one_endpoints[key]
        for key in set(endpoints) - monitored:
            del endpoints[key]
    assert top.to_dict() == one_top.to_dict()
    assert timeline.to_dict() == one_timeline.to_dict()
    assert log.to_dict() == one_log.to_dict()
    assert {k: s.to_dict() for k, s in endpoints.items()} == {
        k: s.to_dict() for k, s in one_endpoints.items()
    }
    assert endpoints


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
        return summary.to_dict(), len(rankings)

    blocks = 2 * len(data) // 4096
    remembered, rankings = summarize(True)
    assert remembered == summarize(False)[0]
    if paths < capacity:
        assert rankings < blocks / 2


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
