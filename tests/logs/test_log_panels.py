"""The report's panels on small hand-made logs of every format, against exact counts made here."""

import json
import random
import time
from collections import Counter, defaultdict

import pytest

from tallyloom._native import classify_user_agent
from tallyloom.cli import EXIT_OK, run
from tallyloom.logs import LogSummary, Options, report_data
from tallyloom.logs.summary import PANEL_CAPACITY, PANELS, StateError

pytestmark = pytest.mark.native_only

START = 1_717_200_000  # 2024-06-01 00:00:00 UTC
AGENTS = {
    "Mozilla/5.0 (X11; Linux x86_64) Firefox/126.0": "browser",
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)": "bot",
    "curl/8.5.0": "tool",
    "python-requests/2.31.0": "tool",
    "Go-http-client/1.1": "tool",
    "SomethingElse/1.0": "unknown",
}
REFERRERS = [
    "-",
    "https://news.example/a?b",
    "http://user@blog.example:8080/x",
    "android-app://app",
]


def clf_time(seconds):
    return time.strftime("%d/%b/%Y:%H:%M:%S +0000", time.gmtime(seconds))


def iso_time(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def requests(seed, n, clients=12, span=900):
    """Random requests as dicts, the same whatever the format written."""
    rng = random.Random(seed)
    addresses = [f"10.0.0.{c}" for c in range(clients)] + ["2001:db8::7"]
    return [
        {
            "time": START + span * i // n,
            "client": rng.choice(addresses),
            "method": rng.choice(["GET", "GET", "POST"]),
            "path": f"/p/{rng.randrange(6)}",
            "status": rng.choice([200, 200, 200, 301, 404, 404, 429, 500, 502]),
            "size": rng.randrange(0, 5000),
            "agent": rng.choice(list(AGENTS)),
            "referrer": rng.choice(REFERRERS),
            "host": rng.choice(["shop.example", "api.example"]),
        }
        for i in range(n)
    ]


def referrer_host(referrer):
    if referrer == "-":
        return None
    rest = referrer.split("://", 1)[1]
    return rest.split("/")[0].split("@")[-1].split(":")[0]


def write_vhost_combined(rows):
    return "".join(
        f"{r['host']}:443 {r['client']} - - [{clf_time(r['time'])}] "
        f'"{r["method"]} {r["path"]}?q=1 HTTP/1.1" {r["status"]} {r["size"]} '
        f'"{r["referrer"]}" "{r["agent"]}" 0.010\n'
        for r in rows
    )


def write_nginx_json(rows):
    return "".join(
        json.dumps(
            {
                "time_iso8601": iso_time(r["time"]),
                "remote_addr": r["client"],
                "request": f"{r['method']} {r['path']} HTTP/1.1",
                "status": r["status"],
                "body_bytes_sent": r["size"],
                "http_referer": r["referrer"],
                "http_user_agent": r["agent"],
                "host": r["host"],
                "request_time": 0.01,
            }
        )
        + "\n"
        for r in rows
    )


def write_caddy_json(rows):
    # Caddy keeps each header as a list, and leaves a missing one out.
    def headers(r):
        found = {"User-Agent": [r["agent"]]}
        if r["referrer"] != "-":
            found["Referer"] = [r["referrer"]]
        return found

    return "".join(
        json.dumps(
            {
                "ts": r["time"],
                "request": {
                    "remote_ip": r["client"],
                    "method": r["method"],
                    "uri": r["path"],
                    "host": r["host"],
                    "headers": headers(r),
                },
                "duration": 0.01,
                "size": r["size"],
                "status": r["status"],
            }
        )
        + "\n"
        for r in rows
    )


def write_traefik_json(rows):
    return "".join(
        json.dumps(
            {
                "StartUTC": iso_time(r["time"]),
                "ClientHost": r["client"],
                "RequestMethod": r["method"],
                "RequestPath": r["path"],
                "RequestHost": r["host"],
                "DownstreamStatus": r["status"],
                "DownstreamContentSize": r["size"],
                "Duration": 10_000_000,
                "request_User-Agent": r["agent"],
                "request_Referer": r["referrer"],
            }
        )
        + "\n"
        for r in rows
    )


def write_traefik_text(rows):
    # More quoted fields follow the agent, which must not swallow them.
    return "".join(
        f"{r['client']} - - [{clf_time(r['time'])}] "
        f'"{r["method"]} {r["path"]} HTTP/1.1" {r["status"]} {r["size"]} '
        f'"{r["referrer"]}" "{r["agent"]}" 7 "router@docker" "http://10.1.0.2:80" 12ms\n'
        for r in rows
    )


def write_alb(rows):
    # The target that served the request stands for the host; the balancer has no referrer.
    return "".join(
        f"https {iso_time(r['time'])[:-1]}.000000Z app/lb/1 {r['client']}:5000 "
        f"{r['host']}:80 0.001 0.010 0.000 {r['status']} {r['status']} 10 {r['size']} "
        f'"{r["method"]} https://x.example:443{r["path"]} HTTP/1.1" "{r["agent"]}" - -\n'
        for r in rows
    )


# format: (writer, has a referrer, has a virtual host)
FORMATS = {
    "combined with virtual host": (write_vhost_combined, True, True),
    "nginx json": (write_nginx_json, True, True),
    "caddy json": (write_caddy_json, True, True),
    "traefik json": (write_traefik_json, True, True),
    "traefik text": (write_traefik_text, True, False),
    "alb": (write_alb, False, True),
}


def summary_of(tmp_path, text, name="access.log", **options):
    path = tmp_path / name
    path.write_text(text)
    summary = LogSummary(Options(panels=PANELS, **options))
    summary.read(str(path))
    return summary


def exact_panels(rows, has_referrer, has_host):
    """What each panel holds when every count is exact."""
    clients = Counter(r["client"] for r in rows)
    client_errors = {
        kind: Counter(r["client"] for r in rows if r["status"] // 100 == digit)
        for kind, digit in (("4xx", 4), ("5xx", 5))
    }
    agents = Counter(r["agent"] for r in rows)
    referrers = Counter(referrer_host(r["referrer"]) for r in rows if has_referrer)
    referrers.pop(None, None)
    return {
        "clients": {
            c: (n, client_errors["4xx"][c], client_errors["5xx"][c]) for c, n in clients.items()
        },
        "user_agents": {a: (n, AGENTS[a]) for a, n in agents.items()},
        "user_agent_classes": Counter(AGENTS[r["agent"]] for r in rows),
        "referrers": dict(referrers),
        "hosts": dict(Counter(r["host"] for r in rows)) if has_host else {},
        "status_codes": dict(Counter(r["status"] for r in rows)),
        "errors_by_path": dict(
            Counter((r["status"], f"{r['method']} {r['path']}") for r in rows if r["status"] >= 400)
        ),
    }


def shown_panels(data):
    panels = data["panels"]
    return {
        "clients": {
            row["client"]: (row["count"], row["4xx"], row["5xx"])
            for row in panels["clients"]["rows"]
        },
        "user_agents": {
            row["agent"]: (row["count"], row["class"]) for row in panels["user_agents"]["rows"]
        },
        "user_agent_classes": Counter(
            {row["class"]: row["count"] for row in panels["user_agent_classes"]["rows"]}
        ),
        "referrers": {row["host"]: row["count"] for row in panels["referrers"]["rows"]},
        "hosts": {row["host"]: row["count"] for row in panels["hosts"]["rows"]},
        "status_codes": {row["status"]: row["count"] for row in panels["status_codes"]["rows"]},
        "errors_by_path": {
            (row["status"], row["endpoint"]): row["count"]
            for row in panels["errors_by_path"]["rows"]
        },
    }


@pytest.mark.parametrize("name", FORMATS)
def test_every_panel_is_exact_on_a_small_log_of_each_format(tmp_path, name):
    writer, has_referrer, has_host = FORMATS[name]
    rows = requests(seed=len(name), n=400)
    summary = summary_of(tmp_path, writer(rows))
    assert summary.counts.parsed == len(rows)
    data = report_data(summary, top=1000)
    assert shown_panels(data) == exact_panels(rows, has_referrer, has_host)
    for panel in data["panels"].values():
        assert panel["title"]
        assert panel["note"]
        assert all(row.get("error", 0) == 0 for row in panel["rows"])
    # Bytes: all of them, per interval and per endpoint.
    assert data["bytes"] == sum(r["size"] for r in rows)
    per_interval = Counter()
    for r in rows:
        per_interval[r["time"] // 60 * 60] += r["size"]
    assert {row["start"]: row["bytes"] for row in data["timeline"]} == per_interval
    per_endpoint = Counter()
    for r in rows:
        per_endpoint[f"{r['method']} {r['path']}"] += r["size"]
    assert {e["key"]: e["bytes"] for e in data["endpoints"]} == per_endpoint


def test_panels_show_top_rows_in_order_with_shares(tmp_path):
    rows = requests(seed=3, n=300)
    data = report_data(summary_of(tmp_path, write_nginx_json(rows)), top=3)
    clients = data["panels"]["clients"]["rows"]
    expected = Counter(r["client"] for r in rows).most_common()
    assert [row["count"] for row in clients] == [n for _, n in expected[:3]]
    assert list(clients[0]) == [
        "client",
        "count",
        "error",
        "share",
        "4xx",
        "4xx_error",
        "5xx",
        "5xx_error",
    ]
    assert clients[0]["share"] == clients[0]["count"] / len(rows)
    # errors_by_path holds at most `top` rows per status code, by code then count.
    errors = data["panels"]["errors_by_path"]["rows"]
    by_code = Counter(row["status"] for row in errors)
    assert max(by_code.values()) <= 3
    assert [row["status"] for row in errors] == sorted(row["status"] for row in errors)


def test_rankings_bound_the_truth_when_more_keys_than_counters(tmp_path):
    # Far more clients and agents than the rankings hold: each count is an upper bound and
    # count - error a lower one, the 4xx and 5xx of a client too.
    rng = random.Random(11)
    n = 8000
    weights = [1 / (rank + 1) ** 0.8 for rank in range(5000)]
    picked = rng.choices(range(5000), weights, k=n)
    rows = [
        {
            "time": START + i // 10,
            "client": f"10.{c >> 8}.{c & 255}.1",
            "method": "GET",
            "path": "/x",
            "status": 404 if (c + i) % 3 == 0 else (503 if (c + i) % 7 == 0 else 200),
            "size": 10,
            "agent": f"agent-{c % 700}",
            "referrer": "-",
            "host": "h",
        }
        for i, c in enumerate(picked)
    ]
    summary = summary_of(tmp_path, write_nginx_json(rows))
    assert any(error for _, _, error in summary.panels["clients"].top())
    data = report_data(summary, top=PANEL_CAPACITY["clients"])
    truth = Counter(r["client"] for r in rows)
    fours = Counter(r["client"] for r in rows if r["status"] == 404)
    fives = Counter(r["client"] for r in rows if r["status"] == 503)
    shown = data["panels"]["clients"]["rows"]
    assert len(shown) == PANEL_CAPACITY["clients"]
    for row in shown:
        client = row["client"]
        assert row["count"] - row["error"] <= truth[client] <= row["count"]
        assert row["4xx"] - row["4xx_error"] <= fours[client] <= row["4xx"]
        assert row["5xx"] - row["5xx_error"] <= fives[client] <= row["5xx"]
        assert row["error"] <= n / PANEL_CAPACITY["clients"]
    agents = Counter(r["agent"] for r in rows)
    for row in data["panels"]["user_agents"]["rows"]:
        assert row["count"] - row["error"] <= agents[row["agent"]] <= row["count"]
    # The heaviest ones are there whatever the bounds.
    assert shown[0]["client"] == truth.most_common(1)[0][0]


@pytest.mark.parametrize("agent, kind", [*AGENTS.items(), ("", "unknown"), ("-", "unknown")])
def test_user_agent_classes_follow_the_rule_table(agent, kind):
    assert classify_user_agent(agent) == kind


def test_merged_parts_give_the_panels_of_the_whole_and_state_round_trips(tmp_path):
    rows = requests(seed=5, n=500)
    whole = summary_of(tmp_path, write_vhost_combined(rows), "whole.log", max_intervals=4)
    first = summary_of(tmp_path, write_vhost_combined(rows[:200]), "a.log", max_intervals=4)
    second = summary_of(tmp_path, write_vhost_combined(rows[200:]), "b.log", max_intervals=4)
    first.merge(second)
    merged, alone = report_data(first, top=100), report_data(whole, top=100)
    assert merged["panels"] == alone["panels"]
    assert merged["bytes"] == alone["bytes"]
    # The timeline widened (15 minutes in 4 intervals): its bytes widened with it.
    assert [(r["start"], r["bytes"]) for r in merged["timeline"]] == [
        (r["start"], r["bytes"]) for r in alone["timeline"]
    ]
    assert alone["timeline"][0]["interval"] > 60
    assert sum(r["bytes"] for r in alone["timeline"]) == alone["bytes"]
    restored = LogSummary.from_dict(json.loads(json.dumps(first.to_dict())))
    assert report_data(restored, top=100)["panels"] == merged["panels"]
    assert restored.to_dict() == first.to_dict()


def test_screen_timeline_rows_add_their_bytes(tmp_path):
    rows = requests(seed=8, n=300, span=7200)
    summary = summary_of(tmp_path, write_nginx_json(rows))
    coarse = report_data(summary, timeline_rows=5)["timeline"]
    assert len(coarse) <= 5
    assert sum(row["bytes"] for row in coarse) == sum(r["size"] for r in rows)


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda s: s["panels"].pop("hosts"), "panels"),
        (lambda s: s["status_codes"].update({"600": 1}), "status code"),
        (lambda s: s["agent_classes"].update({"bot": 10**6}), "user agent counts"),
        (lambda s: s.update(bytes=0), "byte counts"),
        (lambda s: s["interval_bytes"].update(width=0), "interval width"),
    ],
)
def test_saved_panels_that_disagree_are_refused(tmp_path, change, message):
    state = summary_of(tmp_path, write_nginx_json(requests(seed=9, n=50))).to_dict()
    change(state)
    with pytest.raises(StateError, match=message):
        LogSummary.from_dict(state)


def test_by_host_groups_endpoints_by_virtual_host(tmp_path, capsys):
    rows = requests(seed=6, n=200)
    path = tmp_path / "access.log"
    path.write_text(write_vhost_combined(rows))
    assert run(["summarize", "--quiet", "--json", "--by", "host", "--top", "100", str(path)]) == 0
    report = json.loads(capsys.readouterr().out)
    expected = Counter(f"{r['host']} {r['method']} {r['path']}" for r in rows)
    assert {e["key"]: e["count"] for e in report["endpoints"]} == expected


def test_text_and_openmetrics_outputs_show_the_panels(tmp_path, capsys):
    rows = requests(seed=4, n=100)
    path = tmp_path / "access.log"
    path.write_text(write_vhost_combined(rows))
    assert run(["summarize", "--quiet", "--panels", "all", str(path)]) == EXIT_OK
    text = capsys.readouterr().out
    for title in ("top clients", "user agents", "referrers", "virtual hosts", "status codes"):
        assert f"\n{title} " in text
    assert run(["summarize", "--quiet", "--panels=all", "--openmetrics", str(path)]) == EXIT_OK
    metrics = capsys.readouterr().out
    codes = Counter(r["status"] for r in rows)
    for code, count in codes.items():
        assert f'tallyloom_status_code_total{{code="{code}"}} {count}\n' in metrics
    assert f"tallyloom_response_bytes_total {sum(r['size'] for r in rows)}\n" in metrics
    per_host = defaultdict(int)
    for r in rows:
        per_host[r["host"]] += 1
    for host, count in per_host.items():
        assert f'{{panel="hosts",host="{host}"}} {count}\n' in metrics


@pytest.mark.parametrize(
    "asked, shown",
    [
        ([], {"status_codes"}),
        (["--panels", "hosts,clients"], {"status_codes", "hosts", "clients"}),
        (["--panels", "user_agents"], {"status_codes", "user_agents", "user_agent_classes"}),
    ],
)
def test_only_the_panels_asked_for_are_counted(tmp_path, capsys, asked, shown):
    path = tmp_path / "access.log"
    path.write_text(write_vhost_combined(requests(seed=7, n=50)))
    assert run(["summarize", "--quiet", "--json", *asked, str(path)]) == EXIT_OK
    report = json.loads(capsys.readouterr().out)
    assert set(report["panels"]) == shown
    assert report["bytes"] > 0


def test_an_unknown_panel_is_refused(capsys):
    with pytest.raises(SystemExit) as stopped:
        run(["summarize", "--panels", "clients,visitors", "-"])
    assert stopped.value.code == 2
    assert "no panel visitors" in capsys.readouterr().err
