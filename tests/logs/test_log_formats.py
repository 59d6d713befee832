"""Each log format against hand-written lines, the nasty ones included."""

import math
import random

import pytest

from _tallyloom_cpp import DDSketch, StreamLog
from support import exactly
from tallyloom._core_constants import FORMAT_NAMES
from tallyloom._native import LogParser, Timeline, TopK, detect_log_format
from tallyloom._python.hash import fnv1a64, item_hash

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


@pytest.mark.parametrize(
    "text", ["0.012", "7", "00.5", "123456789.012345", "1234567890.1234567", "5.", ".5", "1e-3"]
)
def test_request_times_read_as_exactly_as_float(text):
    line = f'1.1.1.1 - - [10/Oct/2000:13:55:36 +0000] "GET / HTTP/1.1" 200 1 "-" "-" {text}\n'
    assert parse("combined", line.encode())[2]["latency"] == [float(text)]


@pytest.mark.parametrize(
    "time, rest, status, latency",
    [
        ("10/Oct/2000:13:55:36 +0000", "0200 1 0.5", 200, 0.5),  # leading zero: still 200
        ("10/Oct/2000:13:55:36 +0000", "200   1.5   rt=0.25 extra", 200, 0.25),
        ("10/Oct/2000:13:55:36 +0000", "204 - 12345678901234567", 204, 12345678901234567.0),
        ("10/Oct/2000:13:55:36 +0000", "204 1e3 5.", 204, 5.0),
        ("10/Oct/2000:13:55:36 +0000", "204 -5", 204, math.nan),  # any decimal as the size
        ("10/Oct/2000:13:55:36 +0000", "204 12345678901234567890", 204, math.nan),
        ("10/Oct/2000:13:55:36 +0000", "20 1 0.5", None, None),
        ("10/Oct/2000:13:55:36 +0000", "1000 1 0.5", None, None),
        ("10/Oct/2000:13:55:36 +0000", "200x 1 0.5", None, None),
        ("10/Oct/2000:13:55:36 +0000", "200 +5 0.5", None, None),
        ("10/Oct/2000:13:55:36 +0000", "200 1.2.3 0.5", None, None),
        ("10/Oct/2000:13:55:36 +0000", "200 1 0.5.1", None, None),
        ("10/Oct/2000:13:55:36 +0000", "200 1 -0.5", None, None),
        ("10/Oct/2000:13:55:36 +0000", "200", None, None),
        ("10/Oct/2000:13:55:36 +00]0", "200 1 0.5", None, None),  # a ']' inside the time
        ("10/Oct/2000:13:55:36 +0000 ", "200 1 0.5", None, None),
    ],
)
def test_combined_status_size_and_request_time_tokens(time, rest, status, latency):
    line = f'1.1.1.1 - - [{time}] "GET / HTTP/1.1" {rest}\n'
    batch, _, rows, _ = parse("combined", line.encode())
    if status is None:
        assert (batch.parsed, batch.bad) == (0, 1)
        return
    assert rows["status"] == [status]
    assert rows["latency"] == [pytest.approx(latency, nan_ok=True)]


def test_backslashes_before_a_quote():
    # An even run of backslashes is escaped backslashes, so the quote after it ends the request.
    line = (
        rb'1.1.1.1 - - [10/Oct/2000:13:55:36 +0000] "GET /a\\" 200 1 "-" "-" 0.5' + b"\n"
        rb'1.1.1.1 - - [10/Oct/2000:13:55:36 +0000] "GET /b\" x" 200 1 "-" "-" 0.5' + b"\n"
    )
    batch, _, _, keys = parse("combined", line)
    assert batch.parsed == 2
    assert keys == ["GET /a\\\\", 'GET /b\\"']


@pytest.mark.parametrize("format_name", ["combined", "json"])
def test_keys_and_clients_hash_as_the_sketches_hash_them(format_name):
    # Keys as StreamLog hashes event names; clients as HyperLogLog hashes strings, so that a
    # summary's distinct count is the one add_unique over the client texts gives.
    rng = random.Random(4)
    clients = [f"10.{rng.randrange(256)}.{rng.randrange(256)}.{i % 250}" for i in range(3000)]
    clients += [f"2001:db8::{i:x}" for i in range(200)]
    paths = [f"/{'p' * rng.randrange(1, 40)}/{i}" for i in range(len(clients))]
    if format_name == "combined":
        lines = [
            f'{c} - - [10/Oct/2000:13:55:36 +0000] "GET {p} HTTP/1.1" 200 1 "-" "-" 0.5\n'
            for c, p in zip(clients, paths)
        ]
    else:
        lines = [
            f'{{"remote_addr":"{c}","request":"GET {p} HTTP/1.1","status":200}}\n'
            for c, p in zip(clients, paths)
        ]
    parser = LogParser(format_name)
    batch = parser.feed("".join(lines).encode())
    rows = batch.columns()
    assert rows["key"] == [fnv1a64(f"GET {p}".encode()) for p in paths]
    assert rows["client"] == [item_hash(c.encode()) for c in clients]
    summary, direct = StreamLog(0.01, 14), StreamLog(0.01, 14)
    batch.feed(summary, TopK(64), Timeline(), {}, lambda: DDSketch(0.01))
    for client in clients:
        direct.add_unique(client)
    assert summary.unique_count() == direct.unique_count()


def test_an_unknown_format_is_refused_naming_every_known_one():
    listed = ", ".join(FORMAT_NAMES[:-1]) + f" or {FORMAT_NAMES[-1]}"
    with pytest.raises(ValueError, match=exactly(f"LogParser: format must be {listed}, not nginx")):
        LogParser("nginx")


@pytest.mark.parametrize("block", [7, 1 << 20])
def test_lines_cut_across_blocks_and_overlong_lines(block):
    line = b'1.1.1.1 - - [10/Oct/2000:13:55:36 +0000] "GET /x HTTP/1.1" 200 1 "-" "-" 0.25\n'
    overlong = line.replace(b"/x", b"/" + b"x" * 1000)
    parser = LogParser("combined", max_line_bytes=300)
    data = line * 3 + overlong + line[:-1]
    batches = [parser.feed(data[i : i + block]) for i in range(0, len(data), block)]
    batches.append(parser.finish())
    assert sum(batch.parsed for batch in batches) == 4
    assert [number for batch in batches for number, _ in batch.bad_lines] == [4]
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
    "line",
    [
        '{"status":200',
        '{"status":"a\\q"}',
        "[1,2]",
        '{"request_time":"fast"}',
        "{} x",
        # Times no request was made at: misread fields, which would stretch the timeline.
        '{"status":200,"ts":1e300}',
        '{"status":200,"ts":-5}',
        '{"status":200,"ts":1e10}',
        '{"status":200,"time_iso8601":"2300-01-01T00:00:00Z"}',
        # No field of a request: unknown names, or a time and a client alone (another event).
        '{"code":200,"verb":"GET","route":"/","elapsed":0.1}',
        '{"ts":1714564800,"remote_addr":"1.1.1.1","msg":"config reloaded"}',
        '{"status":null,"request":"","request_time":null}',
        "{}",
    ],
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


@pytest.mark.parametrize(
    "format_name, text, options, key, status, timestamp",
    [
        (
            "json",
            (
                '{"code":201,"when":"2024-05-01T12:00:00Z","verb":"PUT","route":"/r?q",'
                '"status":500,"ts":1,"request":"GET /no HTTP/1.1"}'
            ),
            {
                "status_field": "code",
                "time_field": "when",
                "method_field": "verb",
                "path_field": "route",
            },
            "PUT /r",
            201,
            1714564800.0,
        ),
        (  # a named method takes the default path, and request lines are no longer read
            "json",
            '{"verb":"PUT","uri":"/u","request":"GET /no HTTP/1.1","status":200}',
            {"method_field": "verb"},
            "PUT /u",
            200,
            math.nan,
        ),
        (
            "json",
            '{"method":"DELETE","route":"/p","request":"GET /no HTTP/1.1","status":200}',
            {"path_field": "route"},
            "DELETE /p",
            200,
            math.nan,
        ),
        (
            "csv",
            "Code,When,Verb,Route,status\n404,2024-05-01 12:00:00,GET,/c?x,500",
            {
                "status_field": "code",
                "time_field": "when",
                "method_field": "verb",
                "path_field": "route",
            },
            "GET /c",
            404,
            1714564800.0,
        ),
    ],
)
def test_status_time_method_and_path_fields_named_by_the_user(
    format_name, text, options, key, status, timestamp
):
    batch, _, rows, keys = parse(format_name, (text + "\n").encode(), **options)
    assert batch.parsed == 1, batch.bad_lines
    assert keys == [key]
    assert rows["status"] == [status]
    assert rows["timestamp"] == [pytest.approx(timestamp, nan_ok=True)]


@pytest.mark.parametrize("other", [{"method_field": "verb"}, {"path_field": "route"}])
def test_a_key_field_goes_with_no_method_or_path_field(other):
    with pytest.raises(ValueError, match="key_field"):
        LogParser("json", key_field="endpoint", **other)
    with pytest.raises(ValueError, match="key_field"):
        detect_log_format(b"", key_field="endpoint", **other)


def test_field_names_per_role():
    assert LogParser("combined").field_names == {}
    assert LogParser("alb").field_names == {}
    named = LogParser(
        "csv",
        latency_field="took",
        status_field="code",
        time_field="at",
        id_field="who",
        method_field="verb",
    ).field_names
    assert named == {
        "latency": ["took"],
        "time": ["at"],
        "client": ["who"],
        "status": ["code"],
        "key": [
            "verb",
            "request_uri",
            "uri",
            "request.uri",
            "RequestPath",
            "path",
            "url",
            "endpoint",
        ],
    }
    defaults = LogParser("json").field_names
    assert defaults["key"][:3] == ["request", "request_line", "request_method"]
    assert LogParser("json", key_field="ep").field_names["key"] == ["ep"]
    assert defaults["latency"][-1] == "Duration"


COMBINED_LINE = '1.1.1.1 - - [10/Oct/2000:13:55:36 +0000] "GET /a HTTP/1.1" 200 1'


@pytest.mark.parametrize(
    "format_name, text, seen",
    [
        ("combined", f'{COMBINED_LINE} "-" "-" 0.5\n{COMBINED_LINE} "-" "-" -\n', [1, 2, 2, 2, 2]),
        ("combined", f"{COMBINED_LINE}\n{COMBINED_LINE}\nbad\n", [0, 2, 2, 2, 2]),
        ("traefik", f'{COMBINED_LINE} "-" "-" 3 "r" "-" 5ms\n', [1, 1, 1, 1, 1]),
        (
            "json",
            (
                '{"request":"GET / HTTP/1.1","status":"-","request_time":0.1}\n'
                '{"uri":"/b","status":200,"ts":5,"ip":"1.1.1.1"}\n'
                '{"status":204,"request_time":"-","ip":""}\n'
            ),
            [1, 1, 1, 2, 2],
        ),
        ("csv", "status,latency,path\n200,0.1,/a\n204,,\n", [1, 0, 0, 2, 1]),
        (
            "alb",
            (
                "https 2024-05-01T12:00:00Z app/lb/1 1.2.3.4:5 10.0.0.1:80 0.001 0.2 0.002 "
                '- 200 10 20 "GET https://h:443/x HTTP/1.1" "agent"\n'
            ),
            [1, 1, 1, 0, 1],
        ),
    ],
)
def test_fields_seen(format_name, text, seen):
    batch, tail, _, _ = parse(format_name, text.encode())
    assert batch.fields_seen == dict(zip(["latency", "time", "client", "status", "key"], seen))
    assert set(tail.fields_seen.values()) == {0}


TRAEFIK_LINE = (
    '10.0.0.9 - alice [10/Oct/2000:13:55:36 +0000] "GET /api/x?y=1 HTTP/1.1" 200 512 "-" '
    '"curl/8.0 \\"q\\"" 42 "api@docker" "http://172.17.0.3:80" 12ms'
)


@pytest.mark.parametrize(
    "line, key, status, latency",
    [
        (TRAEFIK_LINE, "GET /api/x", 200, 0.012),
        (  # no router matched
            (
                '10.0.0.9 - - [10/Oct/2000:13:55:36 +0000] "GET /none HTTP/1.1" 404 19 "-" "-" 7 '
                '"-" "-" 0ms'
            ),
            "GET /none",
            404,
            0.0,
        ),
        (TRAEFIK_LINE.replace(" 12ms", " 1.5ms\r"), "GET /api/x", 200, 0.0015),
        (TRAEFIK_LINE.replace(" 12ms", " 12"), None, None, None),
        (TRAEFIK_LINE.replace(" 12ms", " ms"), None, None, None),
        (TRAEFIK_LINE.replace(" 12ms", " -5ms"), None, None, None),
        (COMBINED_LINE, None, None, None),
        (f'{COMBINED_LINE} "-" "-" 0.5', None, None, None),
    ],
)
def test_traefik_text_lines(line, key, status, latency):
    # The duration says its unit, so a unit given for request times leaves it be.
    batch, _, rows, keys = parse("traefik", (line + "\n").encode(), unit=1e-6)
    if key is None:
        assert (batch.parsed, batch.bad) == (0, 1)
        return
    assert keys == [key]
    assert rows["status"] == [status]
    assert rows["latency"] == [pytest.approx(latency)]
    assert rows["timestamp"] == [971186136.0]
    assert rows["client"] == [item_hash(b"10.0.0.9")]
    # The combined reader takes Traefik's lines as they are.
    assert parse("combined", (line + "\n").encode())[2] == rows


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
        b"https 2024-05-01T12:00:02Z app/lb/1 1.2.3.4:5555 10.0.0.1:80 0.001 -.200 0.002 "
        b'200 200 10 20 "GET https://h.example:443/neg HTTP/1.1" "agent" - -\n'
    )
    batch, _, rows, keys = parse("alb", text)
    # A request the balancer answered itself (-1 times) is a request without a latency.
    assert keys == ["GET /api/x", "GET /down"]
    assert rows["latency"][0] == pytest.approx(0.203)
    assert math.isnan(rows["latency"][1])
    assert rows["status"] == [200, 502]
    assert (batch.parsed, batch.skipped, batch.bad) == (2, 0, 1)


@pytest.mark.parametrize(
    "sample, expected",
    [
        (
            b'1.1.1.1 - - [10/Oct/2000:13:55:36 +0000] "GET / HTTP/1.1" 200 1 "-" "-" 0.1\n',
            "combined",
        ),
        (f"{COMBINED_LINE}\n".encode(), "combined"),  # common
        (f'{COMBINED_LINE} "-" "curl"\n'.encode(), "combined"),
        (f"{TRAEFIK_LINE}\n{TRAEFIK_LINE}\n".encode(), "traefik"),
        # Mostly Traefik's, but read whole only as combined.
        (f'{TRAEFIK_LINE}\n{COMBINED_LINE} "-" "-" 1\n{COMBINED_LINE}\n'.encode(), "combined"),
        ((JSON_LINES[1].values[0] + "\n").encode(), "json"),
        ((JSON_LINES[2].values[0] + "\n").encode(), "json"),
        (b"status,latency,path\n200,0.1,/a\n", "csv"),
        (
            (
                b"http 2024-05-01T12:00:01Z app/lb/1 1.2.3.4:5 10.0.0.1:80 0.001 0.2 0.002 "
                b'200 200 0 0 "GET http://h:80/x HTTP/1.1" "agent"\n'
            ),
            "alb",
        ),
        (b"\x00\x01 nothing\n", None),
        # JSON, but with no field a request has: not a log of requests anyone can read.
        (b'{"code":200,"route":"/","ts":1714564800}\n' * 3, None),
        (b"code,route,ts\n200,/,1714564800\n", None),
    ],
)
def test_format_detection(sample, expected):
    assert detect_log_format(sample) == expected


def test_format_detection_with_fields_named_by_the_user():
    sample = b'{"code":200,"route":"/","ts":1714564800}\n'
    assert detect_log_format(sample, status_field="code") == "json"
    assert detect_log_format(sample, path_field="route") == "json"
    assert detect_log_format(sample, time_field="code") is None


BOM = b"\xef\xbb\xbf"
CSV_LOG = b"Timestamp,path,status,latency\n2024-05-01 12:00:00,/a,200,0.1\n"
JSON_LOG = (
    b'{"time": "2024-05-01T12:00:00Z", "request": "GET /a HTTP/1.1", "status": 200, '
    b'"duration": 0.1}\n'
)


@pytest.mark.parametrize("format_name, text", [("csv", CSV_LOG), ("json", JSON_LOG)])
def test_byte_order_mark_before_the_first_line_is_no_part_of_it(format_name, text):
    marked = parse(format_name, BOM + text)
    plain = parse(format_name, text)
    assert marked[0].parsed == plain[0].parsed == 1
    assert marked[2] == plain[2]  # the timestamp column found through the header
    assert marked[2]["timestamp"] == [1714564800.0]
    assert detect_log_format(BOM + text) == format_name
    # Only at the start of the input: elsewhere it is the line's own bytes.
    assert parse(format_name, text + BOM + text.splitlines(keepends=True)[-1])[0].bad == 1


@pytest.mark.parametrize("first_line_bytes", [70_000, 250_000])
def test_detection_reads_a_first_line_longer_than_64_kb(first_line_bytes):
    line = '1.1.1.1 - - [10/Oct/2000:13:55:36 +0000] "GET /{} HTTP/1.1" 200 1 "-" "-" 0.1\n'
    long_line = line.format("a" * (first_line_bytes - len(line))).encode()
    assert detect_log_format(long_line + line.format("b").encode() * 3) == "combined"
    assert detect_log_format(memoryview(long_line)) == "combined"


def test_key_texts_are_bounded_and_make_room_when_half_full():
    def lines(*paths):
        return "".join(
            f'1.1.1.1 - - [10/Oct/2000:13:55:36 +0000] "GET /{p} HTTP/1.1" 200 1 "-" "-" 0.5\n'
            for p in paths
        ).encode()

    parser = LogParser("combined", key_texts=4)
    keys = parser.feed(lines(*range(10))).columns()["key"]
    assert [parser.key_text(key) for key in keys[:5]] == [
        b"GET /0",
        b"GET /1",
        b"GET /2",
        b"GET /3",
        None,
    ]
    parser.retain_texts({keys[0]})
    parser.feed(lines(5))
    assert [parser.key_text(key) for key in keys[:6]] == [
        b"GET /0",
        None,
        None,
        None,
        None,
        b"GET /5",
    ]
    roomy = LogParser("combined", key_texts=8)
    keys = roomy.feed(lines(0, 1, 2)).columns()["key"]
    roomy.retain_texts(set())
    assert [roomy.key_text(key) for key in keys] == [b"GET /0", b"GET /1", b"GET /2"]
