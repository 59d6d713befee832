"""The command's figures on small hand-made logs, each checked against an exact computation."""

import io
import json
import math
import random
import re
from collections import defaultdict

import pytest

from tallyloom.cli import EXIT_NOTHING_PARSED, EXIT_OK, EXIT_PARTIAL, run
from tallyloom.logs import LogSummary, Options, report_data
from tallyloom.logs.demo import exact_quantile

pytestmark = pytest.mark.native_only

START = 1_717_200_000  # 2024-06-01 00:00:00 UTC
ACCURACY = 0.01


def clf_time(seconds):
    import time

    return time.strftime("%d/%b/%Y:%H:%M:%S +0000", time.gmtime(seconds))


def combined(when, path, status=200, latency=None, client="10.0.0.1", method="GET"):
    tail = "" if latency is None else f" {latency:.6f}"
    return (
        f'{client} - - [{clf_time(when)}] "{method} {path} HTTP/1.1" {status} 100 "-" "ua"{tail}\n'
    )


def zipf_log(seed, lines, endpoints, span=300.0, exponent=1.1):
    """Lines over Zipf-weighted endpoints with log-normal latencies; the exact truth beside."""
    rng = random.Random(seed)
    weights = [1 / (rank + 1) ** exponent for rank in range(endpoints)]
    paths = rng.choices(range(endpoints), weights, k=lines)
    truth = defaultdict(list)
    out = []
    for i, path in enumerate(paths):
        latency = round(rng.lognormvariate(-3 + path % 5 * 0.3, 1.0), 6)
        out.append(combined(START + span * i / lines, f"/e/{path}", latency=latency))
        truth[f"GET /e/{path}"].append(latency)
    return "".join(out), truth


def summarize(capsys, *args, stdin=None, monkeypatch=None):
    if stdin is not None:
        monkeypatch.setattr("sys.stdin", io.TextIOWrapper(io.BytesIO(stdin.encode())))
    code = run(["summarize", "--quiet", "--json", *map(str, args)])
    captured = capsys.readouterr()
    return code, json.loads(captured.out) if captured.out else None, captured.err


def assert_endpoints_cover_every_request(report, truth):
    assert report["endpoints"]
    for endpoint in report["endpoints"]:
        latencies = sorted(truth[endpoint["key"]])
        assert endpoint["count"] == endpoint["observed"] == len(latencies), endpoint
        for name, q in (("p50", 0.5), ("p99", 0.99)):
            exact = exact_quantile(latencies, q)
            assert abs(endpoint[name] - exact) <= ACCURACY * exact * 1.0001, (endpoint, name)


@pytest.mark.parametrize("how", ["one file", "ten files", "ten files, two workers", "stdin"])
def test_every_endpoint_latency_covers_all_its_requests(tmp_path, capsys, monkeypatch, how):
    text, truth = zipf_log(1, 3000, 40)
    lines = text.splitlines(keepends=True)
    if how == "stdin":
        code, report, _ = summarize(capsys, "-", "--top", 40, stdin=text, monkeypatch=monkeypatch)
    elif how == "one file":
        (tmp_path / "access.log").write_text(text)
        code, report, _ = summarize(capsys, tmp_path / "access.log", "--top", 40)
    else:
        for i in range(10):
            (tmp_path / f"part{i}.log").write_text("".join(lines[i * 300 : (i + 1) * 300]))
        workers = ["--workers", 2] if "workers" in how else []
        code, report, _ = summarize(capsys, tmp_path, "--top", 40, *workers)
    assert code == EXIT_OK
    assert_endpoints_cover_every_request(report, truth)


def test_many_endpoints_keep_the_stated_guarantee(tmp_path):
    """More endpoints than the ranking holds: each sketch covers at least count - error."""
    text, truth = zipf_log(2, 20_000, 5000, exponent=1.3)
    path = tmp_path / "access.log"
    path.write_text(text)
    summary = LogSummary(Options(top_capacity=64, top=30))
    summary.read(str(path))
    report = report_data(summary)
    for endpoint in report["endpoints"]:
        exact = len(truth[endpoint["key"]])
        assert endpoint["count"] - endpoint["error"] <= exact <= endpoint["count"]
        assert endpoint["count"] - endpoint["error"] <= endpoint["observed"] <= exact
        if endpoint["error"] == 0:
            assert endpoint["observed"] == exact
    # The heaviest endpoints are never evicted, so theirs are exact as well.
    assert_endpoints_cover_every_request({"endpoints": report["endpoints"][:3]}, truth)


ALB = (
    "https {time} app/lb/1 1.2.3.{client}:5555 {target} {times} {status} {target_status} 10 "
    '{size} "GET https://h.example:443/{path} HTTP/1.1" "agent" - -\n'
)


def alb_line(second, client, path, status, latency=None):
    dispatched = latency is not None
    return ALB.format(
        time=f"2024-06-01T00:00:{second:02d}.000000Z",
        client=client,
        target="10.0.0.1:80" if dispatched else "-",
        times=f"0.001 {latency:.3f} 0.001" if dispatched else "-1 -1 -1",
        status=status,
        target_status=status if dispatched else "-",
        size=20,
        path=path,
    )


def test_load_balancer_answers_without_latency_count_everywhere_but_latency(tmp_path, capsys):
    log = tmp_path / "alb.log"
    log.write_text(
        alb_line(1, 1, "ok", 200, 0.2)
        + alb_line(2, 2, "ok", 200, 0.4)
        + alb_line(3, 3, "down", 502)
        + alb_line(4, 4, "down", 503)
        + alb_line(5, 5, "slow", 504)
    )
    code, report, _ = summarize(capsys, log)
    assert code == EXIT_OK
    assert report["lines"] == {
        "read": 5,
        "parsed": 5,
        "bad": 0,
        "skipped": 0,
        "filtered": 0,
        "out_of_range": 0,
        "bad_samples": [],
    }
    assert (report["status"]["2xx"], report["status"]["5xx"]) == (2, 3)
    assert report["latency"]["count"] == 2
    assert report["clients"]["distinct"] == 5
    counts = {e["key"]: (e["count"], e["observed"]) for e in report["endpoints"]}
    assert counts == {"GET /down": (2, 0), "GET /ok": (2, 2), "GET /slow": (1, 0)}
    assert [(row["count"], row["errors"]) for row in report["timeline"]] == [(5, 3)]


def test_far_off_timestamps_stay_out_of_the_timeline(tmp_path, capsys):
    lines = [combined(START + i, "/a", latency=0.1) for i in range(300)]
    lines.insert(100, combined(5, "/a", latency=0.1))  # a clock reset to 1970
    log = tmp_path / "access.log"
    log.write_text("".join(lines))
    code, report, _ = summarize(capsys, log)
    assert code == EXIT_OK
    assert report["lines"]["parsed"] == 301
    assert report["lines"]["out_of_range"] == 1
    assert (report["time"]["start"], report["time"]["end"]) == (START, START + 299)
    assert report["time"]["rate"] == pytest.approx(301 / 299)
    assert len(report["timeline"]) == 5
    assert sum(row["count"] for row in report["timeline"]) == 300
    assert any("1 request(s) with a timestamp far" in text for text in report["warnings"])
    # The far-off request counts everywhere else.
    assert report["endpoints"][0]["count"] == 301


def test_a_log_that_spans_months_keeps_its_whole_timeline(tmp_path, capsys):
    month = 30 * 86400
    lines = [combined(START + i * 60, "/a", latency=0.1) for i in range(200)]
    lines += [combined(START + month + i * 60, "/a", latency=0.1) for i in range(200)]
    log = tmp_path / "access.log"
    log.write_text("".join(lines))
    code, report, _ = summarize(capsys, log)
    assert code == EXIT_OK
    assert report["lines"]["out_of_range"] == 0
    assert report["time"]["end"] - report["time"]["start"] == month + 199 * 60
    assert report["warnings"] == []


def test_a_log_without_latencies_has_a_timeline(tmp_path, capsys):
    # Apache's common format: no latency field at all.
    log = tmp_path / "access.log"
    status = [500 if i % 4 else 200 for i in range(40)]
    log.write_text(
        "".join(
            f'10.0.0.1 - - [{clf_time(START + i * 7)}] "GET /a HTTP/1.1" {code} 5\n'
            for i, code in enumerate(status)
        )
    )
    code, report, _ = summarize(capsys, log)
    assert code == EXIT_OK
    assert report["latency"] is None
    rows = [(row["start"], row["count"], row["errors"], row["p99"]) for row in report["timeline"]]
    per_minute = defaultdict(lambda: [0, 0])
    for i in range(40):
        minute = (START + i * 7) // 60 * 60
        per_minute[minute][0] += 1
        per_minute[minute][1] += 1 if i % 4 else 0
    assert rows == [(start, n, errors, None) for start, (n, errors) in sorted(per_minute.items())]


def test_timeline_intervals_fall_on_round_utc_times(tmp_path, capsys):
    # Three days starting at 23:28: 4,320 minutes do not fit 1,440 intervals, so the interval
    # widens to five minutes, each starting on a multiple of five minutes.
    start = START - 32 * 60
    log = tmp_path / "access.log"
    log.write_text("".join(combined(start + i * 600, "/a", latency=0.1) for i in range(432)))
    code, report, _ = summarize(capsys, log)
    assert code == EXIT_OK
    assert {row["interval"] for row in report["timeline"]} == {300}
    assert all(row["start"] % 300 == 0 for row in report["timeline"])
    assert sum(row["count"] for row in report["timeline"]) == 432


def test_slo_is_counted_exactly_while_reading_and_bounded_from_a_state(tmp_path, capsys):
    text, truth = zipf_log(3, 5000, 20)
    log = tmp_path / "access.log"
    log.write_text(text)
    latencies = [v for values in truth.values() for v in values]
    state = tmp_path / "state.json"
    code, report, _ = summarize(capsys, log, "--slo", 0.1, "--save", state)
    assert code == EXIT_OK
    exact = sum(v > 0.1 for v in latencies)
    assert (report["slo"]["over"], report["slo"]["exact"]) == (exact, True)
    assert run(["report", "--json", "--slo", "0.2", str(state)]) == EXIT_OK
    slo = json.loads(capsys.readouterr().out)["slo"]
    assert not slo["exact"]
    assert slo["low"] <= sum(v > 0.2 for v in latencies) <= slo["high"]


def test_percentiles_stay_within_the_exact_extremes(tmp_path, capsys):
    log = tmp_path / "access.log"
    log.write_text(combined(START, "/a", latency=12.5) + combined(START + 1, "/a", latency=1.25))
    code, report, _ = summarize(capsys, log)
    assert code == EXIT_OK
    latency = report["latency"]
    assert (latency["min"], latency["max"]) == (1.25, 12.5)
    for name in ("p50", "p90", "p95", "p99", "p999"):
        assert 1.25 <= latency[name] <= 12.5
    for figures in (*report["endpoints"], *report["timeline"]):
        assert figures["p99"] <= 12.5


@pytest.mark.parametrize(
    "content, reason",
    [
        ("", "no line was read as a request (0 read, 0 bad)"),
        ("not a log line\n" * 3, "no line was read as a request"),
    ],
)
def test_nothing_parsed_is_a_failure(tmp_path, capsys, content, reason):
    log = tmp_path / "access.log"
    log.write_text(content)
    code, report, err = summarize(capsys, log)
    assert code == EXIT_NOTHING_PARSED
    assert report["lines"]["parsed"] == 0
    assert reason in err.splitlines()[-1]


def test_an_empty_folder_is_nothing_parsed(tmp_path, capsys):
    code, _, err = summarize(capsys, tmp_path)
    assert code == EXIT_NOTHING_PARSED
    assert "no input files" in err


def test_latencies_in_the_wrong_unit_are_flagged(tmp_path, capsys):
    log = tmp_path / "access.log"
    log.write_text("".join(combined(START + i, "/a", latency=30_000 + i) for i in range(20)))
    code, report, _ = summarize(capsys, log)
    assert code == EXIT_OK
    assert any("another unit" in text for text in report["warnings"])


@pytest.mark.parametrize("workers", [1, 2])
def test_a_file_that_is_not_an_access_log_is_skipped_and_named(tmp_path, capsys, workers):
    folder = tmp_path / "logs"
    folder.mkdir()
    (folder / "a.log").write_text("".join(combined(START + i, "/a", latency=0.1) for i in range(5)))
    (folder / "b.log").write_text("".join(combined(START + i, "/b", latency=0.2) for i in range(7)))
    (folder / "error.log").write_text(
        "2024/06/01 00:00:01 [error] 12#12: *1 open() failed (2: No such file or directory)\n"
    )
    code, report, err = summarize(capsys, folder, "--workers", workers)
    assert code == EXIT_PARTIAL
    warning, error = err.splitlines()
    assert warning.startswith(f"tallyloom: warning: {folder / 'error.log'}: cannot tell the log")
    assert "error.log" in error
    assert report["lines"]["parsed"] == 12
    assert [e["key"] for e in report["endpoints"]] == ["GET /b", "GET /a"]
    assert any("error.log" in text for text in report["warnings"])


def test_reading_and_display_details(tmp_path, capsys):
    long_path = "/" + "x" * 200
    log = tmp_path / "access.log"
    log.write_text(combined(START, long_path, latency=0.1) + "garbage\n")
    assert run(["summarize", "--quiet", str(log)]) == EXIT_OK
    text = capsys.readouterr().out
    assert "…" in text
    assert long_path not in text
    assert "bad lines" in text
    assert run(["summarize", "--quiet", "--openmetrics", str(log), "--slo", "0.05"]) == EXIT_OK
    metrics = capsys.readouterr().out
    assert f'tallyloom_endpoint_requests_total{{endpoint="GET {long_path}"}} 1' in metrics
    assert "tallyloom_latency_max_seconds 0.1" in metrics
    assert 'tallyloom_slower_than_slo{seconds="0.05"} 1' in metrics
    with pytest.raises(SystemExit):
        run(["summarize", "--help"])
    assert "6    no line of any input was read as a request" in capsys.readouterr().out


def test_a_quiet_log_shows_its_rate_not_zero(tmp_path, capsys):
    # Five requests over two minutes: 0.042 requests/s, and rows of one or two a minute.
    log = tmp_path / "access.log"
    log.write_text("".join(combined(START + i * 30, "/a", latency=0.1) for i in range(5)))
    assert run(["summarize", "--quiet", str(log)]) == EXIT_OK
    text = capsys.readouterr().out
    assert re.search(r" 120 +0\.042$", text, re.MULTILINE)
    assert text.count(" 0.033 ") == 2
    assert " 0.017 " in text
    assert " 0.0 " not in text


def test_exact_extremes_and_counts_survive_saving_and_merging(tmp_path, capsys):
    text, truth = zipf_log(4, 2000, 10)
    lines = text.splitlines(keepends=True)
    states = []
    for i, part in enumerate((lines[:700], lines[700:])):
        log = tmp_path / f"{i}.log"
        log.write_text("".join(part))
        states.append(tmp_path / f"{i}.json")
        assert summarize(capsys, log, "--slo", 0.05, "--save", states[-1])[0] == EXIT_OK
    assert run(["report", "--json", *map(str, states)]) == EXIT_OK
    report = json.loads(capsys.readouterr().out)
    latencies = sorted(v for values in truth.values() for v in values)
    assert (report["latency"]["min"], report["latency"]["max"]) == (latencies[0], latencies[-1])
    assert report["slo"]["over"] == sum(v > 0.05 for v in latencies)
    assert_endpoints_cover_every_request(report, truth)
    assert not math.isnan(report["time"]["rate"])


NAMED_JSON = (
    '{{"t": "2024-06-01T00:00:{second:02d}Z", "verb": "GET", "where": "/{path}", "code": {code}, '
    '"dur_ms": {ms}, "peer": "10.0.0.{peer}"}}\n'
)


def test_json_fields_named_on_the_command_line(tmp_path, capsys):
    log = tmp_path / "app.jsonl"
    rows = [
        (i, "a" if i % 3 else "b", 200 if i % 5 else 503, 10 * (i + 1), i % 4) for i in range(30)
    ]
    log.write_text(
        "".join(
            NAMED_JSON.format(second=i, path=p, code=c, ms=ms, peer=peer)
            for i, p, c, ms, peer in rows
        )
    )
    code, report, _ = summarize(capsys, log)
    assert code == EXIT_NOTHING_PARSED  # none of the default names
    fields = [
        "--time-field",
        "t",
        "--method-field",
        "verb",
        "--path-field",
        "where",
        "--status-field",
        "code",
    ]
    code, report, _ = summarize(capsys, log, *fields, "--latency-field", "dur_ms", "--unit", "ms")
    assert code == EXIT_OK
    (warning,) = report["warnings"]
    assert warning.startswith("no request had a client field (looked for remote_addr, ")
    assert warning.endswith("name it with --client-field")
    # The earlier names of the options that clash with no filter still work.
    code, report, _ = summarize(
        capsys, log, *fields, "--latency", "dur_ms", "--unit", "ms", "--id", "peer"
    )
    assert (code, report["warnings"]) == (EXIT_OK, [])
    assert report["clients"]["distinct"] == 4
    assert {e["key"]: e["count"] for e in report["endpoints"]} == {"GET /a": 20, "GET /b": 10}
    assert report["status"]["5xx"] == 6
    assert (report["latency"]["min"], report["latency"]["max"]) == (0.01, 0.3)
    assert (report["time"]["start"], report["time"]["end"]) == (START, START + 29)
    code, _, err = summarize(capsys, log, "--key-field", "where", "--path-field", "where")
    assert (code, err.count("\n")) == (2, 1)


def test_traefik_text_log(tmp_path, capsys):
    log = tmp_path / "traefik.log"
    log.write_text(
        "".join(
            f'10.0.0.{i % 3} - - [{clf_time(START + i)}] "GET /t{i % 2} HTTP/1.1" 200 12 "-" "ua" '
            f'{i + 1} "router@docker" "http://10.1.0.2:80" {(i + 1) * 4}ms\n'
            for i in range(10)
        )
    )
    code, report, _ = summarize(capsys, log)
    assert code == EXIT_OK
    assert report["lines"]["parsed"] == 10
    assert (report["latency"]["min"], report["latency"]["max"]) == (0.004, 0.04)
    assert {e["key"]: e["count"] for e in report["endpoints"]} == {"GET /t0": 5, "GET /t1": 5}


@pytest.mark.parametrize(
    "accuracy, unit, decades", [("0.001", "us", 6), ("0.01", "s", 14), ("0.0005", "ns", 17)]
)
def test_any_spread_of_latencies_is_taken(tmp_path, capsys, accuracy, unit, decades):
    """Sketches have room for every latency from 1 ns to 30 years at the chosen accuracy."""
    rng = random.Random(5)
    scale = {"us": 1e-6, "s": 1.0, "ns": 1e-9}[unit]
    lowest = 1e-9 / scale  # 1 ns in the log's unit
    values = [round(lowest * 10 ** rng.uniform(0, decades), 9) for _ in range(20_000)]
    log = tmp_path / "access.log"
    log.write_text(
        "".join(
            combined(START + i // 100, f"/e/{i % 3}", latency=value)
            for i, value in enumerate(values)
        )
    )
    code, report, _ = summarize(capsys, log, "--accuracy", accuracy, "--unit", unit, "--top", 3)
    assert code == EXIT_OK
    ordered = sorted(value * scale for value in values)
    exact = exact_quantile(ordered, 0.99)
    assert abs(report["latency"]["p99"] - exact) <= float(accuracy) * exact * 1.0001
    assert sum(e["observed"] for e in report["endpoints"]) == len(values)


def test_an_accuracy_too_fine_for_every_latency_is_a_usage_error(tmp_path, capsys):
    log = tmp_path / "access.log"
    log.write_text(combined(START, "/a", latency=0.1))
    code, report, err = summarize(capsys, log, "--accuracy", "0.0001")
    assert (code, report) == (2, None)
    assert "at least 0.0004" in err
