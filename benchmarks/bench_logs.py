"""`tallyloom summarize` beside the floors and the peers found on this machine, on generated logs.

Writes one access log three ways with the same rows: nginx combined plus $request_time (and
its gzip), nginx's JSON lines, and CSV for DuckDB. Then times, on one core where the tool allows:

  floors   reading the file in 4 MB blocks; `cat` and `wc -l`; `gzip -dc`; the standard
           library's zlib, isal's and zlib-ng's if installed, inflating alone (nothing
           parsed); `python -c pass` for the command's start-up
  tallyloom  the inputs read plus the report in this process (one thread, and as many as
           the cores), and `python -m tallyloom summarize --json` as a command (whose peak
           RSS is its own), per format; for gzip, in this process with each inflater it can
           use, beside that inflater alone; `tallyloom --version` and a one-line log
  peers    goaccess (if on PATH) over the combined log; DuckDB and polars (if installed) on
           one thread: count, quantiles of the latency at five ranks, max and the distinct
           clients over the CSV, as a command and as the query alone in this process
  memory   the command's peak RSS over N lines and over the same log ten times (10 N) on stdin
  panels   the figures each tool gives for the same panels of the combined log (requests,
           bytes, status codes, top clients, top paths, 404 paths) beside its CPU time and peak
           RSS: tallyloom's report, goaccess's JSON report, and DuckDB's exact GROUP BY queries
           over the CSV loaded once (1 thread)

Each row gives lines per second of wall time and per CPU second (user + system of all threads),
the peak RSS of commands, and how many times faster tallyloom is. The machine may be shared:
the least wall time and the least CPU time of a few runs are kept (each its own best), and the
CPU-second figures are the steadier ones.

Run: .venv/bin/python benchmarks/bench_logs.py [--quick] [--lines N] [--keep DIR]
"""

import argparse
import contextlib
import importlib
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from tallyloom.logs import Options, report_data
from tallyloom.logs import reader as reader_module
from tallyloom.logs.reader import BLOCK_BYTES, FAST_GZIP_READERS, gzip_reader
from tallyloom.logs.sources import read_sources
from tallyloom.logs.threads import usable_cores

# The goals.
GOAL_COMBINED_LINES_PER_S = 5e6
GOAL_START_CPU_S = 0.040
GOAL_THREADS_WALL = 1.7
GOAL_THREADS_CPU = 1.15
GOAL_JSON_LINES_PER_S = 1e6
GOAL_VS_GOACCESS = 50.0
GOAL_VS_DUCKDB = 2.5
GOAL_GZIP_SHARE = 0.8
GOAL_PEAK_RSS = 64 << 20

_ENDPOINTS = 500
_CLIENTS = 200_000
# User agents as browsers and tools write them, in over a hundred versions.
_AGENTS = [
    *(
        f"Mozilla/5.0 ({system}) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{major}.0."
        f"{build}.{patch} Safari/537.36"
        for system in (
            "Windows NT 10.0; Win64; x64",
            "X11; Linux x86_64",
            "Macintosh; Intel Mac OS X 10_15_7",
        )
        for major, build, patch in zip(range(100, 130), range(5000, 6500, 50), range(30))
    ),
    *(
        f"Mozilla/5.0 (iPhone; CPU iPhone OS {major}_{minor} like Mac OS X) AppleWebKit/605.1.15 "
        f"(KHTML, like Gecko) Version/{major}.{minor} Mobile/15E148 Safari/604.1"
        for major in range(14, 18)
        for minor in range(6)
    ),
    *(f"curl/8.{minor}.0" for minor in range(10)),
    *(f"python-requests/2.{minor}.0" for minor in range(20, 33)),
    "Go-http-client/1.1",
]
# Most requests come with no referer.
_REFERERS = ["-"] * 60 + [f"https://www.example.com/page/{i}" for i in range(40)]
_START = 1_717_200_000  # 2024-06-01 00:00:00 UTC


# The data.


def rows(first, n, total):
    """Rows first.. first + n of `total` requests spread over one hour.

    Zipf endpoints and clients, log-normal latencies per endpoint, a slow tail of timeouts.
    """
    rng = np.random.default_rng(first)
    endpoint = (rng.zipf(1.2, n) - 1) % _ENDPOINTS
    client = (rng.zipf(1.1, n) - 1) % _CLIENTS
    speed = rng.lognormal(np.log(0.02), 0.8, _ENDPOINTS)
    latency = rng.lognormal(np.log(speed[endpoint]), 0.6)
    slow = rng.random(n) < 0.01
    latency[slow] = rng.uniform(1.0, 8.0, int(slow.sum()))
    status = rng.choice([200, 301, 404, 500], n, p=[0.9, 0.03, 0.06, 0.01])
    status[slow & (latency > 5)] = 504
    return {
        "second": ((first + np.arange(n)) * 3600 // total).tolist(),
        "endpoint": endpoint.tolist(),
        "client": client.tolist(),
        "latency": np.round(latency, 3).tolist(),
        "status": status.tolist(),
        "size": rng.integers(200, 20_000, n).tolist(),
        "page": rng.integers(0, 5, n).tolist(),
        "referer": rng.integers(0, len(_REFERERS), n).tolist(),
    }


def _endpoints():
    kinds = ("users", "orders", "items", "search", "carts")
    methods = ("GET", "GET", "GET", "POST", "PUT", "DELETE")
    return [
        (methods[i % len(methods)], f"/api/v1/{kinds[i % len(kinds)]}/{i}")
        for i in range(_ENDPOINTS)
    ]


def _address(c):
    return f"10.{c >> 16}.{(c >> 8) & 255}.{c & 255}" if c % 7 else f"2001:db8::{c:x}"


def write_logs(folder, n):
    """The combined log, its gzip, the JSON lines and the CSV, each in blocks of rows."""
    endpoints = _endpoints()
    clf = [time.strftime("%d/%b/%Y:%H:%M:%S +0000", time.gmtime(_START + s)) for s in range(3600)]
    iso = [time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(_START + s)) for s in range(3600)]
    paths = {kind: folder / f"access.{kind}" for kind in ("log", "jsonl", "csv")}
    with contextlib.ExitStack() as files:
        out = {kind: files.enter_context(path.open("w")) for kind, path in paths.items()}
        # Every field of the log line, as a CSV export of the same requests would have them.
        out["csv"].write("time,client,method,uri,protocol,status,size,referer,agent,latency\n")
        step = 200_000
        for first in range(0, n, step):
            r = rows(first, min(step, n - first), n)
            columns = zip(*(r[name] for name in ("second", "endpoint", "client", "latency")))
            extra = zip(r["status"], r["size"], r["page"], r["referer"])
            combined, jsonl, csv = [], [], []
            for (second, e, c, latency), (status, size, page, referer) in zip(columns, extra):
                method, path = endpoints[e]
                address = _address(c)
                agent = _AGENTS[c * 7919 % len(_AGENTS)]
                came_from = _REFERERS[referer]
                combined.append(
                    f'{address} - - [{clf[second]}] "{method} {path}?page={page} HTTP/1.1" '
                    f'{status} {size} "{came_from}" "{agent}" {latency:.3f}\n'
                )
                jsonl.append(
                    f'{{"time_iso8601":"{iso[second]}","remote_addr":"{address}",'
                    f'"request":"{method} {path}?page={page} HTTP/1.1","status":{status},'
                    f'"body_bytes_sent":{size},"http_referer":"{came_from}",'
                    f'"http_user_agent":"{agent}","request_time":{latency:.3f}}}\n'
                )
                csv.append(
                    f"{iso[second]},{address},{method},{path}?page={page},HTTP/1.1,{status},"
                    f'{size},{came_from},"{agent}",{latency}\n'
                )
            out["log"].write("".join(combined))
            out["jsonl"].write("".join(jsonl))
            out["csv"].write("".join(csv))
    paths["gz"] = folder / "access.log.gz"
    with paths["gz"].open("wb") as gz:
        subprocess.run(["gzip", "-6", "-c", str(paths["log"])], stdout=gz, check=True)
    return paths


# Measuring.


@dataclass
class Figure:
    """One measured row: lines per wall second and per CPU second, and a command's peak RSS."""

    name: str
    lines: int
    wall: float
    cpu: float
    rss: int | None = None
    note: str = ""

    @property
    def per_s(self):
        return self.lines / self.wall

    @property
    def per_cpu_s(self):
        return self.lines / self.cpu if self.cpu > 0 else float("nan")


def in_process(name, lines, rounds, action):
    """The least wall and CPU time (of all its threads) of `rounds` runs of `action`, here."""
    best = None
    for _ in range(rounds):
        wall, cpu = time.perf_counter(), time.process_time()
        action()
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        best = (wall, cpu) if best is None else (min(best[0], wall), min(best[1], cpu))
    return Figure(name, lines, *best)


# A child's peak RSS counts the memory of the process it was forked from, so commands are
# started by this small launcher rather than by the benchmark (which holds generated rows): it
# forks the command and writes its wall time, CPU time, peak RSS and exit status to a file.
_LAUNCHER = """
import json, os, sys, time
start = time.perf_counter()
pid = os.fork()
if pid == 0:
    os.execvp(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as out:
    json.dump({"wall": time.perf_counter() - start, "cpu": usage.ru_utime + usage.ru_stime,
               "rss": usage.ru_maxrss * 1024, "code": os.waitstatus_to_exitcode(status)}, out)
"""


def command(name, lines, rounds, argv, stdin_from=None, note=""):
    """The least wall and CPU time of `rounds` runs of a command, and its peak RSS."""
    best = None
    peak = 0
    with tempfile.NamedTemporaryFile(suffix=".json") as measured:
        for _ in range(rounds):
            feeder = None
            stdin = subprocess.DEVNULL
            if stdin_from is not None:
                feeder = subprocess.Popen(stdin_from, stdout=subprocess.PIPE)
                stdin = feeder.stdout
            launch = [sys.executable, "-I", "-S", "-c", _LAUNCHER, measured.name, *argv]
            subprocess.run(
                launch,
                stdin=stdin,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
                check=True,
            )
            if feeder is not None:
                feeder.stdout.close()
                feeder.wait()
            result = json.loads(Path(measured.name).read_text())
            if result["code"] != 0:
                raise SystemExit(f"{name}: {argv[0]} exited with {result['code']}")
            peak = max(peak, result["rss"])
            wall, cpu = result["wall"], result["cpu"]
            best = (wall, cpu) if best is None else (min(best[0], wall), min(best[1], cpu))
    return Figure(name, lines, *best, rss=peak, note=note)


def read_blocks(path, opener, **options):
    def run():
        with opener(path, "rb", **options) as f:
            buffer = bytearray(BLOCK_BYTES)
            while f.readinto(buffer):
                pass

    return run


def inflate_only(path, reader):
    def run():
        with path.open("rb", buffering=0) as raw:
            decoded = reader(raw)
            while decoded.read(BLOCK_BYTES):
                pass

    return run


def summarize_in_process(path, options=None, threads=1):
    def run():
        report_data(read_sources([str(path)], options or Options(), threads=threads).summary)

    return run


def inflater_choices():
    """(label, the reader's fast gzip readers) per inflater installed, the reader's own first.

    The last is the standard library's ("zlib"), with no fast reader left to choose.
    """
    choices = []
    for index, (label, module) in enumerate(FAST_GZIP_READERS):
        if importlib.util.find_spec(module.partition(".")[0]) is not None:
            choices.append((label, FAST_GZIP_READERS[index:]))
    return [*choices, ("zlib", ())]


def with_gzip_readers(readers, action):
    """`action` with the reader choosing among `readers` only."""

    def run():
        with contextlib.ExitStack() as stack:
            stack.callback(setattr, reader_module, "FAST_GZIP_READERS", FAST_GZIP_READERS)
            reader_module.FAST_GZIP_READERS = readers
            action()

    return run


def _duckdb_query(csv):
    return (
        "SELECT count(*), approx_quantile(latency, [0.5, 0.9, 0.95, 0.99, 0.999]), max(latency), "
        f"approx_count_distinct(client) FROM read_csv('{csv}')"
    )


def duckdb_command(csv):
    script = (
        "import duckdb; c = duckdb.connect(); c.execute('SET threads = 1'); "
        f"print(c.sql({_duckdb_query(csv)!r}).fetchall())"
    )
    return [sys.executable, "-c", script]


def duckdb_in_process(csv):
    """The query alone, in this process: without the start-up and import the command pays."""
    duckdb = importlib.import_module("duckdb")
    connection = duckdb.connect()
    connection.execute("SET threads = 1")
    return lambda: connection.sql(_duckdb_query(csv)).fetchall()


_POLARS_QUERY = (
    "import polars as pl; frame = pl.scan_csv({csv!r}).select(pl.len(), "
    "*[pl.col('latency').quantile(q).alias(str(q)) for q in (0.5, 0.9, 0.95, 0.99, 0.999)], "
    "pl.col('latency').max().alias('max'), pl.col('client').approx_n_unique()).collect()"
)


def polars_command(csv):
    # Its thread pool is sized from the environment when polars is imported.
    query = _POLARS_QUERY.format(csv=str(csv))
    script = f"import os; os.environ['POLARS_MAX_THREADS'] = '1'; {query}"
    return [sys.executable, "-c", script]


GOACCESS_FORMAT = '%h %^[%d:%t %^] "%r" %s %b "%R" "%u" %T'


def goaccess_command(log, folder):
    return [
        "goaccess",
        str(log),
        "--no-global-config",
        f"--log-format={GOACCESS_FORMAT}",
        "--date-format=%d/%b/%Y",
        "--time-format=%T",
        # Paths without their query, as tallyloom's endpoints.
        "--no-query-string",
        "-o",
        str(folder / "goaccess.json"),
    ]


# Each panel as DuckDB answers it exactly, over the CSV loaded once.
_DUCKDB_PANELS = {
    "totals": "SELECT count(*), sum(size) FROM log",
    "status": "SELECT status, count(*) AS n FROM log GROUP BY status ORDER BY n DESC, status",
    "clients": "SELECT client, count(*) AS n FROM log GROUP BY client ORDER BY n DESC, client",
    "paths": "SELECT split_part(uri, '?', 1) AS p, count(*) AS n FROM log GROUP BY p "
    "ORDER BY n DESC, p",
    "404 paths": "SELECT split_part(uri, '?', 1) AS p, count(*) AS n FROM log WHERE status = 404 "
    "GROUP BY p ORDER BY n DESC, p",
}


def duckdb_panels_command(csv, out):
    script = (
        "import duckdb, json; c = duckdb.connect(); c.execute('SET threads = 1'); "
        'c.execute("CREATE TABLE log AS SELECT client, uri, status, size FROM '
        f"read_csv('{csv}')\"); "
        f"queries = {_DUCKDB_PANELS!r}; "
        "answers = {name: c.sql(q).limit(5).fetchall() for name, q in queries.items()}; "
        f"open({str(out)!r}, 'w').write(json.dumps(answers, default=str))"
    )
    return [sys.executable, "-c", script]


# Printing.


def _mb(value):
    return "-" if value is None else f"{value / (1 << 20):,.0f} MB"


def print_table(title, figures, reference):
    print(f"\n{title}")
    print(
        f"  {'':<44} {'lines/s':>10} {'lines/CPU-s':>12} {'peak RSS':>9}  tallyloom is (per CPU-s)"
    )
    for f in figures:
        ratio = reference.per_cpu_s / f.per_cpu_s if f is not reference else None
        shown = "" if ratio is None else f"{ratio:6.2f}x"
        print(
            f"  {f.name:<44} {f.per_s / 1e6:8.2f} M {f.per_cpu_s / 1e6:10.2f} M {_mb(f.rss):>9}  "
            f"{shown} {f.note}"
        )


def _top(pairs, shown=3):
    return ", ".join(f"{key} {count:,}" for key, count in list(pairs)[:shown])


def tallyloom_panels(report):
    panels = report["panels"]
    codes = sorted(panels["status_codes"]["rows"], key=lambda row: -row["count"])
    return {
        "requests": f"{report['lines']['parsed']:,}",
        "bytes": f"{report['bytes']:,}",
        "status codes": _top(((row["status"], row["count"]) for row in codes), 5),
        "top clients": _top((row["client"], row["count"]) for row in panels["clients"]["rows"]),
        "top paths": _top((e["key"].partition(" ")[2], e["count"]) for e in report["endpoints"]),
        "404 paths": _top(
            (row["endpoint"].partition(" ")[2], row["count"])
            for row in panels["errors_by_path"]["rows"]
            if row["status"] == 404
        ),
    }


def goaccess_panels(report):
    general = report["general"]
    codes = sorted(
        (
            (item["data"].partition(" ")[0], item["hits"]["count"])
            for group in report["status_codes"]["data"]
            for item in group["items"]
        ),
        key=lambda pair: -pair[1],
    )

    def ranked(panel):
        return _top((row["data"], row["hits"]["count"]) for row in report[panel]["data"])

    return {
        "requests": f"{general['valid_requests']:,} ({general['failed_requests']:,} failed)",
        "bytes": f"{general['bandwidth']:,}",
        "status codes": _top(codes, 5),
        "top clients": ranked("hosts"),
        "top paths": ranked("requests") + " (without 404s)",
        "404 paths": ranked("not_found"),
    }


def duckdb_panels(answers):
    (requests, sent), *_ = answers["totals"]
    return {
        "requests": f"{requests:,}",
        "bytes": f"{int(sent):,}",
        "status codes": _top(answers["status"], 5),
        "top clients": _top(answers["clients"]),
        "top paths": _top(answers["paths"]),
        "404 paths": _top(answers["404 paths"]),
    }


def panel_comparison(paths, folder, n, ours_command, goaccess):
    """Each tool's figures for the same panels of one log, with its CPU time and peak RSS."""
    report = json.loads(
        subprocess.run(
            [
                sys.executable,
                "-m",
                "tallyloom",
                "summarize",
                "--quiet",
                "--json",
                "--panels",
                "all",
                "--top",
                "5",
                str(paths["log"]),
            ],
            capture_output=True,
            check=True,
        ).stdout
    )
    tools = {"tallyloom": (tallyloom_panels(report), ours_command)}
    if goaccess is not None:
        shown = json.loads((folder / "goaccess.json").read_text())
        tools["goaccess"] = (goaccess_panels(shown), goaccess)
    if importlib.util.find_spec("duckdb") is not None:
        out = folder / "duckdb-panels.json"
        figure = command("duckdb", n, 1, duckdb_panels_command(paths["csv"], out))
        tools["duckdb (exact)"] = (duckdb_panels(json.loads(out.read_text())), figure)
    print(f"\npanels of the same {n:,} requests, as each tool gives them")
    rows = [*next(iter(tools.values()))[0], "CPU seconds", "peak RSS"]
    for name, (figures, measured) in tools.items():
        figures["CPU seconds"] = f"{measured.cpu:.2f}"
        figures["peak RSS"] = _mb(measured.rss)
        print(f"  {name}")
        for row in rows:
            print(f"    {row:<13} {figures[row]}")


def verdict(label, value, goal, higher_is_better=True):
    met = value >= goal if higher_is_better else value <= goal
    print(f"  {'met ' if met else 'MISS'}  {label}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a small log and one run, for CI")
    parser.add_argument("--lines", type=int, help="rows in the log (default 1,000,000)")
    parser.add_argument("--keep", metavar="DIR", help="write the logs here and keep them")
    arguments = parser.parse_args()
    n = arguments.lines or (50_000 if arguments.quick else 1_000_000)
    rounds = 1 if arguments.quick else 3
    with tempfile.TemporaryDirectory(prefix="tallyloom-bench-") as scratch:
        folder = Path(arguments.keep or scratch)
        folder.mkdir(parents=True, exist_ok=True)
        started = time.perf_counter()
        paths = write_logs(folder, n)
        sizes = ", ".join(f"{kind} {_mb(p.stat().st_size)}" for kind, p in paths.items())
        print(f"{n:,} lines written in {time.perf_counter() - started:.1f} s ({sizes})")
        print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        run(paths, folder, n, rounds)


def run(paths, folder, n, rounds):
    # The console script, not `python -m`, which would import a checkout in the current folder
    # instead of the installed package (compiled anew each time where bytecode is not written).
    script = str(Path(sys.executable).with_name("tallyloom"))
    tallyloom = [script, "summarize", "--quiet", "--json"]

    # Plain combined log.
    ours = in_process("tallyloom, in process", n, rounds, summarize_in_process(paths["log"]))
    ours_command = command(
        "tallyloom summarize (command)", n, rounds, [*tallyloom, str(paths["log"])]
    )
    figures = [
        ours,
        ours_command,
        in_process(
            "floor: read the file (4 MB blocks)",
            n,
            rounds,
            read_blocks(paths["log"], open, buffering=0),
        ),
    ]
    peers = {}
    if shutil.which("goaccess"):
        peers["goaccess"] = command(
            "goaccess (JSON report)",
            n,
            1,
            goaccess_command(paths["log"], folder),
        )
    if importlib.util.find_spec("duckdb") is not None:
        peers["duckdb"] = command(
            "duckdb approx_quantile over CSV (1 thread)",
            n,
            rounds,
            duckdb_command(paths["csv"]),
        )
        peers["duckdb's query"] = in_process(
            "duckdb query alone, in process (1 thread)",
            n,
            rounds,
            duckdb_in_process(paths["csv"]),
        )
    if importlib.util.find_spec("polars") is not None:
        try:
            peers["polars"] = command(
                "polars quantiles over CSV (1 thread)", n, rounds, polars_command(paths["csv"])
            )
        except SystemExit as failed:  # a peer's failure leaves the other figures standing
            print(f"  {failed}")
    figures += [
        command("floor: cat", n, rounds, ["cat", str(paths["log"])]),
        command("floor: wc -l", n, rounds, ["wc", "-l", str(paths["log"])]),
    ]
    figures += peers.values()
    print_table("combined log plus request time", figures, ours)

    # The same log over the cores, beside one thread: wall time is what threads gain, CPU time
    # what they cost; the machine's load at the time says how far the wall figure holds.
    cores = usable_cores()
    threaded = in_process(
        f"tallyloom, in process, {cores} threads",
        n,
        rounds,
        summarize_in_process(paths["log"], threads=cores),
    )
    print(f"\none log over {cores} cores (load average {os.getloadavg()[0]:.1f})")
    print(f"  {'':<44} {'wall s':>8} {'CPU s':>8}")
    for figure in (ours, threaded):
        print(f"  {figure.name:<44} {figure.wall:8.3f} {figure.cpu:8.3f}")
    threads_wall = ours.wall / threaded.wall
    threads_cpu = threaded.cpu / ours.cpu
    print(f"  {cores} threads: {threads_wall:.2f}x the wall speed, {threads_cpu:.2f}x the CPU")

    # Start-up: the console script alone, and over a one-line log, beside the interpreter's own.
    one_line = folder / "one.log"
    with paths["log"].open("rb") as log:
        one_line.write_bytes(log.readline())
    starts = [
        command("tallyloom --version", 1, rounds + 2, [script, "--version"]),
        command(
            "tallyloom summarize, one line",
            1,
            rounds + 2,
            [script, "summarize", "--quiet", str(one_line)],
        ),
        command("floor: python -c pass", 1, rounds + 2, [sys.executable, "-c", "pass"]),
    ]
    floor = starts[-1]
    print(f"\nstart-up\n  {'':<44} {'CPU ms':>8} {'wall ms':>8} {'x floor':>8}")
    for figure in starts:
        ratio = figure.cpu / floor.cpu
        print(f"  {figure.name:<44} {figure.cpu * 1e3:8.1f} {figure.wall * 1e3:8.1f} {ratio:7.2f}x")

    # JSON lines.
    json_ours = in_process("tallyloom, in process", n, rounds, summarize_in_process(paths["jsonl"]))
    json_command = command(
        "tallyloom summarize (command)", n, rounds, [*tallyloom, str(paths["jsonl"])]
    )
    print_table("nginx JSON lines", [json_ours, json_command], json_ours)

    # Gzip: tallyloom with each inflater it can use (the fastest installed is its own choice)
    # beside that inflater alone.
    gz_figures = [
        command("tallyloom summarize (command)", n, rounds, [*tallyloom, str(paths["gz"])]),
        command("floor: gzip -dc", n, rounds, ["gzip", "-dc", str(paths["gz"])]),
    ]
    gz_pairs = []
    for label, readers in inflater_choices():
        gz_pairs.append(
            (
                in_process(
                    f"tallyloom, in process, {label}",
                    n,
                    rounds,
                    with_gzip_readers(readers, summarize_in_process(paths["gz"])),
                ),
                in_process(
                    f"floor: {label} alone",
                    n,
                    rounds,
                    inflate_only(paths["gz"], gzip_reader(readers)),
                ),
            )
        )
    gz_ours = gz_pairs[0][0]
    gz_figures += [figure for pair in gz_pairs for figure in pair]
    print_table("gzip of the combined log", gz_figures, gz_ours)

    # Memory over N and 10 N lines, every panel counted.
    log = str(paths["log"])
    every_panel = [*tallyloom, "--panels", "all"]
    with_panels = command("tallyloom summarize --panels all", n, rounds, [*every_panel, log])
    tenfold = command(
        f"the same, {10 * n:,} lines on stdin",
        10 * n,
        1,
        [*every_panel, "-"],
        stdin_from=["cat", *[log] * 10],
    )
    print_table(
        "memory, and the time every panel costs", [ours_command, with_panels, tenfold], ours_command
    )
    panel_comparison(paths, folder, n, with_panels, peers.get("goaccess"))

    print("\ngoals (lines per CPU second; tallyloom in process)")
    verdict(
        f"combined >= {GOAL_COMBINED_LINES_PER_S / 1e6:g}M lines/s: {ours.per_cpu_s / 1e6:.2f}M",
        ours.per_cpu_s,
        GOAL_COMBINED_LINES_PER_S,
    )
    for figure in starts[:2]:
        verdict(
            f"{figure.name} <= {GOAL_START_CPU_S * 1e3:g} ms CPU: {figure.cpu * 1e3:.0f} ms",
            figure.cpu,
            GOAL_START_CPU_S,
            higher_is_better=False,
        )
    verdict(
        f"{cores} threads >= {GOAL_THREADS_WALL:g}x the wall speed of one (on an idle machine): "
        f"{threads_wall:.2f}x",
        threads_wall,
        GOAL_THREADS_WALL,
    )
    verdict(
        f"{cores} threads <= {GOAL_THREADS_CPU:g}x the CPU of one: {threads_cpu:.2f}x",
        threads_cpu,
        GOAL_THREADS_CPU,
        higher_is_better=False,
    )
    for name, goal in (
        ("goaccess", GOAL_VS_GOACCESS),
        ("duckdb", GOAL_VS_DUCKDB),
        ("duckdb's query", GOAL_VS_DUCKDB),
    ):
        if name in peers:
            ratio = ours.per_cpu_s / peers[name].per_cpu_s
            verdict(f">= {goal:g}x {name}: {ratio:.1f}x", ratio, goal)
    verdict(
        f"JSON lines >= {GOAL_JSON_LINES_PER_S / 1e6:g}M lines/s: {json_ours.per_cpu_s / 1e6:.2f}M",
        json_ours.per_cpu_s,
        GOAL_JSON_LINES_PER_S,
    )
    for with_inflater, inflater in gz_pairs:
        share = with_inflater.per_s / inflater.per_s
        verdict(
            f"gzip >= {GOAL_GZIP_SHARE:g}x of {inflater.name[7:]} (wall): {share:.2f}x",
            share,
            GOAL_GZIP_SHARE,
        )
    # Where the inflater outruns the parser, no gzip input can pass the plain one: the share of
    # the uncompressed speed says whether inflating, on its own thread, still costs wall time.
    hidden = gz_ours.per_s / ours.per_s
    verdict(
        f"gzip >= {GOAL_GZIP_SHARE:g}x of the same log uncompressed (wall): {hidden:.2f}x",
        hidden,
        GOAL_GZIP_SHARE,
    )
    for figure in (with_panels, tenfold):
        verdict(
            f"peak RSS <= {_mb(GOAL_PEAK_RSS)} over {figure.lines:,} lines: {_mb(figure.rss)}",
            figure.rss,
            GOAL_PEAK_RSS,
            higher_is_better=False,
        )
    growth = tenfold.rss / with_panels.rss
    verdict(f"the same for 10x the lines: {growth:.2f}x", growth, 1.1, higher_is_better=False)


if __name__ == "__main__":
    main()
