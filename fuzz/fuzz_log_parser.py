"""Fuzzes the access-log parser of every format, and a log summary fed by it.

An input is a format byte, cut points and the log bytes. The bytes are parsed whole and again in
pieces cut at those points (with a small line limit, so overlong lines are met): both readings
must give the same lines, columns and key texts, whatever the cuts. Each batch must keep its
counts (every line ended is parsed, bad or skipped; one row per parsed line; no role seen on
more lines than were parsed) and its values in range, each key text must hash to its key, and
the batches must go into a StreamLog, a TopK and a Timeline without any error.

The parser has no Python twin and runs uninstrumented: a crash is caught, but coverage does not
steer toward it; the seeds are lines of every format, the nasty ones included.
"""

import math
from collections import Counter

from common import main

from _tallyloom_cpp import DDSketch, StreamLog
from tallyloom._native import LogParser, Timeline, TopK, detect_log_format
from tallyloom._python.hash import fnv1a64

FORMATS = ("combined", "json", "csv", "alb", "traefik")
MAX_LINE_BYTES = 256
KEY_TEXT_BYTES = 512
BAD_LINES_KEPT = 5  # by each batch
# Keys of the seed lines whose latencies the batches also gather per key.


def split(data):
    """(format, cut points, log bytes) from an input."""
    if len(data) < 2:
        return None
    format_name = FORMATS[data[0] % len(FORMATS)]
    count = data[1] % 8
    cuts = sorted({byte * 3 for byte in data[2 : 2 + count]})
    return format_name, cuts, data[2 + count :]


def read(format_name, pieces):
    """Every batch of one parser fed `pieces`, its finish() last, and the key texts."""
    parser = LogParser(format_name, max_line_bytes=MAX_LINE_BYTES, key_texts=64)
    batches = [parser.feed(piece) for piece in pieces]
    batches.append(parser.finish())
    texts = {}
    for batch in batches:
        for key in batch.columns()["key"]:
            texts[key] = parser.key_text(key)
    return parser, batches, texts


def summary(batches):
    """The rows but their timestamps, counts and first bad lines of all batches, in order.

    Timestamps are judged far off within their block, so where the input is cut changes which
    are set apart (made NaN): they are left out here, and with them the time count, which is
    given with the requests set apart added back.
    """
    rows = {name: [] for name in ("latency", "key", "client", "status")}
    counts = [0] * 9
    bad_lines = []
    for batch in batches:
        for name, values in batch.columns().items():
            if name in rows:
                rows[name] += [repr(value) for value in values]  # NaN compares equal as text
        seen = batch.fields_seen
        seen["time"] += batch.out_of_range
        lines = (batch.lines, batch.parsed, batch.bad, batch.skipped, *seen.values())
        for i, count in enumerate(lines):
            counts[i] += count
        bad_lines += batch.bad_lines
    # Each batch keeps its own first few bad lines; the first few of all are the same however
    # the input was cut.
    return rows, counts, bad_lines[:BAD_LINES_KEPT]


def check_timestamps_alike(whole, cut):
    """The timestamps read whole and cut agree but where one side set them apart."""
    times = [
        [time for batch in batches for time in batch.columns()["timestamp"]]
        for batches in (whole, cut)
    ]
    differ = sum(repr(a) != repr(b) and (math.isnan(a) or math.isnan(b)) for a, b in zip(*times))
    set_apart = sum(batch.out_of_range for batch in whole + cut)
    if any(repr(a) != repr(b) and not (math.isnan(a) or math.isnan(b)) for a, b in zip(*times)):
        raise AssertionError("cutting the input changed a timestamp")
    if differ > set_apart:
        raise AssertionError(f"{differ} timestamps differ, {set_apart} set apart")


def check_batch(batch, key_text):
    if batch.parsed + batch.bad + batch.skipped != batch.lines:
        raise AssertionError(f"lines {batch.lines} != parsed + bad + skipped")
    columns = batch.columns()
    if any(len(values) != batch.parsed for values in columns.values()):
        raise AssertionError("a column's length is not the parsed count")
    if sum(batch.status_classes) != batch.parsed:
        raise AssertionError("status classes do not add up to the parsed count")
    if any(count > batch.parsed for count in batch.fields_seen.values()):
        raise AssertionError(f"fields seen {batch.fields_seen} past the parsed count")
    for latency, timestamp, status in zip(
        columns["latency"], columns["timestamp"], columns["status"]
    ):
        if not (math.isnan(latency) or 0.0 <= latency < math.inf):
            raise AssertionError(f"latency {latency!r}")
        if not (math.isnan(timestamp) or 0.0 <= timestamp < 7258118400.0):
            raise AssertionError(f"timestamp {timestamp!r}")
        if not 0 <= status <= 999_999_999:
            raise AssertionError(f"status {status!r}")
    times = [time for time in columns["timestamp"] if not math.isnan(time)]
    if batch.time_range() != ((min(times), max(times)) if times else None):
        raise AssertionError(f"time range {batch.time_range()!r}")
    for key in columns["key"]:
        text = key_text(key)
        if text is not None and len(text) < KEY_TEXT_BYTES and fnv1a64(text) != key:
            raise AssertionError(f"key text {text!r} does not hash to its key")


def test_one_input(data):
    parts = split(data)
    if parts is None:
        return
    format_name, cuts, log = parts
    detect_log_format(log)
    pieces = [log[a:b] for a, b in zip([0, *cuts], [*cuts, len(log)])]
    whole_parser, whole, whole_texts = read(format_name, [log])
    cut_parser, cut, cut_texts = read(format_name, pieces)
    for batch in whole + cut:
        check_batch(batch, whole_texts.get)
    if summary(whole) != summary(cut) or whole_texts != cut_texts:
        raise AssertionError(f"{format_name}: cutting the input at {cuts} changed what was read")
    check_timestamps_alike(whole, cut)
    if whole_parser.lines() != cut_parser.lines() or whole_parser.lines() != summary(whole)[1][0]:
        raise AssertionError("the parser's line count disagrees with its batches'")
    check_sketches(whole)


def check_sketches(batches):
    """The batches go into the sketches without an error, and every value where it belongs."""
    log, top, timeline = StreamLog(0.01, 10), TopK(16), Timeline(1.0, 64)
    endpoints = {}
    for batch in batches:
        batch.feed(log, top, timeline, endpoints, lambda: DDSketch(0.01))
    rows = [
        row
        for batch in batches
        for row in zip(*(batch.columns()[name] for name in ("timestamp", "latency", "key")))
    ]
    per_key = Counter(key for _, v, key in rows if not math.isnan(v))
    # A key's sketch holds its latencies since it last entered the ranking: all of them while
    # nothing was evicted.
    evicted = top.size() == top.capacity()
    expected = (
        (timeline.count(), sum(not math.isnan(t) for t, _, _ in rows)),
        (log.latency_count(), sum(not math.isnan(v) for _, v, _ in rows)),
        (top.total(), len(rows)),
        *(
            (sketch.count(), per_key[key])
            for key, sketch in endpoints.items()
            if not evicted or sketch.count() > per_key[key]
        ),
    )
    if any(found != wanted for found, wanted in expected):
        raise AssertionError(f"(count in the sketch, rows for it): {expected}")


SEED_LINES = {
    "combined": [
        (
            b'1.2.3.4 - - [10/Oct/2000:13:55:36 -0700] "GET /a?b=1 HTTP/1.1" 200 2326 "-" '
            b'"Mozilla/5.0 \\"quoted\\" agent" 0.012'
        ),
        b'2001:db8::1 - bob [10/Oct/2000:13:55:36 +0000] "POST /b HTTP/2.0" 503 - "r" "a" -',
        b'9.9.9.9 - - [10/Oct/2000:13:55:36 +0000] "GET /c HTTP/1.1" 404 0 "-" "bad " agent" 1.5\r',
        b'9.9.9.9 - - [10/Oct/2000:13:55:36 +0000] "GET http://h:80/d?x HTTP/1.0" 301 12',
        b'9.9.9.9 - - [10/Oct/2000:13:55:36 +0000] "GET /\xff\xfe HTTP/1.1" 200 1 "-" "-" rt=0.5',
    ],
    "json": [
        (
            b'{"time_iso8601":"2024-05-01T12:00:00+00:00","remote_addr":"1.1.1.1",'
            b'"request":"GET /x?y HTTP/2","status":"404","request_time":"0.5","ua":"a\\"b\\u00e9"}'
        ),
        (
            b'{"level":"info","ts":1646861401.52,"request":{"remote_ip":"::1","method":"GET",'
            b'"uri":"/caddy?q","headers":{"A":["x"]}},"duration":0.25,"status":200}'
        ),
        (
            b'{"ClientHost":"9.9.9.9","Duration":1500000,"RequestMethod":"PUT","RequestPath":"/t",'
            b'"DownstreamStatus":201,"StartUTC":"2024-05-01T12:00:00.5Z"}'
        ),
        b'{"ts":1646861401.52,"remote_addr":"1.1.1.1","msg":"no request here"}',
    ],
    "csv": [
        b"Timestamp,client_ip,method,path,status,latency",
        b'2024-05-01 12:00:00,1.1.1.1,GET,"/a,b?x",200,0.1',
        b'2024-05-01 12:00:01,1.1.1.1,GET,"/say ""hi""",500,0.2',
    ],
    "alb": [
        (
            b"https 2024-05-01T12:00:00.123456Z app/lb/1 1.2.3.4:5555 10.0.0.1:80 0.001 0.200 "
            b'0.002 200 200 10 20 "GET https://h.example:443/api/x?y=1 HTTP/1.1" "agent" - -'
        ),
        (
            b"http 2024-05-01T12:00:01Z app/lb/1 [2001:db8::1]:5555 - -1 -1 -1 "
            b'502 - 0 0 "GET http://h:80/down HTTP/1.1" "agent"'
        ),
    ],
    "traefik": [
        (
            b'10.0.0.9 - alice [10/Oct/2000:13:55:36 +0000] "GET /x?y=1 HTTP/1.1" 200 512 "-" '
            b'"curl/8.0" 42 "api@docker" "http://172.17.0.3:80" 12ms'
        ),
        b'10.0.0.9 - - [10/Oct/2000:13:55:36 +0000] "GET /n HTTP/1.1" 404 19 "-" "-" 7 "-" "-" 0ms',
        b'10.0.0.9 - - [10/Oct/2000:13:55:36 +0000] "GET /x HTTP/1.1" 200 5 "-" "-" 1.5',
    ],
}


def seeds():
    inputs = []
    for index, lines in enumerate(SEED_LINES.values()):
        log = b"\n".join(lines * 2) + b"\n\n" + lines[0][:40]
        inputs.append(bytes([index, 3, 5, 40, 41]) + log)
    return inputs


if __name__ == "__main__":
    main(test_one_input, seeds)
