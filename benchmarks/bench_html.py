"""How fast `tallyloom summarize --html`'s page opens in headless Chromium, for a 30-day log.

Writes a combined log (plus $request_time) spread over 30 days, so the timeline holds its most
intervals (1,440 of 30 minutes), and makes its page. Then loads it in Debian's Chromium a few
times, beside:

  floor  an empty page, the least any file takes to open
  peer   goaccess's HTML report of the same log (if goaccess is on PATH)

Each figure is the least time from navigation to the end of the load event (in ms, as the page's
own performance timing has it) of a few loads, with the page's size.

Run: .venv/bin/python benchmarks/bench_html.py [--quick] [--lines N] [--keep DIR]
"""

import argparse
import math
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_logs import goaccess_command

from _timing import QUICK, print_table, size
from tallyloom.logs import LogSummary, report_data
from tallyloom.logs.html import write_html

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from browser import Browser, chromium

DAYS = 30
GOAL_MS = 1000.0
LOADS = 2 if QUICK else 7
_START = 1_717_200_000  # 2024-06-01 00:00:00 UTC


def write_log(path, lines):
    """`lines` requests over DAYS days: 300 endpoints, a daily swell, log-normal latencies."""
    rng = random.Random(11)
    endpoints = [f"/api/v1/{('users', 'orders', 'items')[i % 3]}/{i}" for i in range(300)]
    span = DAYS * 86400
    with path.open("w", encoding="utf-8") as out:
        chunk = []
        for i in range(lines):
            second = i * span // lines
            daily = 1 + 0.5 * math.sin(2 * math.pi * second / 86400)
            latency = rng.lognormvariate(math.log(0.02 * daily), 0.7)
            status = 200 if rng.random() > 0.01 * daily else 503
            when = time.strftime("%d/%b/%Y:%H:%M:%S +0000", time.gmtime(_START + second))
            path_ = endpoints[min(int(rng.paretovariate(1.2)) - 1, 299)]
            chunk.append(
                f'10.0.{i % 251}.{i % 241} - - [{when}] "GET {path_} HTTP/1.1" {status} '
                f'{rng.randrange(200, 20000)} "-" "curl/8.5.0" {latency:.3f}\n'
            )
            if len(chunk) == 50_000:
                out.write("".join(chunk))
                chunk.clear()
        out.write("".join(chunk))


def goaccess_page(log, path):
    """The HTML report goaccess makes of the log, or None without goaccess."""
    # bench_logs's command with the output of another kind: goaccess tells it by its name.
    argv = [*goaccess_command(log, path.parent)[:-2], "-o", str(path)]
    try:
        subprocess.run(argv, check=True, capture_output=True)
    except FileNotFoundError:
        return None
    return path


def load_ms(browser, page, own=True):
    """The least load time of a few loads, ms, as the page's performance timing has it.

    One of ours must load without a console error or a request.
    """
    best = math.inf
    for _ in range(LOADS):
        browser.load(page)
        timing = "performance.getEntriesByType('navigation')[0].loadEventEnd"
        best = min(best, browser.evaluate(timing))
        if own and browser.problems(page):
            raise SystemExit(f"{page.name}: {browser.problems(page)}")
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=size(1_000_000, 30_000))
    parser.add_argument("--quick", action="store_true", help="little data, quick")
    parser.add_argument("--keep", metavar="DIR", help="write the log and pages here, and keep them")
    arguments = parser.parse_args()
    binary = chromium()
    if binary is None:
        print("no chromium: scripts/setup.sh installs Debian's package; nothing measured")
        return
    with tempfile.TemporaryDirectory(prefix="tallyloom-bench-html-") as scratch:
        folder = Path(arguments.keep or scratch)
        folder.mkdir(parents=True, exist_ok=True)
        log = folder / "access.log"
        write_log(log, arguments.lines)
        page, floor = folder / "report.html", folder / "empty.html"
        summary = LogSummary()
        summary.read(str(log))
        data = report_data(summary)
        write_html(summary, data, str(page))
        floor.write_text('<!DOCTYPE html><html lang="en"><title>empty</title></html>')
        peer = goaccess_page(log, folder / "goaccess.html")
        with Browser(binary) as browser:
            report = load_ms(browser, page)
            bare = load_ms(browser, floor)
            other = load_ms(browser, peer, own=False) if peer else None
        mb = page.stat().st_size / 1e6
        intervals = len(data["timeline"])
        print(f"{arguments.lines:,} lines over {DAYS} days: {intervals:,} timeline intervals")
        print_table(
            f"Opening the page (ms from navigation to the end of its load event; least of {LOADS})",
            "ms",
            [
                (
                    f"tallyloom --html ({mb:.1f} MB)",
                    report,
                    "an empty page",
                    bare,
                    f"< {GOAL_MS:.0f} ms",
                ),
                (
                    f"tallyloom --html ({mb:.1f} MB)",
                    report,
                    "goaccess's HTML report",
                    other,
                    "",
                ),
            ],
        )


if __name__ == "__main__":
    main()
