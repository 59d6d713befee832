"""The `tallyloom` command: access logs summarised at disk speed in constant memory.

  tallyloom summarize [FILE|DIR|GLOB|-]...  logs (plain, gzip, bzip2, zstd) summarised
  tallyloom report STATE...              the report of saved summaries, merged
  tallyloom merge STATE... -o OUT        saved summaries merged into one
  tallyloom demo                         a generated sample log summarised beside exact figures

Exit codes are listed in EXIT_CODES_HELP below (and in every --help).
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
EXIT_PARTIAL = 3
EXIT_STRICT = 4
EXIT_STATE = 5
EXIT_NOTHING_PARSED = 6
EXIT_OUTPUT = 7
EXIT_INTERRUPTED = 130

EXIT_CODES_HELP = """exit codes:
  0    success
  2    bad arguments (or --plot without matplotlib)
  3    partial: an input could not be read to its end (missing, unreadable, not an access log
       of a known format, truncated or corrupt compressed data, shrunk while read); it is named
       in a warning, what was read of it is kept, and the other inputs are read
  4    a malformed line with --strict (reading stops there)
  5    a saved summary that cannot be read or merged
  6    no line of any input was read as a request
  7    an output (--save, --plot, -o) could not be written
  130  interrupted
With 3, 4 and 6 the report of what was read is still printed, and saved with --save."""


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


# Each role whose field JSON and CSV logs name: (role, help, earlier option name kept hidden).
_FIELD_ROLES = (
    ("latency", "the latency", "--latency"),
    ("key", "the whole endpoint", "--key"),
    ("method", "the endpoint's method", None),
    ("path", "the endpoint's path", None),
    ("client", "the client address", "--id"),
    ("status", "the status code", None),
    ("time", "the timestamp", None),
)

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
        prog="tallyloom",
        description="Summarise access logs in constant memory.",
        epilog=EXIT_CODES_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action=_ShowVersion)
    commands = parser.add_subparsers(dest="command", required=True)

    def command(name: str, help_text: str) -> argparse.ArgumentParser:
        return commands.add_parser(
            name,
            help=help_text,
            description=help_text[0].upper() + help_text[1:] + ".",
            epilog=EXIT_CODES_HELP,
            formatter_class=argparse.RawDescriptionHelpFormatter,
        )

    def report_options(command: argparse.ArgumentParser) -> None:
        command.add_argument(
            "--slo",
            type=_positive(float),
            metavar="SECONDS",
            help="count requests slower (exactly while reading; estimated from a saved summary "
            "made without it)",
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

    summarize = command("summarize", "summarise log files or stdin")
    summarize.add_argument(
        "inputs",
        nargs="*",
        default=["-"],
        metavar="FILE|DIR|GLOB|-",
        help="log files (plain, gzip, bzip2, zstd), folders, globs, or - for stdin (default)",
    )
    summarize.add_argument(
        "--format",
        choices=["combined", "common", "json", "csv", "alb", "traefik"],
        help="the log format (default: told per file from its first lines)",
    )
    fields = summarize.add_argument_group(
        "fields of JSON and CSV logs", "each replaces the field names looked for by default"
    )
    for role, help_text, alias in _FIELD_ROLES:
        fields.add_argument(
            f"--{role}-field", dest=f"{role}_field", default="", metavar="FIELD", help=help_text
        )
        if alias:  # the option's earlier name, kept working
            fields.add_argument(alias, dest=f"{role}_field", help=argparse.SUPPRESS)
    filters = summarize.add_argument_group(
        "filters", "requests left out are counted as filtered lines; lists are comma-separated"
    )
    filters.add_argument(
        "--since",
        metavar="TIME",
        help="from this time on: ISO 8601 (UTC unless it says), seconds since the epoch, or "
        "before now as -30m, -1h, -2d (--since=-1h)",
    )
    filters.add_argument("--until", metavar="TIME", help="before this time (as --since)")
    filters.add_argument(
        "--status", action="append", metavar="CODES", help="status codes or classes: 5xx,429"
    )
    filters.add_argument("--method", action="append", metavar="METHODS", help="GET,POST")
    filters.add_argument(
        "--path",
        action="append",
        metavar="GLOB",
        help="paths (query left out) matching a glob of * and ?; repeat for more",
    )
    filters.add_argument(
        "--client", action="append", metavar="NETWORKS", help="addresses or CIDR, IPv4 or IPv6"
    )
    filters.add_argument(
        "--exclude-bots", action="store_true", help="leave out user agents of bots and crawlers"
    )
    summarize.add_argument(
        "--panels",
        type=_panel_names,
        default=(),
        metavar="LIST",
        help="panels counted beside the status codes and bytes: all, or some of "
        "clients,user_agents,referrers,hosts,errors_by_path (none by default: each costs time "
        "per line)",
    )
    summarize.add_argument(
        "--by",
        choices=["endpoint", "host"],
        default="endpoint",
        help="endpoints grouped by method and path (default), or by virtual host as well",
    )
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
        help="timeline interval (default 60); widened as needed to fit 1440 intervals, along "
        "round widths (5, 15, 30 min, 1, 2, 6, 12 h, days) from a round one such as 60, else "
        "doubling",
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

    report = command("report", "report saved summaries, merged")
    report.add_argument("states", nargs="+", metavar="STATE")
    report_options(report)

    merge = command("merge", "merge saved summaries")
    merge.add_argument("states", nargs="+", metavar="STATE")
    merge.add_argument("-o", "--output", required=True, metavar="OUT")

    demo = command("demo", "summarise a generated log beside exact figures")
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
        from tallyloom.logs.report import bytes_text

        elapsed = max(now - self.start, 1e-9)
        rate = f"{lines / elapsed / 1e6:.2f}M lines/s"
        if total:
            share = min(done / total, 1.0)
            eta = elapsed * (1 - share) / share if share > 0 else 0.0
            bar = "#" * int(share * 30)
            sizes = f"{bytes_text(done)} of {bytes_text(total)}"
            text = f"[{bar:<30}] {share:6.1%} {sizes} {rate} ETA {eta:4.0f} s"
        else:
            text = f"{bytes_text(done)} {rate}"
        sys.stderr.write("\r" + text + "\x1b[K" + ("\n" if final else ""))
        sys.stderr.flush()


def _options(args: argparse.Namespace) -> Any:
    from tallyloom.logs.summary import Options

    return Options(
        format=args.format,
        unit=_UNITS[args.unit] if args.unit else 0.0,
        keep_query=args.keep_query,
        latency_field=args.latency_field,
        key_field=args.key_field,
        id_field=args.client_field,
        status_field=args.status_field,
        time_field=args.time_field,
        method_field=args.method_field,
        path_field=args.path_field,
        strict=args.strict,
        filters=_filters(args),
        key_by_host=args.by == "host",
        panels=args.panels,
        relative_accuracy=args.accuracy,
        interval=args.interval,
        top=args.top,
        slo=args.slo,
    )


def _panel_names(text: str) -> tuple[str, ...]:
    from tallyloom.logs.summary import PANELS

    names = [name.strip() for name in text.split(",") if name.strip()]
    if names == ["all"]:
        return PANELS
    unknown = [name for name in names if name not in PANELS]
    if unknown:
        raise argparse.ArgumentTypeError(
            f"no panel {', '.join(unknown)}; all, or {','.join(PANELS)}"
        )
    return tuple(names)


_RELATIVE_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 604800}


def _time(text: str, now: float) -> float:
    """Seconds since the epoch of a --since or --until value; raises ValueError."""
    import datetime as dt
    import re

    relative = re.fullmatch(r"-?(\d+(?:\.\d+)?)([smhdw])", text.strip())
    if relative:
        return now - float(relative[1]) * _RELATIVE_UNITS[relative[2]]
    try:
        return float(text)
    except ValueError:
        pass
    moment = dt.datetime.fromisoformat(text.strip())
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=dt.UTC)
    return moment.timestamp()


def _listed(values: Sequence[str] | None) -> list[str]:
    return [item.strip() for value in values or () for item in value.split(",") if item.strip()]


def _statuses(texts: list[str]) -> tuple[int, ...]:
    """Codes of texts such as 404 or 5xx; raises ValueError."""
    codes: list[int] = []
    for text in texts:
        lowered = text.lower()
        if len(lowered) == 3 and lowered[0] in "12345" and lowered[1:] == "xx":
            first = int(lowered[0]) * 100
            codes.extend(range(first, first + 100))
        elif text.isdigit() and 100 <= int(text) <= 599:
            codes.append(int(text))
        else:
            raise ValueError(f"--status: not a code in 100-599 nor a class like 5xx: {text}")
    return tuple(sorted(set(codes)))


def _filters(args: argparse.Namespace) -> Any:
    """The filters asked for, each described as given; raises CommandError for a bad one."""
    from tallyloom.logs.summary import Filters

    now = time.time()
    described: list[str] = []
    times: dict[str, float | None] = {"since": None, "until": None}
    for name in times:
        text = getattr(args, name)
        if text is None:
            continue
        try:
            times[name] = _time(text, now)
        except ValueError as error:
            raise CommandError(f"--{name}: not a time: {text}", EXIT_USAGE) from error
        described.append(f"--{name} {text}")
    since, until = times["since"], times["until"]
    if since is not None and until is not None and not since < until:
        raise CommandError("--since must come before --until", EXIT_USAGE)
    try:
        statuses = _statuses(_listed(args.status))
    except ValueError as error:
        raise CommandError(str(error), EXIT_USAGE) from error
    clients = _listed(args.client)
    methods = tuple(method.upper() for method in _listed(args.method))
    paths = tuple(args.path or ())
    for option, values in (
        ("--status", _listed(args.status)),
        ("--method", methods),
        ("--path", paths),
        ("--client", clients),
    ):
        if values:
            described.append(f"{option} {','.join(values)}")
    if args.exclude_bots:
        described.append("--exclude-bots")
    return Filters(
        since=times["since"],
        until=times["until"],
        statuses=statuses,
        methods=methods,
        paths=paths,
        clients=tuple(clients),
        exclude_bots=args.exclude_bots,
        described=tuple(described),
    )


def _warn(source: str, reason: str) -> None:
    sys.stderr.write(f"tallyloom: warning: {_printable(f'{source}: {reason}')}; the rest is read\n")


def summarize(args: argparse.Namespace) -> tuple[Any, CommandError | None]:
    """Reads every input into one summary; a failing input is named and the others are read."""
    from tallyloom.logs import InputError
    from tallyloom.logs.reader import Progress
    from tallyloom.logs.sources import read_sources

    if args.key_field and (args.method_field or args.path_field):
        raise CommandError(
            "--key-field names the whole endpoint: give it or --method-field and --path-field",
            EXIT_USAGE,
        )
    options = _options(args)
    progress = Progress()
    bar = _Bar(sys.stderr.isatty() and not args.quiet)

    def on_block(summary: Any) -> None:
        bar.update(progress.done, progress.total, summary.counts.read)

    if "-" in args.inputs and sys.stdin is not None and sys.stdin.isatty() and not args.quiet:
        sys.stderr.write("tallyloom: reading log lines from the terminal (Ctrl-D ends them)\n")
    try:
        reading = read_sources(
            args.inputs,
            options,
            workers=args.workers,
            progress=progress,
            on_block=on_block,
            on_failure=_warn,
        )
    except ValueError as error:  # an accuracy or interval out of range
        raise CommandError(str(error), EXIT_USAGE) from error
    except InputError as error:  # a glob that matches nothing
        raise CommandError(str(error), EXIT_PARTIAL) from error
    bar.update(progress.done, progress.total, reading.summary.counts.read, final=True)
    summary = reading.summary
    if reading.stopped is not None:
        return summary, CommandError(str(reading.stopped), EXIT_STRICT)
    return summary, _outcome(summary)


def _outcome(summary: Any) -> CommandError | None:
    """The failure the run ends with, if any: nothing parsed, else a failed input."""
    counts = summary.counts
    if counts.parsed == 0:
        if not summary.sources:
            reason = "no input files"
        else:
            reason = f"no line was read as a request ({counts.read:,} read, {counts.bad:,} bad"
            reason += f", {counts.filtered:,} filtered)" if counts.filtered else ")"
        return CommandError(reason, EXIT_NOTHING_PARSED)
    if summary.failures:
        names = ", ".join(source for source, _ in summary.failures)
        return CommandError(f"not every input was read to its end: {names}", EXIT_PARTIAL)
    return None


def _load(paths: Sequence[str]) -> Any:
    from tallyloom.logs.summary import LogSummary, StateError

    merged = None
    seen: set[Path] = set()
    for path in paths:
        same = Path(path).resolve()
        if same in seen:
            sys.stderr.write(
                f"tallyloom: warning: {_printable(path)} is given twice: its requests count twice\n"
            )
        seen.add(same)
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
        raise CommandError(f"{path}: {error.strerror or error}", EXIT_OUTPUT) from error


def _print_report(summary: Any, args: argparse.Namespace) -> None:
    from tallyloom.logs.report import SCREEN_ROWS, openmetrics_report, report_data, show_report

    # Every interval for the machine-read outputs and the plot; a screenful for reading.
    rows = None if args.json or args.openmetrics else SCREEN_ROWS
    data = report_data(summary, args.slo, args.top, timeline_rows=rows)
    if sys.stdout is None:  # started with it closed
        raise CommandError("cannot write the report: standard output is closed", EXIT_OUTPUT)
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
        raise CommandError(f"cannot write the report: {reason}", EXIT_OUTPUT) from error
    if args.plot:
        from tallyloom.logs.plot import write_plot

        if rows is not None:
            data = report_data(summary, args.slo, args.top)
        try:
            write_plot(summary, data, args.plot)
        except OSError as error:
            raise CommandError(f"{args.plot}: {error.strerror or error}", EXIT_OUTPUT) from error


def _check_plotting(args: argparse.Namespace) -> None:
    """Refuses --plot before any reading when matplotlib is missing."""
    from tallyloom.logs.plot import plotting_available

    if getattr(args, "plot", None) and not plotting_available():
        raise CommandError(
            "--plot needs matplotlib: pip install matplotlib (the extra plot of a checkout: "
            "pip install '.[plot]')",
            EXIT_USAGE,
        )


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
