"""Each log format against hand-written lines, the nasty ones included."""

import math

import pytest

from tallyloom._native import LogParser, detect_log_format

pytestmark = pytest.mark.native_only

AGENT = '"Mozilla/5.0 (X11) \\"quoted\\" agent"'


def parse(format_name, text, **options):
    parser = LogParser(format_name, **options)
    batch = parser.feed(text)
    tail = parser.finish()
    rows = batch.columns()
    keys = [parser.key_text(key).decode("utf-8", "replace") for key in rows["key"]]
    return batch, tail, rows, keys


@pytest.mark.parametrize(
    "line, key, status, latency, client",
    [
        (
            (
                '1.2.3.4 - - [10/Oct/2000:13:55:36 -0700] "GET /a?b=1 HTTP/1.1" 200 2326 '
                f'"-" {AGENT} 0.012'
            ),
            "GET /a",
            200,
            0.012,
            "1.2.3.4",
        ),
        (  # IPv6, a user, no size, no request time
            '2001:db8::1 - bob [10/Oct/2000:13:55:36 +0000] "POST /b HTTP/2.0" 503 - "r" "a" -',
            "POST /b",
            503,
            math.nan,
            "2001:db8::1",
        ),
        (  # an unescaped quote inside the agent, CRLF
            (
                '9.9.9.9 - - [10/Oct/2000:13:55:36 +0000] "GET /c HTTP/1.1" 404 0 '
                '"-" "bad " agent" 1.5\r'
            ),
            "GET /c",
            404,
            1.5,
            "9.9.9.9",
        ),
        (  # common format: nothing after the size
            '9.9.9.9 - - [10/Oct/2000:13:55:36 +0000] "GET http://h:80/d?x HTTP/1.0" 301 12',
            "GET /d",
            301,
            math.nan,
            "9.9.9.9",
        ),
        (  # invalid UTF-8 in the path
            '9.9.9.9 - - [10/Oct/2000:13:55:36 +0000] "GET /\xff\xfe HTTP/1.1" 200 1 "-" "-" 0.5',
            "GET /\ufffd\ufffd",
            200,
            0.5,
            "9.9.9.9",
        ),
    ],
)
def test_combined_lines(line, key, status, latency, client):
    text = (line + "\n").encode("latin-1")
    batch, _, rows, keys = parse("combined", text)
    assert (batch.lines, batch.parsed, batch.bad) == (1, 1, 0)
    assert keys == [key]
    assert rows["status"] == [status]
    assert rows["latency"][0] == pytest.approx(latency, nan_ok=True)
    # 2000-10-10 is day 971136000 s; 13:55:36 -0700 is 20:55:36 UTC
    assert rows["timestamp"][0] in (971136000.0 + 75336, 971136000.0 + 50136)
    other = parse(
        "combined", f'{client} - - [10/Oct/2000:13:55:36 +0000] "GET / HTTP/1.1" 200 1\n'.encode()
    )
    assert other[2]["client"] == rows["client"]


def test_combined_units_queries_and_bad_lines():
    lines = (
        b'1.1.1.1 - - [10/Oct/2000:13:55:36 +0000] "GET /q?x=1 HTTP/1.1" 200 1 "-" "-" 1500\n'
        b"not a log line\n"
        b'1.1.1.1 - - [10/Oct/2000:13:55:36 +0000] "GET /q HTTP/1.1" abc 1 "-" "-" 1\n'
        b'1.1.1.1 - - [99/Oct/2000:13:55:36 +0000] "GET /q HTTP/1.1" 200 1 "-" "-" 1\n'
        b"\n"
    )
    batch, _, rows, keys = parse("combined", lines, unit=1e-6, keep_query=True)
    assert keys == ["GET /q?x=1"]
    assert rows["latency"] == [pytest.approx(0.0015)]
    assert (batch.lines, batch.parsed, batch.bad, batch.skipped) == (5, 1, 3, 1)
    assert [number for number, _ in batch.bad_lines] == [2, 3, 4]
    assert batch.bad_lines[0][1] == b"not a log line"


def test_lines_cut_across_blocks_and_overlong_lines():
    line = b'1.1.1.1 - - [10/Oct/2000:13:55:36 +0000] "GET /x HTTP/1.1" 200 1 "-" "-" 0.25\n'
    parser = LogParser("combined", max_line_bytes=300)
    total = 0
    data = line * 3 + b"x" * 1000 + b"\n" + line[:-1]
    for i in range(0, len(data), 7):
        total += parser.feed(data[i : i + 7]).parsed
    tail = parser.finish()
    assert total + tail.parsed == 4
    assert parser.lines() == 5


JSON_LINES = [
    pytest.param(
        (
            '{"time_iso8601":"2024-05-01T12:00:00+00:00","remote_addr":"1.1.1.1",'
            '"request":"GET /x?y HTTP/2","status":"404","request_time":"0.5","ua":"a\\"b\\u00e9"}'
        ),
        "GET /x",
        404,
        0.5,
        1714564800.0,
        id="nginx, request_time as a string, an escaped quote, a unicode escape",
    ),
    pytest.param(
        (
            '{"level":"info","ts":1646861401.52,"request":{"remote_ip":"::1","method":"GET",'
            '"uri":"/caddy?q","headers":{"A":["x"]}},"duration":0.25,"status":200}'
        ),
        "GET /caddy",
        200,
        0.25,
        1646861401.52,
        id="caddy, nested request object, duration in seconds, headers skipped",
    ),
    pytest.param(
        (
            '{"ClientHost":"9.9.9.9","Duration":1500000,"RequestMethod":"PUT","RequestPath":"/t",'
            '"DownstreamStatus":201,"StartUTC":"2024-05-01T12:00:00.5Z"}'
        ),
        "PUT /t",
        201,
        0.0015,
        1714564800.5,
        id="traefik, Duration in nanoseconds",
    ),
]


@pytest.mark.parametrize("line, key, status, latency, timestamp", JSON_LINES)
def test_json_lines(line, key, status, latency, timestamp):
    batch, _, rows, keys = parse("json", (line + "\r\n").encode())
    assert batch.parsed == 1, batch.bad_lines
    assert keys == [key]
    assert rows["status"] == [status]
    assert rows["latency"] == [pytest.approx(latency)]
    assert rows["timestamp"] == [pytest.approx(timestamp)]


@pytest.mark.parametrize(
    "line", ['{"status":200', '{"status":"a\\q"}', "[1,2]", '{"request_time":"fast"}', "{} x"]
)
def test_json_bad_lines(line):
    batch, _, _, _ = parse("json", (line + "\n").encode())
    assert (batch.parsed, batch.bad) == (0, 1)


def test_json_fields_named_by_the_user():
    line = b'{"t":{"ms":250},"who":"u1","ep":"checkout","status":200}\n'
    _, _, rows, keys = parse(
        "json", line, latency_field="t.ms", key_field="ep", id_field="who", unit=1e-3
    )
    assert keys == ["checkout"]
    assert rows["latency"] == [pytest.approx(0.25)]


def test_csv_with_a_header():
    text = (
        b"Timestamp,client_ip,method,path,status,latency\n"
        b'2024-05-01 12:00:00,1.1.1.1,GET,"/a,b?x",200,0.1\n'
        b'2024-05-01 12:00:01,1.1.1.1,GET,"/say ""hi""",500,0.2\n'
        b"2024-05-01 12:00:02,1.1.1.1,GET,/short\n"
    )
    batch, _, rows, keys = parse("csv", text)
    assert keys == ["GET /a,b", 'GET /say "hi"']
    assert rows["status"] == [200, 500]
    assert (batch.parsed, batch.bad, batch.skipped) == (2, 1, 1)


def test_load_balancer_lines():
    text = (
        b"https 2024-05-01T12:00:00.123456Z app/lb/1 1.2.3.4:5555 10.0.0.1:80 0.001 0.200 0.002 "
        b'200 200 10 20 "GET https://h.example:443/api/x?y=1 HTTP/1.1" "agent" - -\n'
        b"http 2024-05-01T12:00:01Z app/lb/1 [2001:db8::1]:5555 - -1 -1 -1 "
        b'502 - 0 0 "GET http://h:80/down HTTP/1.1" "agent"\n'
    )
    batch, _, rows, keys = parse("alb", text)
    assert keys == ["GET /api/x"]
    assert rows["latency"] == [pytest.approx(0.203)]
    assert (batch.parsed, batch.skipped, batch.bad) == (1, 1, 0)


@pytest.mark.parametrize(
    "sample, expected",
    [
        (
            b'1.1.1.1 - - [10/Oct/2000:13:55:36 +0000] "GET / HTTP/1.1" 200 1 "-" "-" 0.1\n',
            "combined",
        ),
        ((JSON_LINES[1].values[0] + "\n").encode(), "json"),
        (b"status,latency,path\n200,0.1,/a\n", "csv"),
        (b"\x00\x01 nothing\n", None),
    ],
)
def test_format_detection(sample, expected):
    assert detect_log_format(sample) == expected
