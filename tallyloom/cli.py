"""The `tallyloom` command: access logs summarised at disk speed in constant memory.

  tallyloom summarize [FILE|DIR|GLOB|-]...  logs (plain, gzip, bzip2, zstd) summarised
  tallyloom report STATE...              the report of saved summaries, merged
  tallyloom merge STATE... -o OUT        saved summaries merged into one
  tallyloom demo                         a generated sample log summarised beside exact figures

Exit codes: 0 success; 2 bad arguments (or --plot without matplotlib); 3 an input could not be
read to its end (missing, unreadable, truncated or corrupt compressed data, a file that shrank
while read, unknown format), or
an output (--save, --plot, -o) could not be written; 4 a malformed line with
--strict; 5 a saved summary that cannot be read or merged; 130 interrupted. With 3 and 4,
everything read before the failure is still reported, and saved with --save.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from collections.abc import Sequence
from pathlib import Path
from typing import Any

EXIT_OK = 0
EXIT_USAGE = 2
EXIT_INPUT = 3
EXIT_STRICT = 4
EXIT_STATE = 5
EXIT_INTERRUPTED = 130


class CommandError(Exception):
    """A one-line error and its exit code."""

    def __init__(self, message: str, code: int) -> None:
        super().__init__(message)
        self.code = code


def _positive(kind: type[float | int], most: float | None = None) -> Any:
    def parse(text: str) -> float | int:
        value = kind(text)
        if not value > 0:
            raise argparse.ArgumentTypeError(f"must be positive, not {text}")
        if most is not None and value > most:
            raise argparse.ArgumentTypeError(f"must be at most {most}, not {text}")
        return value

    return parse


# No summary monitors more endpoints than a TopK's largest capacity.
_MOST_ENDPOINTS = 1 << 20


_UNITS = {"s": 1.0, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}


class _ShowVersion(argparse.Action):
    """--version, read only when asked: the package metadata costs start-up time."""

    def __init__(self, option_strings: Sequence[str], dest: str, **_: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, help="show the version and exit")

    def __call__(self, parser: argparse.ArgumentParser, *_: Any) -> None:
        import tallyloom

        sys.stdout.write(f"tallyloom {tallyloom.__version__} ({tallyloom.BACKEND} engine)\n")
        parser.exit()


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tallyloom", description="Summarise access logs in constant memory."
    )
    parser.add_argument("--version", action=_ShowVersion)
    commands = parser.add_subparsers(dest="command", required=True)

    def report_options(command: argparse.ArgumentParser) -> None:
        command.add_argument(
            "--slo", type=_positive(float), metavar="SECONDS", help="count requests slower"
        )
        command.add_argument(
            "--top",
            type=_positive(int, _MOST_ENDPOINTS),
            default=10,
            metavar="N",
            help="endpoints shown (10)",
        )
        shown = command.add_mutually_exclusive_group()
        shown.add_argument("--json", action="store_true", help="the report as stable JSON")
        shown.add_argument("--openmetrics", action="store_true", help="OpenMetrics text")
        command.add_argument("--quiet", action="store_true", help="no progress bar")
        command.add_argument(
            "--plot", metavar="PNG", help="also draw latency, timeline and endpoints (matplotlib)"
        )

    summarize = commands.add_parser("summarize", help="summarise log files or stdin")
    summarize.add_argument(
        "inputs",
        nargs="*",
        default=["-"],
        metavar="FILE|DIR|GLOB|-",
        help="log files (plain, gzip, bzip2, zstd), folders, globs, or - for stdin (default)",
    )
    summarize.add_argument(
        "--format",
        choices=["combined", "common", "json", "csv", "alb"],
        help="the log format (default: told per file from its first lines)",
    )
    summarize.add_argument("--latency", default="", metavar="FIELD", help="JSON/CSV latency field")
    summarize.add_argument("--key", default="", metavar="FIELD", help="JSON/CSV endpoint field")
    summarize.add_argument("--id", default="", metavar="FIELD", help="JSON/CSV client field")
    summarize.add_argument("--keep-query", action="store_true", help="keep query strings in keys")
    summarize.add_argument("--unit", choices=list(_UNITS), help="the latency's unit (default s)")
    summarize.add_argument(
        "--accuracy",
        type=_positive(float),
        default=0.01,
        metavar="FRACTION",
        help="relative accuracy of percentiles (default 0.01)",
    )
    summarize.add_argument(
        "--interval",
        type=_positive(float),
        default=60.0,
        metavar="SECONDS",
        help="timeline interval (default 60; doubled as needed to fit 1440 intervals)",
    )
    summarize.add_argument("--save", metavar="STATE", help="save the summary for report/merge")
    summarize.add_argument("--strict", action="store_true", help="stop at the first bad line")
    summarize.add_argument(
        "--workers",
        type=_positive(int),
        default=1,
        metavar="N",
        help="files read in N parallel processes, merged",
    )
    report_options(summarize)

    report = commands.add_parser("report", help="report saved summaries, merged")
    report.add_argument("states", nargs="+", metavar="STATE")
    report_options(report)

    merge = commands.add_parser("merge", help="merge saved summaries")
    merge.add_argument("states", nargs="+", metavar="STATE")
    merge.add_argument("-o", "--output", required=True, metavar="OUT")

    demo = commands.add_parser("demo", help="summarise a generated log beside exact figures")
    demo.add_argument("--lines", type=_positive(int), default=1_000_000)
    demo.add_argument("--seed", type=int, default=7)
    demo.add_argument("--keep", metavar="DIR", help="write the sample log here and keep it")
    demo.add_argument("--quiet", action="store_true", help="no progress bar")
    return parser


class _Bar:
    """Bytes done of total, lines/s and ETA on stderr, redrawn at most five times a second."""

    def __init__(self, enabled: bool) -> None:
        self.enabled = enabled
        self.start = time.monotonic()
        self.drawn = 0.0

    def update(self, done: int, total: int | None, lines: int, final: bool = False) -> None:
        now = time.monotonic()
        if not self.enabled or (not final and now - self.drawn < 0.2):
            return
        self.drawn = now
        elapsed = max(now - self.start, 1e-9)
        rate = f"{lines / elapsed / 1e6:.2f}M lines/s"
        if total:
            share = min(done / total, 1.0)
            eta = elapsed * (1 - share) / share if share > 0 else 0.0
            bar = "#" * int(share * 30)
            megabytes = f"{done / 1e6:,.0f}/{total / 1e6:,.0f} MB"
            text = f"[{bar:<30}] {share:6.1%} {megabytes} {rate} ETA {eta:4.0f} s"
        else:
            text = f"{done / 1e6:,.0f} MB {rate}"
        sys.stderr.write("\r" + text + ("\n" if final else ""))
        sys.stderr.flush()


def _options(args: argparse.Namespace) -> Any:
    from tallyloom.logs.summary import Options

    return Options(
        format=args.format,
        unit=_UNITS[args.unit] if args.unit else 0.0,
        keep_query=args.keep_query,
        latency_field=args.latency,
        key_field=args.key,
        id_field=args.id,
        strict=args.strict,
        relative_accuracy=args.accuracy,
        interval=args.interval,
        top=args.top,
    )


def _read_one(source: str, options: Any) -> tuple[dict[str, Any], str | None, int]:
    """One file in a worker process: its summary's state, and its failure if any."""
    from tallyloom.logs import BadLineError, InputError, LogSummary

    summary = LogSummary(options)
    try:
        summary.read(source)
    except InputError as error:
        return summary.to_dict(), str(error), EXIT_INPUT
    except BadLineError as error:
        return summary.to_dict(), str(error), EXIT_STRICT
    return summary.to_dict(), None, EXIT_OK


def summarize(args: argparse.Namespace) -> tuple[Any, CommandError | None]:
    """Reads every input into one summary; the first failure stops the reading, not the report."""
    from tallyloom.logs import BadLineError, InputError, LogSummary
    from tallyloom.logs.reader import Progress, expand_sources

    options = _options(args)
    try:
        summary = LogSummary(options)
    except ValueError as error:  # an accuracy or interval out of range
        raise CommandError(str(error), EXIT_USAGE) from error
    try:
        sources = expand_sources(args.inputs)
    except InputError as error:
        raise CommandError(str(error), EXIT_INPUT) from error
    failure: CommandError | None = None
    files = [source for source in sources if source != "-"]
    if args.workers > 1 and len(files) > 1:
        from concurrent.futures import ProcessPoolExecutor  # only here: it is slow to import

        with ProcessPoolExecutor(min(args.workers, len(files))) as pool:
            for state, message, code in pool.map(_read_one, files, [options] * len(files)):
                summary.merge(LogSummary.from_dict(state))
                if message is not None and failure is None:
                    failure = CommandError(message, code)
        # Standard input is read here: a worker process has none of its own.
        sources = [source for source in sources if source == "-"]
        if failure is not None or not sources:
            return summary, failure
    progress = Progress()
    bar = _Bar(sys.stderr.isatty() and not args.quiet)

    def on_block() -> None:
        bar.update(progress.done, progress.total, summary.counts.read)

    if "-" in sources and sys.stdin is not None and sys.stdin.isatty() and not args.quiet:
        sys.stderr.write("tallyloom: reading log lines from the terminal (Ctrl-D ends them)\n")
    try:
        for source in sources:
            summary.read(source, progress, on_block)
    except InputError as error:
        failure = CommandError(str(error), EXIT_INPUT)
    except BadLineError as error:
        failure = CommandError(str(error), EXIT_STRICT)
    finally:
        bar.update(progress.done, progress.total, summary.counts.read, final=True)
    return summary, failure


def _load(paths: Sequence[str]) -> Any:
    from tallyloom.logs.summary import LogSummary, StateError

    merged = None
    for path in paths:
        try:
            state = json.loads(Path(path).read_text(encoding="utf-8"))
            summary = LogSummary.from_dict(state)
            if merged is None:
                merged = summary
            else:
                merged.merge(summary)
        except OSError as error:
            raise CommandError(f"{path}: {error.strerror or error}", EXIT_STATE) from error
        except (UnicodeDecodeError, json.JSONDecodeError) as error:
            message = f"{path}: not a saved summary (not JSON text: {error})"
            raise CommandError(message, EXIT_STATE) from error
        except StateError as error:
            raise CommandError(f"{path}: {error}", EXIT_STATE) from error
        except (ValueError, OverflowError) as error:  # summaries that cannot merge
            raise CommandError(f"{path}: cannot merge: {error}", EXIT_STATE) from error
    return merged


def _save(summary: Any, path: str) -> None:
    try:
        Path(path).write_text(json.dumps(summary.to_dict()), encoding="utf-8")
    except OSError as error:
        raise CommandError(f"{path}: {error.strerror or error}", EXIT_INPUT) from error


def _print_report(summary: Any, args: argparse.Namespace) -> None:
    from tallyloom.logs.report import SCREEN_ROWS, openmetrics_report, report_data, show_report

    # Every interval for the machine-read outputs and the plot; a screenful for reading.
    rows = None if args.json or args.openmetrics else SCREEN_ROWS
    data = report_data(summary, args.slo, args.top, timeline_rows=rows)
    if sys.stdout is None:  # started with it closed
        raise CommandError("cannot write the report: standard output is closed", EXIT_INPUT)
    try:
        if args.json:
            sys.stdout.write(json.dumps(data, indent=2) + "\n")
        elif args.openmetrics:
            sys.stdout.write(openmetrics_report(data))
        else:
            show_report(data)
        sys.stdout.flush()
    except OSError as error:
        # What is left in its buffer goes nowhere, where the flush at exit would fail again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        reason = error.strerror or error
        raise CommandError(f"cannot write the report: {reason}", EXIT_INPUT) from error
    if args.plot:
        from tallyloom.logs.plot import write_plot

        if rows is not None:
            data = report_data(summary, args.slo, args.top)
        try:
            write_plot(summary, data, args.plot)
        except OSError as error:
            raise CommandError(f"{args.plot}: {error.strerror or error}", EXIT_INPUT) from error


def _check_plotting(args: argparse.Namespace) -> None:
    """Refuses --plot before any reading when matplotlib is missing."""
    from tallyloom.logs.plot import plotting_available

    if getattr(args, "plot", None) and not plotting_available():
        raise CommandError("--plot needs matplotlib: pip install 'tallyloom[plot]'", EXIT_USAGE)


def _printable(text: str) -> str:
    """`text` with its control characters escaped.

    A message that quotes a log line or a file name then stays one line, and cannot steer the
    terminal.
    """
    return "".join(char if char.isprintable() else repr(char)[1:-1] for char in text)


def run(argv: Sequence[str] | None = None) -> int:
    """The command; returns its exit code."""
    args = _parser().parse_args(argv)
    try:
        _check_plotting(args)
        if args.command == "summarize":
            summary, failure = summarize(args)
            if args.save:
                _save(summary, args.save)
            _print_report(summary, args)
            if failure is not None:
                raise failure
        elif args.command == "report":
            _print_report(_load(args.states), args)
        elif args.command == "merge":
            _save(_load(args.states), args.output)
        else:
            from tallyloom.logs.demo import run_demo

            run_demo(args.lines, args.seed, args.keep, quiet=args.quiet)
    except CommandError as failure:
        sys.stderr.write(f"tallyloom: error: {_printable(str(failure))}\n")
        return failure.code
    except KeyboardInterrupt:
        sys.stderr.write("tallyloom: interrupted\n")
        return EXIT_INTERRUPTED
    return EXIT_OK


def main() -> None:
    """The console script's entry point."""
    sys.exit(run())
