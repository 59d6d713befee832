"""The `tallyloom` command: access logs summarised at disk speed in constant memory.

  tallyloom summarize [FILE|DIR|GLOB|-]...  logs (plain, gzip, bzip2, zstd) summarised
  tallyloom watch FILE|GLOB...             growing logs followed live: a dashboard, /metrics
  tallyloom report STATE...              the report of saved summaries, merged
  tallyloom merge STATE... -o OUT        saved summaries merged into one
  tallyloom demo                         a generated sample log summarised beside exact figures

Exit codes are listed in EXIT_CODES_HELP below (and in every --help).
"""

from __future__ import annotations

import os
import sys
import time

from tallyloom._core_constants import FORMAT_NAMES

# argparse, json and pathlib are imported where used: `--version` needs none of them. Nor does
# the command need typing at run time.
TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from collections.abc import Callable, Sequence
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
  7    an output (--save, --plot, --html, -o) could not be written
  130  interrupted
With 3, 4 and 6 the report of what was read is still printed, and saved with --save."""


WATCH_HELP = """Follow growing log files live, through rotation.

What the files hold is read first, then the lines appended to them as they come: a partial
last line waits for its end. Rotation by rename and create and by copy and truncate is
followed (told by inode and size); compressed files are left alone. The whole run's figures
are those summarize gives for the same lines. Beside them, the last minute and the last five
minutes of arrivals (by this machine's clock, from when following began) in fixed memory.

On a terminal a dashboard is redrawn every --refresh seconds; otherwise a line of figures is
printed as often. Ctrl-C (SIGINT) ends with the final report (saved with --save) and exit code
130; SIGTERM does the same with exit code 0. With --serve, /metrics gives the figures in
OpenMetrics text (the metric names are in docs/cli.md), /summary.json the report as --json
prints it, and /healthz "ok". An address that cannot be served on, or figures that cannot be
written, end with exit code 7."""


class CommandError(Exception):
    """A one-line error and its exit code."""

    def __init__(self, message: str, code: int) -> None:
        super().__init__(message)
        self.code = code


def _positive(kind: type[float | int], most: float | None = None) -> Any:
    def parse(text: str) -> float | int:
        import argparse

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


def _show_version() -> None:
    import tallyloom

    sys.stdout.write(f"tallyloom {tallyloom.__version__} ({tallyloom.BACKEND} engine)\n")


def _parser() -> argparse.ArgumentParser:
    import argparse

    class ShowVersion(argparse.Action):
        """--version, read only when asked: the package metadata costs start-up time."""

        def __init__(self, option_strings: Sequence[str], dest: str, **_: Any) -> None:
            super().__init__(option_strings, dest, nargs=0, help="show the version and exit")

        def __call__(self, parser: argparse.ArgumentParser, *_: Any) -> None:
            _show_version()
            parser.exit()

    class Checking(argparse.RawDescriptionHelpFormatter):
        """Checks arguments as they are added, with no terminal width or colours.

        Reading those imports shutil and _colorize, which cost start-up time: help is written by
        the formatter put in place once the parser is built.
        """

        def __init__(self, prog: str) -> None:
            super().__init__(prog, width=80)

        def _set_color(self, color: bool) -> None:
            pass

    parser = argparse.ArgumentParser(
        prog="tallyloom",
        description="Summarise access logs in constant memory.",
        epilog=EXIT_CODES_HELP,
        formatter_class=Checking,
    )
    parser.add_argument("--version", action=ShowVersion)
    # Named here, or a formatter would be made to write it.
    commands = parser.add_subparsers(dest="command", required=True, prog="tallyloom")

    def command(name: str, help_text: str) -> argparse.ArgumentParser:
        return commands.add_parser(
            name,
            help=help_text,
            description=help_text[0].upper() + help_text[1:] + ".",
            epilog=EXIT_CODES_HELP,
            formatter_class=Checking,
        )

    def report_options(
        command: argparse.ArgumentParser, quiet_help: str = "no progress bar"
    ) -> None:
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
        command.add_argument("--quiet", action="store_true", help=quiet_help)
        command.add_argument(
            "--plot", metavar="PNG", help="also draw latency, timeline and endpoints (matplotlib)"
        )
        command.add_argument(
            "--html",
            metavar="FILE",
            help="also write the report as one web page that loads nothing: charts, sortable "
            "tables",
        )

    def reading_options(command: argparse.ArgumentParser) -> None:
        """How lines are read and what is kept: the options summarize and watch share."""
        command.add_argument(
            "--format",
            choices=FORMAT_NAMES,
            help="the log format (default: told per file from its first lines)",
        )
        fields = command.add_argument_group(
            "fields of JSON and CSV logs", "each replaces the field names looked for by default"
        )
        for role, help_text, alias in _FIELD_ROLES:
            fields.add_argument(
                f"--{role}-field", dest=f"{role}_field", default="", metavar="FIELD", help=help_text
            )
            if alias:  # the option's earlier name, kept working
                fields.add_argument(alias, dest=f"{role}_field", help=argparse.SUPPRESS)
        filters = command.add_argument_group(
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
        command.add_argument(
            "--panels",
            type=_panel_names,
            default=(),
            metavar="LIST",
            help="panels counted beside the status codes and bytes: all, or some of "
            "clients,user_agents,referrers,hosts,errors_by_path (none by default: each costs time "
            "per line)",
        )
        command.add_argument(
            "--by",
            choices=["endpoint", "host"],
            default="endpoint",
            help="endpoints grouped by method and path (default), or by virtual host as well",
        )
        command.add_argument("--keep-query", action="store_true", help="keep query strings in keys")
        command.add_argument("--unit", choices=list(_UNITS), help="the latency's unit (default s)")
        command.add_argument(
            "--accuracy",
            type=_positive(float),
            default=0.01,
            metavar="FRACTION",
            help="relative accuracy of percentiles (default 0.01)",
        )
        command.add_argument(
            "--interval",
            type=_positive(float),
            default=60.0,
            metavar="SECONDS",
            help="timeline interval (default 60); widened as needed to fit 1440 intervals, along "
            "round widths (5, 15, 30 min, 1, 2, 6, 12 h, days) from a round one such as 60, else "
            "doubling",
        )
        command.add_argument(
            "--save",
            metavar="STATE",
            help="save the summary for report/merge (JSON if STATE ends in .json, else binary)",
        )
        command.add_argument("--strict", action="store_true", help="stop at the first bad line")

    summarize = command("summarize", "summarise log files or stdin")
    summarize.add_argument(
        "inputs",
        nargs="*",
        default=["-"],
        metavar="FILE|DIR|GLOB|-",
        help="log files (plain, gzip, bzip2, zstd), folders, globs, or - for stdin (default)",
    )
    reading_options(summarize)
    summarize.add_argument(
        "--threads",
        type=_positive(int),
        metavar="N",
        help="threads that parse each plain file, each into sketches of its own, merged "
        "(default: the cores this process may use). The report is one thread's, but for a log "
        "of more endpoints than the ranking holds (1024): the counts and errors of endpoints "
        "near its floor, and so which of those are shown, may differ, within the same bounds",
    )
    summarize.add_argument(
        "--workers",
        type=_positive(int),
        default=1,
        metavar="N",
        help="files read in N parallel processes, merged (each with one thread)",
    )
    report_options(summarize)

    watch = command("watch", "follow growing log files live, through rotation")
    watch.description = WATCH_HELP
    watch.add_argument(
        "inputs",
        nargs="+",
        metavar="FILE|GLOB",
        help="log files followed: the live ones, not their rotated siblings",
    )
    reading_options(watch)
    watch.add_argument(
        "--refresh",
        type=_positive(float),
        default=1.0,
        metavar="SECONDS",
        help="seconds between redraws of the dashboard, or lines (default 1)",
    )
    watch.add_argument(
        "--poll",
        type=_positive(float),
        default=0.2,
        metavar="SECONDS",
        help="seconds between looks at files that had nothing new (default 0.2)",
    )
    watch.add_argument(
        "--serve",
        type=_address,
        metavar="[HOST:]PORT",
        help="serve /metrics (OpenMetrics), /healthz and /summary.json over HTTP; the host is "
        "127.0.0.1 unless given (0.0.0.0 for every interface), port 0 any free one",
    )
    report_options(watch, quiet_help="no dashboard or lines while following")

    report = command("report", "report saved summaries, merged")
    report.add_argument("states", nargs="+", metavar="STATE")
    report_options(report)

    merge = command("merge", "merge saved summaries")
    merge.add_argument("states", nargs="+", metavar="STATE")
    merge.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="OUT",
        help="JSON if OUT ends in .json, else binary",
    )

    demo = command("demo", "summarise a generated log beside exact figures")
    demo.add_argument("--lines", type=_positive(int), default=1_000_000)
    demo.add_argument("--seed", type=int, default=7)
    demo.add_argument("--keep", metavar="DIR", help="write the sample log here and keep it")
    demo.add_argument("--quiet", action="store_true", help="no progress bar")
    for built in (parser, *commands.choices.values()):
        built.formatter_class = argparse.RawDescriptionHelpFormatter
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


def _address(text: str) -> tuple[str, int]:
    import argparse

    from tallyloom.live.server import AddressError, parse_address

    try:
        return parse_address(text)
    except AddressError as error:
        raise argparse.ArgumentTypeError(str(error)) from error


def _options(args: argparse.Namespace) -> Any:
    from tallyloom.logs.summary import Options

    if args.key_field and (args.method_field or args.path_field):
        raise CommandError(
            "--key-field names the whole endpoint: give it or --method-field and --path-field",
            EXIT_USAGE,
        )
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


def _notice(source: str, reason: str) -> None:
    sys.stderr.write(f"tallyloom: warning: {_printable(f'{source}: {reason}')}\n")


def _panel_names(text: str) -> tuple[str, ...]:
    import argparse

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
    _notice(source, f"{reason}; the rest is read")


def summarize(args: argparse.Namespace) -> tuple[Any, CommandError | None]:
    """Reads every input into one summary; a failing input is named and the others are read."""
    from tallyloom.logs import InputError
    from tallyloom.logs.reader import Progress
    from tallyloom.logs.sources import read_sources
    from tallyloom.logs.threads import usable_cores

    options = _options(args)
    progress = Progress()
    bar = _Bar(sys.stderr.isatty() and not args.quiet)

    def on_block(_summary: Any) -> None:
        bar.update(progress.done, progress.total, progress.lines)

    if "-" in args.inputs and sys.stdin is not None and sys.stdin.isatty() and not args.quiet:
        sys.stderr.write("tallyloom: reading log lines from the terminal (Ctrl-D ends them)\n")
    try:
        reading = read_sources(
            args.inputs,
            options,
            workers=args.workers,
            threads=args.threads or usable_cores(),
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


def watch(args: argparse.Namespace) -> tuple[Any, CommandError | None]:
    """Follows the files until stopped: the summary, and the failure to end with if any."""
    import signal

    from tallyloom.live import Settings, follow_logs
    from tallyloom.live.server import ServeError
    from tallyloom.logs import InputError

    settings = Settings(args.refresh, args.poll, args.serve, args.top, args.slo, args.quiet)
    try:
        watched = follow_logs(args.inputs, _options(args), settings, _notice)
    except ValueError as error:  # an accuracy or interval out of range
        raise CommandError(str(error), EXIT_USAGE) from error
    except InputError as error:  # a glob that matches nothing
        raise CommandError(str(error), EXIT_PARTIAL) from error
    except ServeError as error:
        raise CommandError(str(error), EXIT_OUTPUT) from error
    except OSError as error:  # writing the lines of figures
        _drop_standard_output()
        reason = error.strerror or error
        raise CommandError(f"cannot write the figures: {reason}", EXIT_OUTPUT) from error
    if watched.stopped is not None:
        return watched.summary, CommandError(str(watched.stopped), EXIT_STRICT)
    if watched.signal == signal.SIGINT:
        return watched.summary, CommandError("interrupted", EXIT_INTERRUPTED)
    return watched.summary, None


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
    import json
    from pathlib import Path

    from tallyloom.logs.summary import StateError, read_state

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
            summary = read_state(Path(path).read_bytes())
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
    import json
    from pathlib import Path

    try:
        # JSON where the name asks for it, else the compact binary form.
        if path.endswith(".json"):
            Path(path).write_text(json.dumps(summary.to_dict()), encoding="utf-8")
        else:
            Path(path).write_bytes(summary.to_bytes())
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
            import json

            sys.stdout.write(json.dumps(data, indent=2) + "\n")
        elif args.openmetrics:
            sys.stdout.write(openmetrics_report(data))
        else:
            show_report(data)
        sys.stdout.flush()
    except OSError as error:
        _drop_standard_output()
        reason = error.strerror or error
        raise CommandError(f"cannot write the report: {reason}", EXIT_OUTPUT) from error
    if (args.plot or args.html) and rows is not None:
        data = report_data(summary, args.slo, args.top)
    if args.plot:
        from tallyloom.logs.plot import write_plot

        _write_output(args.plot, lambda: write_plot(summary, data, args.plot))
    if args.html:
        from tallyloom.logs.html import write_html

        _write_output(args.html, lambda: write_html(summary, data, args.html))


def _write_output(path: str, write: Callable[[], None]) -> None:
    try:
        write()
    except OSError as error:
        raise CommandError(f"{path}: {error.strerror or error}", EXIT_OUTPUT) from error


def _drop_standard_output() -> None:
    """Sends what is left in standard output's buffer nowhere, once writing to it failed.

    The flush at exit would fail again.
    """
    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


def _check_plotting(args: argparse.Namespace) -> None:
    """Refuses --plot before any reading when matplotlib is missing."""
    if not getattr(args, "plot", None):
        return
    from tallyloom.logs.plot import plotting_available

    if not plotting_available():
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
    if list(sys.argv[1:] if argv is None else argv) == ["--version"]:
        # Answered before the parser is built, which costs more than the answer.
        _show_version()
        return EXIT_OK
    args = _parser().parse_args(argv)
    try:
        _check_plotting(args)
        if args.command in ("summarize", "watch"):
            summary, failure = summarize(args) if args.command == "summarize" else watch(args)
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
