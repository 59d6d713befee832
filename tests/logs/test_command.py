"""The tallyloom command end to end: figures against exact ones, inputs, states, exit codes."""

import bz2
import gzip
import io
import json
import math
import shlex
import struct
import subprocess
import sys

import pytest

from tallyloom.cli import (
    EXIT_NOTHING_PARSED,
    EXIT_OK,
    EXIT_OUTPUT,
    EXIT_PARTIAL,
    EXIT_STATE,
    EXIT_STRICT,
    EXIT_USAGE,
    run,
)
from tallyloom.logs import LogSummary, Options, report_data, text_report
from tallyloom.logs.demo import exact_quantile, write_sample
from tallyloom.logs.reader import ZSTD_MODULE
from tallyloom.logs.report import rich_report

pytestmark = pytest.mark.native_only

LINES = 30_000


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    path = tmp_path_factory.mktemp("logs") / "access.log"
    return path, write_sample(path, LINES, seed=3)


def summarize(capsys, *args):
    code = run(["summarize", "--quiet", "--json", *map(str, args)])
    captured = capsys.readouterr()
    return code, json.loads(captured.out) if captured.out else None, captured.err


def without_memory(report):
    return {key: value for key, value in report.items() if key not in ("memory", "input")}


def test_report_matches_exact_figures(sample, capsys):
    path, truth = sample
    code, report, _ = summarize(capsys, path, "--slo", "1.0")
    assert code == EXIT_OK
    assert report["lines"] == {
        "read": LINES,
        "parsed": LINES,
        "bad": 0,
        "skipped": 0,
        "filtered": 0,
        "out_of_range": 0,
        "bad_samples": [],
    }
    ordered = sorted(truth["latencies"])
    accuracy = report["latency"]["relative_accuracy"]
    for name, q in (("p50", 0.5), ("p90", 0.9), ("p99", 0.99), ("p999", 0.999)):
        exact = exact_quantile(ordered, q)
        assert abs(report["latency"][name] - exact) <= accuracy * exact * 1.0001, name
    assert (report["latency"]["min"], report["latency"]["max"]) == (ordered[0], ordered[-1])
    assert report["slo"]["over"] == sum(latency > 1.0 for latency in ordered)
    assert report["slo"]["exact"]
    clients = report["clients"]
    assert clients["low"] <= truth["clients"] <= clients["high"]
    for endpoint in report["endpoints"]:
        exact = truth["keys"][endpoint["key"]]
        assert endpoint["count"] - endpoint["error"] <= exact <= endpoint["count"]
        # Fewer endpoints than the ranking holds: each one's sketch covers all its requests.
        # Its quantile is the value of rank ceil(q n), which in a sparse tail can lie far from
        # its neighbour's.
        observed = sorted(truth["per_endpoint"][endpoint["key"]])
        assert endpoint["observed"] == exact == endpoint["count"]
        for name, q in (("p50", 0.5), ("p99", 0.99)):
            truth_q = observed[math.ceil(q * len(observed)) - 1]
            assert abs(endpoint[name] - truth_q) <= accuracy * truth_q * 1.0001, endpoint
    top_exact = [key for key, _ in truth["keys"].most_common(3)]
    assert [e["key"] for e in report["endpoints"][:3]] == top_exact
    assert sum(row["count"] for row in report["timeline"]) == LINES
    assert report["time"]["seconds"] == pytest.approx(3600, abs=2)


@pytest.mark.parametrize("suffix, compress", [(".gz", gzip.compress), (".bz2", bz2.compress)])
def test_compressed_inputs_read_alike(sample, tmp_path, capsys, suffix, compress):
    path, _ = sample
    packed = tmp_path / f"access{suffix}"
    packed.write_bytes(compress(path.read_bytes()))
    plain = summarize(capsys, path)[1]
    assert without_memory(summarize(capsys, packed)[1]) == without_memory(plain)


def test_zstd_input(sample, tmp_path, capsys):
    zstd = pytest.importorskip(ZSTD_MODULE)
    path, _ = sample
    packed = tmp_path / "access.zst"
    packed.write_bytes(zstd.compress(path.read_bytes()))
    assert summarize(capsys, packed)[1]["lines"]["parsed"] == LINES


def test_parts_saved_and_merged_equal_the_whole(sample, tmp_path, capsys):
    path, _ = sample
    lines = path.read_bytes().splitlines(keepends=True)
    parts = []
    for i, chunk in enumerate((lines[: LINES // 3], lines[LINES // 3 :])):
        part = tmp_path / f"part{i}.log"
        part.write_bytes(b"".join(chunk))
        parts.append(part)
    whole = summarize(capsys, path)[1]
    states = [tmp_path / "a.json", tmp_path / "b.json"]
    for part, state in zip(parts, states):
        assert summarize(capsys, part, "--save", state)[0] == EXIT_OK
    assert run(["merge", *map(str, states), "-o", str(tmp_path / "m.json")]) == EXIT_OK
    assert run(["report", "--json", str(tmp_path / "m.json")]) == EXIT_OK
    merged = json.loads(capsys.readouterr().out)
    workers = summarize(capsys, *parts, "--workers", "2")[1]
    for report in (merged, workers):
        assert report["latency"] == whole["latency"]
        assert report["clients"] == whole["clients"]
        assert report["status"] == whole["status"]
        assert [(e["key"], e["count"]) for e in report["endpoints"]] == [
            (e["key"], e["count"]) for e in whole["endpoints"]
        ]


def test_unreadable_inputs_fail_after_reporting_what_was_read(sample, tmp_path, capsys):
    path, _ = sample
    truncated = tmp_path / "cut.gz"
    truncated.write_bytes(gzip.compress(path.read_bytes())[:-5000])
    state = tmp_path / "state.json"
    code, report, err = summarize(capsys, tmp_path / "missing.log", path, "--save", state)
    assert code == EXIT_PARTIAL
    warning, error = err.splitlines()
    assert warning.startswith(f"tallyloom: warning: {tmp_path / 'missing.log'}: ")
    assert error.startswith("tallyloom: error: ")
    assert "missing.log" in error
    assert report["lines"]["parsed"] == LINES
    assert json.loads(state.read_text())["lines"]["parsed"] == LINES
    code, report, err = summarize(capsys, truncated)
    assert code == EXIT_PARTIAL
    assert "cut.gz" in err
    assert 0 < report["lines"]["parsed"] < LINES


def test_strict_stops_at_the_first_bad_line(tmp_path, capsys):
    good = '1.1.1.1 - - [10/Oct/2000:13:55:36 +0000] "GET /x HTTP/1.1" 200 1 "-" "-" 0.5\n'
    log = tmp_path / "bad.log"
    log.write_text(good * 3 + "oops\n" + good * 2)
    code, report, err = summarize(capsys, log, "--strict")
    assert code == EXIT_STRICT
    assert "bad.log:4" in err
    assert report["lines"]["parsed"] == 3
    code, report, _ = summarize(capsys, log)
    assert code == EXIT_OK
    assert (report["lines"]["parsed"], report["lines"]["bad"]) == (5, 1)
    assert report["lines"]["bad_samples"] == [{"source": str(log), "line": 4, "text": "oops"}]


@pytest.mark.parametrize(
    "content, reason",
    [
        (b"", "not a saved summary (not JSON text"),
        (b"\xff\xfe", "not a saved summary (not JSON text"),
        (b'{"kind": "other"}', "not a tallyloom log summary"),
        (b'{"kind": "tallyloom-log-summary", "version": 1}', "malformed summary state"),
    ],
)
def test_bad_state_files(tmp_path, capsys, content, reason):
    state = tmp_path / "state.json"
    state.write_bytes(content)
    assert run(["report", str(state)]) == EXIT_STATE
    err = capsys.readouterr().err
    assert err.startswith(f"tallyloom: error: {state}: {reason}")
    assert err.count("\n") == 1


def test_unknown_format_and_text_report(tmp_path, capsys):
    odd = tmp_path / "odd.log"
    odd.write_bytes(b"\x00\x01\x02 binary\n")
    code, _, err = summarize(capsys, odd)
    assert code == EXIT_NOTHING_PARSED
    assert "--format" in err
    common = tmp_path / "common.log"
    common.write_text('1.1.1.1 - - [10/Oct/2000:13:55:36 +0000] "GET /x HTTP/1.1" 200 1\n')
    assert run(["summarize", "--quiet", str(common)]) == EXIT_OK
    text = capsys.readouterr().out
    assert "latency    none" in text
    assert "GET /x" in text


def test_plot_is_a_png(sample, tmp_path, capsys):
    pytest.importorskip("matplotlib")
    path, _ = sample
    picture = tmp_path / "summary.png"
    assert run(["summarize", "--quiet", str(path), "--plot", str(picture)]) == EXIT_OK
    capsys.readouterr()
    data = picture.read_bytes()
    assert data.startswith(b"\x89PNG\r\n\x1a\n")
    width, height = struct.unpack(">II", data[16:24])
    assert (width, height) == (1100, 1200)
    assert data.endswith(b"IEND\xaeB`\x82")
    assert run(["summarize", "--quiet", str(path), "--plot", str(tmp_path / "no/such.png")]) == (
        EXIT_OUTPUT
    )


def test_plot_without_matplotlib_is_refused_before_reading(sample, capsys, monkeypatch):
    monkeypatch.setattr("tallyloom.logs.plot.plotting_available", lambda: False)
    path, _ = sample
    assert run(["summarize", "--quiet", str(path), "--plot", "x.png"]) == EXIT_USAGE
    captured = capsys.readouterr()
    assert captured.out == ""
    assert "pip install matplotlib" in captured.err


def test_rich_tables_show_the_text_reports_cells(sample):
    console = pytest.importorskip("rich.console")
    path, _ = sample
    summary = LogSummary(Options())
    summary.read(str(path))
    data = report_data(summary)
    shown = console.Console(width=200, force_terminal=True, color_system=None, record=True)
    shown.print(rich_report(data))
    rendered = shown.export_text()
    text = text_report(data)
    for endpoint in data["endpoints"]:
        assert endpoint["key"] in rendered
        assert f"{endpoint['count']:,}" in text
        assert f"{endpoint['count']:,}" in rendered
    assert f"{data['clients']['distinct']:,}" in rendered
    # Texts from the log are shown as they are, never read as markup.
    data["endpoints"][0]["key"] = "GET /[bold]x[/bold]"
    shown.print(rich_report(data))
    assert "GET /[bold]x[/bold]" in shown.export_text()


@pytest.mark.parametrize(
    "environment, tables",
    [
        ({}, False),
        ({"FORCE_COLOR": "1"}, True),
        ({"TTY_COMPATIBLE": "1"}, True),
        ({"FORCE_COLOR": "1", "NO_COLOR": "1"}, True),
        ({"TTY_COMPATIBLE": "0", "FORCE_COLOR": "1"}, False),
    ],
)
def test_the_console_decides_between_tables_and_plain_text(
    sample, capsys, monkeypatch, environment, tables
):
    pytest.importorskip("rich.console")
    for name in ("FORCE_COLOR", "NO_COLOR", "TTY_COMPATIBLE", "TTY_INTERACTIVE"):
        monkeypatch.delenv(name, raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    path, _ = sample
    # Standard output is captured, as a pipe would take it: never a terminal by itself.
    assert run(["summarize", "--quiet", str(path)]) == EXIT_OK
    shown = capsys.readouterr().out
    assert ("\u2500" in shown) == tables  # the rules under the tables' headers
    assert ("\x1b[" in shown) == tables  # bold titles, even without colour


def test_without_rich_the_report_is_plain_text(sample, capsys, monkeypatch):
    monkeypatch.setenv("FORCE_COLOR", "1")
    monkeypatch.setitem(sys.modules, "rich.console", None)
    path, _ = sample
    assert run(["summarize", "--quiet", str(path)]) == EXIT_OK
    shown = capsys.readouterr().out
    assert "\u2500" not in shown
    assert "\x1b[" not in shown


def test_folders_and_globs_name_their_files(sample, tmp_path, capsys):
    path, _ = sample
    folder = tmp_path / "logs"
    folder.mkdir()
    lines = path.read_bytes().splitlines(keepends=True)
    for i in range(3):
        (folder / f"access-{i}.log").write_bytes(b"".join(lines[i::3]))
    for given in (folder, folder / "access-*.log", tmp_path / "*" / "access-?.log"):
        code, report, _ = summarize(capsys, given)
        assert code == EXIT_OK
        assert report["lines"]["parsed"] == LINES
        assert report["input"]["sources"] == [str(folder / f"access-{i}.log") for i in range(3)]
    code, _, err = summarize(capsys, tmp_path / "*.gz")
    assert code == EXIT_PARTIAL
    assert "no file matches" in err


@pytest.mark.parametrize("option", [["--accuracy", "2"], ["--interval", "1e-300"]])
def test_settings_out_of_range_are_usage_errors(sample, capsys, option):
    path, _ = sample
    code, report, err = summarize(capsys, path, *option)
    assert code == EXIT_USAGE
    assert report is None
    assert err.startswith("tallyloom: error: ")
    assert err.count("\n") == 1


def test_workers_leave_standard_input_to_the_command(sample, tmp_path, capsys, monkeypatch):
    path, _ = sample
    lines = path.read_bytes().splitlines(keepends=True)
    first, second = tmp_path / "a.log", tmp_path / "b.log"
    first.write_bytes(b"".join(lines[:1000]))
    second.write_bytes(b"".join(lines[1000:2000]))
    monkeypatch.setattr("sys.stdin", io.TextIOWrapper(io.BytesIO(b"".join(lines[2000:3500]))))
    code, report, _ = summarize(capsys, first, "-", second, "--workers", "2")
    assert code == EXIT_OK
    assert report["lines"]["parsed"] == 3500


def test_screen_timeline_merges_neighbouring_intervals(sample):
    path, _ = sample
    summary = LogSummary(Options())
    summary.read(str(path))
    every = report_data(summary)["timeline"]
    screen = report_data(summary, timeline_rows=10)["timeline"]
    assert len(every) == 60
    assert len(screen) <= 10 < len(every) // 4
    # Widths grow along round ones: five minutes would take 12 rows, a quarter of an hour 4.
    assert screen[0]["interval"] == 900
    assert all(row["start"] % 900 == 0 for row in screen)
    for row in screen:
        inside = [r for r in every if row["start"] <= r["start"] < row["start"] + row["interval"]]
        assert row["count"] == sum(r["count"] for r in inside)
        assert row["errors"] == sum(r["errors"] for r in inside)
        end = row["start"] + row["interval"]
        assert row["p99"] == summary.timeline.quantile(0.99, row["start"], end)


@pytest.mark.parametrize("argv", [["--version"], ["--version", "summarize"]])
def test_version(capsys, argv):
    """Alone it is answered before the parser is built; with a command, by the parser."""
    from importlib.metadata import version

    import tallyloom

    try:
        code = run(argv)
    except SystemExit as ended:
        code = ended.code
    assert code == 0
    assert tallyloom.__version__ == version("tallyloom")
    assert capsys.readouterr().out == f"tallyloom {tallyloom.__version__} (native engine)\n"


def command_with_closed(stream, *args):
    """The command run with a standard stream closed (`<&-` or `>&-` in a shell)."""
    closing = {"stdin": "<&-", "stdout": ">&-"}[stream]
    line = " ".join(shlex.quote(str(arg)) for arg in (sys.executable, "-m", "tallyloom", *args))
    return subprocess.run(
        ["bash", "-c", f"exec {line} {closing}"],
        check=False,
        capture_output=True,  # the shell closes the one asked for the command alone
        timeout=120,
    )


def test_closed_standard_input_is_an_input_error():
    done = command_with_closed("stdin", "summarize", "--quiet", "--json", "-")
    assert done.returncode == EXIT_NOTHING_PARSED
    warning, error = done.stderr.decode().splitlines()
    assert warning.startswith("tallyloom: warning: <stdin>: standard input is closed")
    assert error.startswith("tallyloom: error: no line was read")
    assert json.loads(done.stdout)["lines"]["read"] == 0


def test_closed_standard_output_fails_after_saving(sample, tmp_path):
    path, _ = sample
    state = tmp_path / "state.json"
    done = command_with_closed("stdout", "summarize", "--quiet", path, "--save", state)
    assert done.returncode == EXIT_OUTPUT
    assert done.stderr.endswith(b"standard output is closed\n")
    assert done.stderr.count(b"\n") == 1
    assert json.loads(state.read_text())["lines"]["parsed"] == LINES


@pytest.mark.parametrize("top", [str(10**21), "0"])
def test_top_out_of_range_is_a_usage_error(sample, capsys, top):
    path, _ = sample
    with pytest.raises(SystemExit) as ended:
        run(["summarize", "--quiet", str(path), "--top", top])
    assert ended.value.code == EXIT_USAGE
    assert "argument --top: must be" in capsys.readouterr().err


def test_error_quoting_a_line_stays_one_line(tmp_path, capsys):
    path = tmp_path / "odd.log"
    path.write_bytes(b"\x0b\x1b[31mred\rback\n")
    code, _, err = summarize(capsys, path, "--strict", "--format", "combined")
    assert code == EXIT_STRICT
    assert err == f"tallyloom: error: {path}:1: malformed line: \\x0b\\x1b[31mred\\rback\n"


def test_a_saved_summary_given_twice_is_warned_of(sample, tmp_path, capsys):
    path, _ = sample
    state = tmp_path / "state.json"
    assert summarize(capsys, path, "--save", state)[0] == EXIT_OK
    assert run(["report", "--json", str(state), str(tmp_path / "." / "state.json")]) == EXIT_OK
    captured = capsys.readouterr()
    assert json.loads(captured.out)["lines"]["parsed"] == 2 * LINES
    assert captured.err == (
        f"tallyloom: warning: {tmp_path / '.' / 'state.json'} is given twice: its requests count "
        "twice\n"
    )
