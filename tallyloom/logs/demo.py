"""`tallyloom demo`: a realistic access log, summarised, each figure beside the exact answer.

The log is nginx's combined format plus $request_time: clients with a heavy tail (a few
addresses send most requests), endpoints drawn from a Zipf law, latencies log-normal per
endpoint with a slow tail of timeouts, 4xx and 5xx errors, one hour of traffic that ebbs and
flows, with a five-minute incident (slower answers, more 503s) forty minutes in.
"""

from __future__ import annotations

import bisect
import itertools
import math
import os
import random
import shutil
import sys
import tempfile
import time
from collections import Counter
from collections.abc import Callable
from pathlib import Path
from typing import Any

from tallyloom.logs.report import QUANTILES, Exact, seconds_text

_METHODS = ("GET", "GET", "GET", "POST", "PUT", "DELETE")
_AGENTS = (
    (
        "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 "
        "Safari/537.36"
    ),
    "curl/8.5.0",
    'Go-http-client/1.1 \\"probe\\"',
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15",
)
_START = 1_717_200_000  # 2024-06-01 00:00:00 UTC
_INCIDENT = (2400, 2700)  # seconds after the start


def _zipf_table(n: int, s: float) -> list[float]:
    weights = [1.0 / (rank**s) for rank in range(1, n + 1)]
    return list(itertools.accumulate(weights))


def write_sample(
    path: Path, lines: int, seed: int, on_chunk: Callable[[int], None] | None = None
) -> dict[str, Any]:
    """Writes the log; returns the exact figures: latencies, clients, endpoint counts.

    `on_chunk`, if given, is told how many lines are written after each chunk of them.
    """
    rng = random.Random(seed)
    endpoints = [
        f"{_METHODS[i % len(_METHODS)]} /api/v1/{name}/{i}"
        for i, name in zip(range(300), itertools.cycle(("users", "orders", "items", "search")))
    ]
    speed = [rng.lognormvariate(math.log(0.02), 0.8) for _ in endpoints]
    endpoint_cdf = _zipf_table(len(endpoints), 1.1)
    client_cdf = _zipf_table(200_000, 0.9)
    latencies: list[float] = []
    per_endpoint: dict[str, list[float]] = {}
    clients: set[int] = set()
    keys: Counter[str] = Counter()
    with path.open("w", encoding="utf-8", newline="\n") as out:
        chunk: list[str] = []
        for i in range(lines):
            e = bisect.bisect_left(endpoint_cdf, rng.random() * endpoint_cdf[-1])
            c = bisect.bisect_left(client_cdf, rng.random() * client_cdf[-1])
            # The rate swings by 30% over the hour, and never stops (the curve keeps rising).
            progress = i / lines
            second = int(3600 * (progress + 0.3 * math.sin(2 * math.pi * progress) / (2 * math.pi)))
            incident = _INCIDENT[0] <= second < _INCIDENT[1]
            slow = rng.random() < 0.01
            latency = rng.uniform(1.0, 8.0) if slow else rng.lognormvariate(math.log(speed[e]), 0.6)
            latency = round(latency * (4 if incident and not slow else 1), 3)
            if slow and latency > 5:
                status = 504
            elif incident and rng.random() < 0.1:
                status = 503
            else:
                status = rng.choices((200, 301, 404, 500), (90, 3, 6, 1))[0]
            stamp = time.gmtime(_START + second)
            when = time.strftime("%d/%b/%Y:%H:%M:%S +0000", stamp)
            key = endpoints[e]
            method, target = key.split(" ")
            address = f"10.{c >> 16}.{(c >> 8) & 255}.{c & 255}" if c % 7 else f"2001:db8::{c:x}"
            chunk.append(
                f'{address} - - [{when}] "{method} {target}?page={i % 5} HTTP/1.1" {status} '
                f'{rng.randrange(200, 20000)} "-" "{_AGENTS[c % len(_AGENTS)]}" {latency:.3f}\n'
            )
            latencies.append(latency)
            per_endpoint.setdefault(key, []).append(latency)
            clients.add(c)
            keys[key] += 1
            if len(chunk) == 10_000:
                out.write("".join(chunk))
                chunk.clear()
                if on_chunk is not None:
                    on_chunk(i + 1)
        out.write("".join(chunk))
    return {
        "latencies": latencies,
        "per_endpoint": per_endpoint,
        "clients": len(clients),
        "keys": keys,
    }


def exact_quantile(ordered: list[float], q: float) -> float:
    """The value of rank ceil(q n) (counted from 1), the rank a sketch's quantile targets."""
    return ordered[max(0, math.ceil(q * len(ordered)) - 1)]


def exact_figures(truth: dict[str, Any], data: dict[str, Any]) -> Exact:
    """The exact answers beside the report `data`, each endpoint's over all of its requests."""
    ordered = sorted(truth["latencies"])
    figures: Exact = {
        f"latency.{name}": (seconds_text(exact_quantile(ordered, q)),)
        for name, q in QUANTILES.items()
    }
    figures["latency.min"] = (seconds_text(ordered[0]),)
    figures["latency.max"] = (seconds_text(ordered[-1]),)
    figures["clients.distinct"] = (f"{truth['clients']:,}",)
    for endpoint in data["endpoints"]:
        key = endpoint["key"]
        own = sorted(truth["per_endpoint"].get(key, []))
        p50, p99 = (seconds_text(exact_quantile(own, q) if own else None) for q in (0.5, 0.99))
        figures[f"endpoint.{key}"] = (f"{truth['keys'][key]:,}", p50, p99)
    return figures


def run_demo(lines: int, seed: int, keep: str | None, quiet: bool = False) -> None:
    """Generates, summarises and prints the comparison."""
    from tallyloom.logs.report import SCREEN_ROWS, report_data, show_report
    from tallyloom.logs.summary import LogSummary, Options

    with tempfile.TemporaryDirectory(prefix="tallyloom-demo-") as scratch:
        folder = Path(keep) if keep else Path(scratch)
        folder.mkdir(parents=True, exist_ok=True)
        path = folder / "access.log"
        if not quiet:
            sys.stderr.write(f"writing {lines:,} lines of nginx log to {path} ...\n")
        shown = not quiet and sys.stderr.isatty()

        def written(done: int) -> None:
            if shown:
                sys.stderr.write(f"\r  {done / lines:4.0%} written")
                sys.stderr.flush()

        truth = write_sample(path, lines, seed, written)
        if shown:
            sys.stderr.write("\r  100% written\n")
        summary = LogSummary(Options(slo=1.0))
        started = time.perf_counter()
        summary.read(str(path))
        elapsed = time.perf_counter() - started
        data = report_data(summary, timeline_rows=SCREEN_ROWS)
        size = path.stat().st_size
        sys.stdout.write(
            f"tallyloom summarised {path.name} ({size / 1e6:,.0f} MB, {lines:,} lines) in "
            f"{elapsed:.2f} s: {lines / elapsed / 1e6:.2f}M lines/s\n"
            "Each figure is tallyloom's; 'exact' is computed from every line kept in memory.\n\n"
        )
        show_report(data, exact_figures(truth, data))
    sys.stdout.write(own_logs_hint())


def own_logs_hint() -> str:
    """How to run the command on one's own logs, from where this one was started."""
    script = Path(sys.prefix, "bin", "tallyloom")
    on_path = shutil.which("tallyloom")
    if on_path and Path(on_path).resolve() == script.resolve():
        command, activate = "tallyloom", ""
    else:
        command = os.path.relpath(script) if script.is_relative_to(Path.cwd()) else str(script)
        activate = f"\n  (or `source {Path(command).parent / 'activate'}`, then `tallyloom ...`)"
    return (
        f"\nYour own logs: {command} summarize /var/log/nginx/access.log*{activate}\n"
        f"Formats and options: {command} summarize --help\n"
    )
