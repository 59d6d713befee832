"""`--html`: the report as one self-contained page, read back in headless Chromium."""

import html.parser
import json
import os
import random
from pathlib import Path

import pytest

from browser import Browser, chromium
from tallyloom.cli import EXIT_OK, EXIT_OUTPUT, run
from tallyloom.logs.demo import write_sample
from tallyloom.logs.html import html_report
from tallyloom.logs.report import report_data, seconds_text
from tallyloom.logs.summary import LogSummary

IN_CI = os.environ.get("CI", "") not in ("", "0", "false", "False", "FALSE")
HOSTILE_PATH = "/<img/src=//x.invalid/a.png>"
HOSTILE_LINES = (
    f'10.9.9.9 - - [01/Jun/2024:00:10:00 +0000] "GET {HOSTILE_PATH} HTTP/1.1" 200 512 "-" '
    '"<script>alert(1)</script>" 0.250\n'
    "<script>alert(2)</script>\n"
)


@pytest.fixture(scope="module")
def browser():
    binary = chromium()
    if binary is None:
        if IN_CI:
            pytest.fail("no chromium: scripts/setup.sh installs Debian's package")
        pytest.skip("no chromium (scripts/setup.sh installs Debian's package)")
    with Browser(binary) as opened:
        yield opened


@pytest.fixture(scope="module")
def sample_log(tmp_path_factory):
    """An hour of nginx log whose name, one path and one bad line are HTML."""
    path = tmp_path_factory.mktemp("log") / "access<b>.log"
    write_sample(path, 20_000, seed=3)
    with path.open("a", encoding="utf-8") as out:
        out.write(HOSTILE_LINES)
    return path


@pytest.fixture(scope="module")
def summary(sample_log):
    summary = LogSummary()
    summary.read(str(sample_log))
    return summary


def fake_panels():
    """A panel as the panels' contract has them, with text a browser would run if unescaped."""
    return {
        "agents": {
            "title": "User <em>agents</em>",
            "note": "a made-up panel",
            "rows": [
                {"agent": "curl/8.5.0", "class": "tool", "requests": 30, "share": 0.3},
                {
                    "agent": "<script>alert(3)</script>",
                    "class": "bot",
                    "requests": 5,
                    "share": 0.05,
                },
                {"agent": "Mozilla/5.0", "class": "browser", "requests": 65, "share": 0.65},
                {"agent": "unknown", "class": None, "requests": 0, "share": None},
            ],
        }
    }


def tags_of(page):
    """Every start tag of the page, by name."""
    found = []

    class Tags(html.parser.HTMLParser):
        def handle_starttag(self, tag, attrs):
            found.append((tag, dict(attrs)))

    Tags().feed(page)
    return found


def test_page_escapes_every_text_from_the_log(summary):
    data = report_data(summary, top=400)
    data["panels"] = fake_panels()
    data["filters"] = {"applied": ["--path '<b>*'"], "left_out": 7}
    page = html_report(data)
    tags = tags_of(page)
    assert [tag for tag, _ in tags if tag in ("script", "img", "em", "b")] == ["script"]
    # Nothing on the page names anything to load.
    assert not [attrs for _, attrs in tags if {"src", "href"} & set(attrs)]
    for text in ("access&lt;b&gt;.log", "&lt;img/src=//x.invalid/a.png&gt;", "User &lt;em&gt;"):
        assert text in page


def test_page_from_a_report_alone_draws_its_named_percentiles(summary):
    page = html_report(report_data(summary))
    assert 'id="percentiles"' in page
    assert 'id="histogram"' not in page  # the sketch's bins come with the summary only


@pytest.mark.parametrize("empty", ["latency", "timeline"])
def test_page_without_latencies_or_timestamps(summary, empty):
    data = report_data(summary)
    data[empty] = None if empty == "latency" else []
    data["slo"] = None
    page = html_report(data)
    assert ("No request in this input had a latency" in page) == (empty == "latency")
    assert ('id="timeline-chart"' in page) == (empty != "timeline")


def test_unwritable_html_is_an_output_error(sample_log, tmp_path, capsys):
    path = tmp_path / "no" / "such" / "report.html"
    assert run(["summarize", "--quiet", str(sample_log), "--html", str(path)]) == EXIT_OUTPUT
    assert str(path) in capsys.readouterr().err


def test_page_names_a_log_whose_name_is_not_utf8(sample_log, tmp_path):
    log = Path(os.fsdecode(bytes(tmp_path) + b"/access-\xff.log"))
    log.write_bytes(sample_log.read_bytes())
    page = tmp_path / "report.html"
    assert run(["summarize", "--quiet", str(log), "--html", str(page)]) == EXIT_OK
    assert "access-\\udcff.log" in page.read_text(encoding="utf-8")


def hover_tip(browser, row):
    """The timeline's hover values with the mouse over interval `row`, by name."""
    x, y = browser.evaluate(
        "(() => { const svg = document.querySelector('#timeline-chart svg');"
        " svg.scrollIntoView({block: 'center'}); const area = svg.querySelector('.hover');"
        f" const x = Number(area.dataset.x.split(' ')[{row}]);"
        " const y = Number(area.getAttribute('y')) + 20;"
        " const p = new DOMPoint(x, y).matrixTransform(svg.getScreenCTM());"
        " return [p.x, p.y]; })()"
    )
    browser.mouse("mouseMoved", x, y)
    index, lines = browser.evaluate(
        "(() => { const tip = document.querySelector('#timeline-chart .tip');"
        " return [Number(tip.dataset.index), tip.hidden ? [] :"
        " Array.from(tip.children, (line) => [line.firstChild.textContent,"
        " line.lastChild.textContent])]; })()"
    )
    assert index == row
    return dict(lines)


def text_of(browser, selector):
    return browser.evaluate(f"document.querySelector({json.dumps(selector)}).textContent")


def column(browser, table, index):
    """A table's column as shown now: the sorting value of numbers, the text of text."""
    return browser.evaluate(
        f"Array.from(document.querySelectorAll('#{table} tbody tr'), (row) =>"
        f" row.cells[{index}].dataset.v ?? row.cells[{index}].textContent)"
    )


def sorts_on_click(browser, table, index):
    """The column's values after one click on its header, and after a second."""
    header = f"#{table} thead th:nth-child({index + 1}) button"
    browser.click(header)
    first = column(browser, table, index)
    browser.click(header)
    return first, column(browser, table, index)


def test_command_writes_a_page_that_shows_its_json_report(browser, sample_log, tmp_path, capsys):
    page = tmp_path / "report.html"
    arguments = ["summarize", "--quiet", str(sample_log), "--top", "400", "--slo", "1", "--json"]
    assert run([*arguments, "--html", str(page)]) == EXIT_OK
    data = json.loads(capsys.readouterr().out)
    browser.load(page)
    browser.screenshot(tmp_path / "report.png")
    assert browser.problems(page) == []

    def shown(selector):
        return browser.evaluate(f"document.querySelector({json.dumps(selector)}).dataset.v")

    assert int(shown("#overview-parsed .value")) == data["lines"]["parsed"] > 20_000
    assert float(shown("#overview-p99 .value")) == data["latency"]["p99"]
    assert int(shown("#overview-slo .value")) == data["slo"]["over"] > 0
    top = data["endpoints"][0]
    assert column(browser, "endpoints-table", 0)[0] == top["key"]
    assert int(column(browser, "endpoints-table", 1)[0]) == top["count"]
    hostile = [e for e in data["endpoints"] if e["key"] == f"GET {HOSTILE_PATH}"]
    assert hostile
    assert f"GET {HOSTILE_PATH}" in column(browser, "endpoints-table", 0)
    assert browser.evaluate("document.title") == f"tallyloom report: {sample_log}"

    busiest = max(range(len(data["timeline"])), key=lambda i: data["timeline"][i]["errors"])
    row = data["timeline"][busiest]
    tip = hover_tip(browser, busiest)
    assert tip["requests"] == f"{row['count']:,}"
    assert tip["5xx"] == f"{row['errors']:,}"
    assert tip["p99"] == seconds_text(row["p99"])

    counts = [e["count"] for e in data["endpoints"]]
    descending, ascending = sorts_on_click(browser, "endpoints-table", 1)
    assert [int(v) for v in descending] == sorted(counts, reverse=True)
    assert [int(v) for v in ascending] == sorted(counts)
    # The hover values stay those of time order after a sort of the timeline's table.
    sorts_on_click(browser, "timeline-table", 1)
    assert hover_tip(browser, busiest)["requests"] == f"{row['count']:,}"
    assert browser.problems(page) == []


def test_panels_render_and_sort(browser, summary, tmp_path):
    data = report_data(summary)
    data["panels"] = fake_panels()
    data["panels"]["referrers"] = {"title": "Referrers", "note": "by host", "rows": []}
    data["filters"] = {"applied": ["status 5xx", "<i>path</i> /api/*"], "left_out": 1234}
    data["lines"]["filtered"] = 1234
    data["bytes"] = 987_654
    rng = random.Random(5)
    for row in data["timeline"]:
        row["bytes"] = rng.randrange(10**6)
    for endpoint in data["endpoints"]:
        endpoint["bytes"] = rng.randrange(10**6)
    page = tmp_path / "panels.html"
    page.write_text(html_report(data), encoding="utf-8")
    browser.load(page)
    assert browser.problems(page) == []

    table = "panel-agents-table"
    assert text_of(browser, "#panel-agents h2") == "User <em>agents</em>"
    assert column(browser, table, 0)[1] == "<script>alert(3)</script>"
    descending, ascending = sorts_on_click(browser, table, 2)
    assert descending == ["65", "30", "5", "0"]
    assert ascending == ["0", "5", "30", "65"]
    # A missing value sorts last both ways.
    descending, ascending = sorts_on_click(browser, table, 3)
    assert descending[-1] == ascending[-1] == ""
    a_to_z, _ = sorts_on_click(browser, table, 0)
    assert a_to_z == sorted(a_to_z, key=str.casefold)

    assert "None in this input" in text_of(browser, "#panel-referrers")
    assert "1,234 filtered" in text_of(browser, "#overview-parsed")
    filters = text_of(browser, "#filters")
    assert "left out 1,234 lines" in filters
    assert "<i>path</i> /api/*" in filters
    assert int(browser.evaluate("document.querySelector('#overview-bytes .value').dataset.v")) == (
        987_654
    )
    assert "bytes" in hover_tip(browser, 0)
    assert browser.problems(page) == []


def test_report_command_writes_the_page_of_saved_summaries(sample_log, tmp_path, capsys):
    state, page = tmp_path / "state.json", tmp_path / "report.html"
    run(["summarize", "--quiet", str(sample_log), "--save", str(state)])
    capsys.readouterr()
    assert run(["report", "--quiet", str(state), str(state), "--html", str(page)]) == EXIT_OK
    text = page.read_text(encoding="utf-8")
    assert 'id="timeline-chart"' in text
    assert 'id="histogram"' in text
