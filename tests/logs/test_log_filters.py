"""The command's filters on small hand-made logs: what each keeps, counted against the truth."""

import fnmatch
import ipaddress
import json
import time
from collections import Counter

import pytest
from test_log_panels import AGENTS, START, clf_time, iso_time, requests, write_vhost_combined

from tallyloom._native import LogParser
from tallyloom.cli import EXIT_NOTHING_PARSED, EXIT_OK, EXIT_USAGE, run

pytestmark = pytest.mark.native_only

HOUR = 3600


def summarize(capsys, *args):
    code = run(["summarize", "--quiet", "--json", *map(str, args)])
    captured = capsys.readouterr()
    return code, json.loads(captured.out) if captured.out else None, captured.err


def in_network(client, network):
    return ipaddress.ip_address(client) in ipaddress.ip_network(network, strict=False)


# options: which requests they keep
CASES = {
    "since": (["--since", "2024-06-01T00:05:00"], lambda r: r["time"] >= START + 300),
    "until epoch": (["--until", str(START + 400)], lambda r: r["time"] < START + 400),
    "window with zone": (
        ["--since", "2024-06-01T02:03:00+02:00", "--until", "2024-06-01T00:10:00Z"],
        lambda r: START + 180 <= r["time"] < START + 600,
    ),
    "codes and classes": (
        ["--status", "5xx,429", "--status", "301"],
        lambda r: r["status"] in {500, 502, 429, 301},
    ),
    "method": (["--method", "post"], lambda r: r["method"] == "POST"),
    "path globs": (
        ["--path", "*/3", "--path", "/?/5"],
        lambda r: fnmatch.fnmatchcase(r["path"], "*/3") or fnmatch.fnmatchcase(r["path"], "/?/5"),
    ),
    "one path, its query left out": (["--path", "/p/2"], lambda r: r["path"] == "/p/2"),
    "client networks": (
        ["--client", "10.0.0.0/30,2001:db8::/64", "--client", "10.0.0.9"],
        lambda r: any(
            in_network(r["client"], n) for n in ("10.0.0.0/30", "2001:db8::/64", "10.0.0.9")
        ),
    ),
    "bots": (["--exclude-bots"], lambda r: AGENTS[r["agent"]] != "bot"),
    "all at once": (
        ["--status", "4xx", "--method", "GET", "--client", "10.0.0.0/29", "--exclude-bots"],
        lambda r: (
            r["status"] // 100 == 4
            and r["method"] == "GET"
            and in_network(r["client"], "10.0.0.0/29")
            and AGENTS[r["agent"]] != "bot"
        ),
    ),
}


@pytest.mark.parametrize("name", CASES)
def test_each_filter_keeps_exactly_its_requests(tmp_path, capsys, name):
    options, keeps = CASES[name]
    rows = requests(seed=21, n=500)
    log = tmp_path / "access.log"
    log.write_text(write_vhost_combined(rows))
    code, report, _ = summarize(capsys, log, *options, "--top", 100)
    kept = [r for r in rows if keeps(r)]
    assert code == EXIT_OK
    lines = report["lines"]
    assert (lines["parsed"], lines["filtered"]) == (len(kept), len(rows) - len(kept))
    assert lines["read"] == lines["parsed"] + lines["bad"] + lines["skipped"] + lines["filtered"]
    assert report["filters"]["left_out"] == len(rows) - len(kept)
    assert report["filters"]["applied"]
    shown = {row["status"]: row["count"] for row in report["panels"]["status_codes"]["rows"]}
    assert shown == Counter(r["status"] for r in kept)
    assert {e["key"]: e["count"] for e in report["endpoints"]} == Counter(
        f"{r['method']} {r['path']}" for r in kept
    )
    assert report["bytes"] == sum(r["size"] for r in kept)


def test_relative_times_count_back_from_now(tmp_path, capsys):
    now = time.time()
    ages = [7200, 5400, 3000, 1000, 10]  # seconds before now
    log = tmp_path / "recent.log"
    log.write_text(
        "".join(
            f'10.0.0.1 - - [{clf_time(now - age)}] "GET /a HTTP/1.1" 200 1 "-" "ua"\n'
            for age in ages
        )
    )
    code, report, _ = summarize(capsys, log, "--since=-1h")
    assert (code, report["lines"]["parsed"]) == (EXIT_OK, 3)
    assert report["filters"]["applied"] == ["--since -1h"]
    code, report, _ = summarize(capsys, log, "--since", "2h", "--until=-30m")
    assert (code, report["lines"]["parsed"]) == (EXIT_OK, 2)


def test_requests_lacking_the_tested_field_are_left_out(tmp_path, capsys):
    lines = [
        {"request": "GET /a HTTP/1.1", "status": 200, "time_iso8601": iso_time(START)},
        {"request": "GET /b HTTP/1.1", "status": 200},  # no time
        {"request": "GET /c HTTP/1.1", "time_iso8601": iso_time(START)},  # no status
        {"status": 200, "time_iso8601": iso_time(START)},  # no method nor path
    ]
    log = tmp_path / "app.jsonl"
    log.write_text("".join(json.dumps(line) + "\n" for line in lines))
    for option, kept in (("--since", 3), ("--status", 3), ("--method", 3), ("--exclude-bots", 4)):
        value = {"--since": str(START - 1), "--status": "200", "--method": "GET"}.get(option)
        code, report, _ = summarize(capsys, log, option, *([value] if value else []))
        assert (code, report["lines"]["parsed"], report["lines"]["filtered"]) == (
            EXIT_OK,
            kept,
            4 - kept,
        ), option


def test_a_log_filtered_whole_exits_with_nothing_parsed(tmp_path, capsys):
    log = tmp_path / "access.log"
    log.write_text(write_vhost_combined(requests(seed=2, n=20)))
    code, report, err = summarize(capsys, log, "--status", "1xx")
    assert code == EXIT_NOTHING_PARSED
    assert report["lines"]["filtered"] == 20
    assert "20 filtered" in err


def test_filters_hold_across_workers_and_saved_summaries(tmp_path, capsys):
    rows = requests(seed=8, n=300)
    parts = [tmp_path / "a.log", tmp_path / "b.log"]
    parts[0].write_text(write_vhost_combined(rows[:150]))
    parts[1].write_text(write_vhost_combined(rows[150:]))
    state = tmp_path / "state.json"
    options = ["--status", "404", "--workers", 2, "--save", state]
    code, report, _ = summarize(capsys, *parts, *options)
    assert code == EXIT_OK
    assert report["lines"]["parsed"] == sum(r["status"] == 404 for r in rows)
    assert report["filters"]["applied"] == ["--status 404"]
    assert run(["report", "--json", str(state)]) == EXIT_OK
    again = json.loads(capsys.readouterr().out)
    assert again["filters"] == report["filters"]
    assert again["lines"] == report["lines"]


@pytest.mark.parametrize(
    "options",
    [
        ["--status", "6xx"],
        ["--status", "99"],
        ["--client", "10.0.0.0/33"],
        ["--client", "example.com"],
        ["--since", "yesterday"],
        ["--since", "2024-06-02", "--until", "2024-06-01"],
    ],
)
def test_bad_filters_are_refused_before_reading(tmp_path, capsys, options):
    log = tmp_path / "access.log"
    log.write_text(write_vhost_combined(requests(seed=1, n=5)))
    code, report, err = summarize(capsys, log, *options)
    assert (code, report) == (EXIT_USAGE, None)
    assert err.count("\n") == 1


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"statuses": [600]}, "status code"),
        ({"since": 5.0, "until": 5.0}, "since must come before until"),
        ({"clients": [("10.0.0.0", 40)]}, "not a network"),
        ({"clients": [("nowhere", 8)]}, "not a network"),
    ],
)
def test_the_parser_checks_its_filter(arguments, message):
    with pytest.raises(ValueError, match=message):
        LogParser("combined", **arguments)
