"""Measures the figures README.md quotes and writes them into it.

- estimate()'s mean overcount just past its switch to the raw estimate, at the worst length, at
  precisions 10, 12 and 14, over the streams of benchmarks/bench_hyperloglog_bias.py;
- the peak resident memory of `tallyloom summarize` over one million generated access-log lines
  and over ten million on standard input, as benchmarks/bench_logs.py measures it;
- docs/html-report.png: the top of `tallyloom summarize --html`'s page for the demo's million
  lines, as Debian's headless Chromium shows it (tests/browser.py drives it).

Each figure stands in a sentence of the README that SENTENCES gives; only the numbers are
replaced, every other character (line breaks too) stays. `--show` prints the figures and writes
nothing; `--only NAME` makes one figure (or only the screenshot). The tests check that every
sentence is in the README, so this script can find it.

Usage: .venv/bin/python scripts/readme-figures.py [--show] [--only NAME]
"""

import argparse
import re
import subprocess
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path
from subprocess import DEVNULL

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
BENCHMARKS = ROOT / "benchmarks"
SCREENSHOT = ROOT / "docs" / "html-report.png"

# The sentences that hold figures; {name} stands for a number, a space for any white space.
SENTENCES = {
    "overcount": (
        "on average +{p10} % at precision 10, +{p12} % at 12 and +{p14} % at 14 at the worst"
        " count, measured by `scripts/readme-figures.py`"
    ),
    "memory": "a {million} MB peak for one million lines and {ten_million} MB for ten million",
}


def pattern(sentence: str) -> re.Pattern[str]:
    """The sentence as a regular expression, each {name} a named group of digits."""
    parts = re.split(r"\{(\w+)\}", sentence)
    expression = "".join(
        rf"(?P<{part}>[\d.]+)" if index % 2 else r"\s+".join(map(re.escape, part.split(" ")))
        for index, part in enumerate(parts)
    )
    return re.compile(expression)


def overcounts() -> dict[str, str]:
    """estimate()'s worst mean overcount past its switch, in percent, by precision."""
    from bench_hyperloglog_bias import measure, streams_at, worst_overcount_past_switch

    figures = {}
    for precision in (10, 12, 14):
        excess, _ = worst_overcount_past_switch(
            precision, measure(precision, streams_at(precision))
        )
        figures[f"p{precision}"] = f"{excess * 100:.1f}"
    return figures


def memory() -> dict[str, str]:
    """The command's peak RSS in MB over one and over ten million lines."""
    from bench_logs import command, write_logs

    lines = 1_000_000
    summarize = [sys.executable, "-m", "tallyloom", "summarize", "--quiet", "--json"]
    with tempfile.TemporaryDirectory(prefix="tallyloom-figures-") as scratch:
        log = str(write_logs(Path(scratch), lines)["log"])
        once = command("one million lines", lines, 1, [*summarize, log])
        tenfold = command(
            "ten million lines", 10 * lines, 1, [*summarize, "-"], stdin_from=["cat", *[log] * 10]
        )
    return {"million": f"{once.rss / 2**20:.0f}", "ten_million": f"{tenfold.rss / 2**20:.0f}"}


MEASURES: dict[str, Callable[[], dict[str, str]]] = {"overcount": overcounts, "memory": memory}


def screenshot(path: Path) -> None:
    """The HTML report of the demo's log, from its top to the end of its timeline, as a PNG."""
    sys.path.insert(0, str(ROOT / "tests"))
    from browser import Browser, chromium
    from tallyloom.logs.demo import write_sample

    binary = chromium()
    if binary is None:
        raise SystemExit("no chromium: scripts/setup.sh installs Debian's package")
    with tempfile.TemporaryDirectory(prefix="tallyloom-figures-") as scratch:
        log, page = Path(scratch) / "access.log", Path(scratch) / "report.html"
        write_sample(log, 1_000_000, seed=7)
        summarize = [sys.executable, "-m", "tallyloom", "summarize", "--quiet", "--slo", "1"]
        # From the log's folder, so that the page names it as a reader would.
        subprocess.run(
            [*summarize, log.name, "--html", page.name], cwd=scratch, stdout=DEVNULL, check=True
        )
        with Browser(binary) as browser:
            browser.load(page)
            bottom = browser.evaluate("document.getElementById('timeline').offsetTop")
            height = browser.evaluate("document.getElementById('timeline').offsetHeight")
            browser.screenshot(path, bottom + height + 12)


def rewrite(text: str, name: str, figures: dict[str, str]) -> str:
    """The text with the numbers of its one sentence `name` replaced by `figures`."""
    found = list(pattern(SENTENCES[name]).finditer(text))
    if len(found) != 1:
        raise SystemExit(f"README.md has {len(found)} sentences of {name!r}, not one")
    match = found[0]
    # From the last group back, so the earlier spans stay where they are.
    for group in sorted(figures, key=match.start, reverse=True):
        text = text[: match.start(group)] + figures[group] + text[match.end(group) :]
    return text


def main() -> None:
    """Measures every figure, then writes them all."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--show", action="store_true", help="print the figures, write nothing")
    parser.add_argument("--only", choices=[*MEASURES, "screenshot"], help="make this one only")
    arguments = parser.parse_args()
    sys.path.insert(0, str(BENCHMARKS))
    text = README.read_text(encoding="utf-8")
    for name, measure in MEASURES.items():
        if arguments.only in (None, name):
            figures = measure()
            print(name, figures)
            text = rewrite(text, name, figures)
    if arguments.show:
        return
    if arguments.only != "screenshot":
        README.write_text(text, encoding="utf-8")
        print("wrote README.md")
    if arguments.only in (None, "screenshot"):
        screenshot(SCREENSHOT)
        print(f"wrote {SCREENSHOT.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
