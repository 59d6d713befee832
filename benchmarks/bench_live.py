"""`tallyloom watch` following a fast log, a day of it in fixed memory, and the cost of scrapes.

  following  a log written at 200,000 lines/s (rotated by rename every two seconds) followed by
             `python -m tallyloom watch --quiet --serve`: lines/s written and read, how far
             behind it ends, and its CPU beside `tail -F` following the same log (the floor:
             reading alone); goal: at most one core, and it keeps up
  a day      24 hours of arrivals simulated at full speed (a clock of its own), 50 lines a
             simulated second with endpoints and clients that change every hour, a snapshot of
             the dashboard's figures every simulated minute: the process's RSS at each simulated
             hour, the sketches' bytes in it (the timeline gains an interval a minute, up to its
             1,440, then widens them), and the rest (less the most the sketches held) beside the
             first hour's; goal: flat
  scrapes    the same command following a log written at 20,000 lines/s, without scrapes and
             with one scrape of /metrics a second: its CPU both ways, and the CPU of one scrape
             (of many back to back) times one a second; goal: under 1 % of a core added

CPU is the followers' user and system time (every thread) over the wall time, from /proc.

Run: .venv/bin/python benchmarks/bench_live.py [--quick]
"""

import contextlib
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

from _timing import size
from tallyloom.live.follow import FollowedPath
from tallyloom.live.state import LiveSummary
from tallyloom.logs import Options
from tallyloom.logs.report import summary_bytes

ROOT = Path(__file__).resolve().parent.parent
GOAL_CORES = 1.0
GOAL_SCRAPE_SHARE = 0.01
TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
ROTATE_SECONDS = 2.0


def cpu_seconds(pid):
    """User and system seconds of a running process, all its threads."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_bytes():
    return int(Path("/proc/self/statm").read_text().split()[1]) * PAGE


def log_lines(count, seed, hour=0, stamp="18/Dec/2026:10:00:00"):
    """Combined log lines with their latency last; endpoints and clients change with `hour`."""
    rng = random.Random(seed)
    lines = []
    for i in range(count):
        endpoint = min(int(rng.expovariate(0.05)), 400)
        client = rng.randrange(50_000)
        status = rng.choice((200, 200, 200, 200, 200, 200, 304, 404, 500, 503))
        latency = rng.lognormvariate(-3.5, 1.0)
        lines.append(
            f"10.{hour}.{client >> 8}.{client & 255} - - [{stamp} +0000] "
            f'"GET /api/h{hour}/item/{endpoint}?page={i % 7} HTTP/1.1" {status} {512 + i % 900} '
            f'"-" "Mozilla/5.0 (X11; Linux x86_64)" {latency:.4f}\n'
        )
    return "".join(lines).encode()


class Follower:
    """`tallyloom watch` in a process of its own, serving its metrics on a free port."""

    def __init__(self, log):
        command = [sys.executable, "-m", "tallyloom", "watch", str(log), "--quiet"]
        command += ["--serve", "127.0.0.1:0"]
        self.process = subprocess.Popen(
            command, cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True
        )
        line = self.process.stderr.readline()
        found = re.search(r"serving (http://\S+)", line)
        if not found:
            raise RuntimeError(line + self.process.stderr.read())
        self.url = found.group(1)

    def lines_read(self):
        with urllib.request.urlopen(self.url, timeout=30) as response:
            text = response.read().decode()
        return int(re.search(r"^tallyloom_lines_read_total (\d+)$", text, re.MULTILINE).group(1))

    def cpu(self):
        return cpu_seconds(self.process.pid)

    def stop(self):
        self.process.terminate()
        self.process.communicate(timeout=60)


class Writer:
    """Appends lines at a steady rate, rotating the log by rename and create as it goes."""

    def __init__(self, log, lines):
        self.log = log
        self.lines = lines
        self.starts = [0]
        for i, byte in enumerate(lines):
            if byte == 10:
                self.starts.append(i + 1)
        self.count = len(self.starts) - 1
        self.written = 0

    def run(self, rate, seconds, rotate=True):
        tick = 0.01
        per_tick = max(1, round(rate * tick))
        out = os.open(self.log, os.O_WRONLY | os.O_APPEND | os.O_CREAT)
        start = next_tick = time.monotonic()
        rotated = start
        at = 0
        while time.monotonic() - start < seconds:
            end = at + per_tick
            if end <= self.count:
                os.write(out, self.lines[self.starts[at] : self.starts[end]])
            else:
                end -= self.count
                os.write(out, self.lines[self.starts[at] :] + self.lines[: self.starts[end]])
            at = end
            self.written += per_tick
            now = time.monotonic()
            if rotate and now - rotated >= ROTATE_SECONDS:
                # What a log rotation without compression does, the old file then removed.
                Path(self.log).rename(f"{self.log}.1")
                Path(f"{self.log}.1").unlink()
                os.close(out)
                out = os.open(self.log, os.O_WRONLY | os.O_APPEND | os.O_CREAT)
                rotated = now
            next_tick += tick
            time.sleep(max(0.0, next_tick - time.monotonic()))
        os.close(out)
        return time.monotonic() - start


def wait_caught_up(follower, written, limit=60.0):
    """Seconds until the follower has read every line written (None: not within `limit`)."""
    start = time.monotonic()
    while follower.lines_read() < written:
        if time.monotonic() - start > limit:
            return None
        time.sleep(0.05)
    return time.monotonic() - start


def following(log, lines, seed):
    """A new log, its writer (cycling through `lines` lines), and the command following it."""
    log.touch()
    return log, Writer(log, log_lines(lines, seed)), Follower(log)


def following_rows(folder):
    rate = size(200_000, 20_000)
    seconds = size(10.0, 1.5)
    log, writer, follower = following(folder / "access.log", size(200_000, 20_000), seed=1)
    tail = subprocess.Popen(
        ["tail", "-F", "-n", "0", str(log)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    )
    try:
        time.sleep(0.5)
        before = follower.cpu(), cpu_seconds(tail.pid)
        wall = writer.run(rate, seconds)
        after = follower.cpu(), cpu_seconds(tail.pid)
        read = follower.lines_read()
        catching_up = wait_caught_up(follower, writer.written)
    finally:
        tail.terminate()
        tail.wait()
        follower.stop()
    watch_cores = (after[0] - before[0]) / wall
    tail_cores = (after[1] - before[1]) / wall
    behind = "never caught up" if catching_up is None else f"{catching_up:.2f} s"
    return [
        ("lines/s written", f"{writer.written / wall:,.0f}", f"{rate:,} asked", "", ""),
        (
            "lines/s read by watch",
            f"{read / wall:,.0f}",
            f"{writer.written - read:,} behind at the end, caught up in {behind}",
            f"{read / writer.written:.3f}",
            "keeps up",
        ),
        (
            "watch CPU (cores)",
            f"{watch_cores:.3f}",
            f"tail -F {tail_cores:.3f}",
            f"{watch_cores / max(tail_cores, 1e-9):.1f}x",
            f"<= {GOAL_CORES:.0f}",
        ),
    ]


def day_rows():
    """RSS per simulated hour of a day of arrivals fed at full speed."""
    hours = size(24, 2)
    per_second = 50
    clock_now = [1_000_000.0]
    live = LiveSummary(Options(), clock=lambda: clock_now[0])
    folder = Path(tempfile.mkdtemp(prefix="tallyloom-day-"))
    log = folder / "access.log"
    log.touch()
    followed = FollowedPath(str(log), print, lambda: clock_now[0])
    followed.start()
    rows = []
    first = None
    most = 0
    start = time.perf_counter()
    with log.open("ab", buffering=0) as out:
        for hour in range(hours):
            # Blocks of lines with a placeholder for the time, new endpoints and clients hourly.
            templates = [
                log_lines(per_second, seed=hour * 64 + k, hour=hour, stamp="@STAMP@")
                for k in range(64)
            ]
            for second in range(3600):
                when = time.gmtime(1_766_000_000 + hour * 3600 + second)
                stamp = time.strftime("%d/%b/%Y:%H:%M:%S", when).encode()
                out.write(templates[second % 64].replace(b"@STAMP@", stamp))
                for piece in followed.poll():
                    live.add(piece)
                clock_now[0] += 1.0
                if second % 60 == 0:
                    live.snapshot(10, None, 60)
            # The file itself is not what is measured: it starts again every hour.
            out.truncate(0)
            for piece in followed.poll():
                live.add(piece)
            rss = rss_bytes()
            sketches = summary_bytes(live.summary) + sum(
                summary_bytes(slot) for _, slot in live.windows.slots
            )
            # The rest of the process: what must stay flat once the sketches are accounted for.
            # The heap keeps the most the sketches ever held (a timeline that widened frees
            # intervals for reuse, not to the system), so that is what is set apart.
            most = max(most, sketches)
            rest = rss - most
            first = first or rest
            intervals = len(live.summary.timeline.rows())
            beside = f"sketches {sketches / 2**20:.1f} MiB ({intervals} intervals); the rest"
            rows.append(
                (
                    f"hour {hour + 1}",
                    f"{rss / 2**20:.1f} MiB",
                    beside,
                    f"{rest / first:.3f}",
                    "flat",
                )
            )
    shutil.rmtree(folder)
    elapsed = time.perf_counter() - start
    rows.append(("simulated at", f"{hours * 3600 / elapsed:,.0f}x", "real time", "", ""))
    return rows


def scrape_rows(folder):
    rate = size(20_000, 5_000)
    seconds = size(20.0, 2.0)
    _, writer, follower = following(folder / "scraped.log", size(100_000, 10_000), seed=2)
    try:
        time.sleep(0.5)
        before = follower.cpu()
        wall = writer.run(rate, seconds, rotate=False)
        quiet = (follower.cpu() - before) / wall

        # The same again with a scrape a second, from a thread of this process.
        stop = threading.Event()

        def scrape_each_second():
            while not stop.wait(1.0):
                follower.lines_read()

        scraper = threading.Thread(target=scrape_each_second)
        before = follower.cpu()
        scraper.start()
        wall = writer.run(rate, seconds, rotate=False)
        stop.set()
        scraper.join()
        scraped = (follower.cpu() - before) / wall

        # One scrape's CPU, from many back to back.
        count = size(200, 20)
        before = follower.cpu()
        for _ in range(count):
            follower.lines_read()
        per_scrape = (follower.cpu() - before) / count
    finally:
        follower.stop()
    return [
        ("watch CPU, no scrapes (cores)", f"{quiet:.4f}", f"{rate:,} lines/s followed", "", ""),
        (
            "watch CPU, a scrape a second",
            f"{scraped:.4f}",
            "no scrapes",
            f"+{scraped - quiet:.4f}",
            f"< +{GOAL_SCRAPE_SHARE}",
        ),
        (
            "one scrape, once a second",
            f"{per_scrape:.4f}",
            f"{per_scrape * 1e3:.2f} ms CPU a scrape",
            "",
            f"< {GOAL_SCRAPE_SHARE}",
        ),
    ]


def show(title, rows):
    """Rows of (what, figure, what it stands beside, their ratio, the goal), as text."""
    print(title)
    print(f"  {'':30} {'figure':>12}   {'beside':56} {'ratio':>8}  goal")
    for label, value, beside, ratio, goal in rows:
        print(f"  {label:30} {value:>12}   {beside:56} {ratio:>8}  {goal}")
    print(flush=True)


def main():
    folder = Path(tempfile.mkdtemp(prefix="tallyloom-live-"))
    try:
        show("following a log written at a steady rate", following_rows(folder))
        show("a day of arrivals at full speed: RSS per simulated hour", day_rows())
        show("scraping /metrics once a second", scrape_rows(folder))
    finally:
        with contextlib.suppress(OSError):
            shutil.rmtree(folder)


if __name__ == "__main__":
    main()
