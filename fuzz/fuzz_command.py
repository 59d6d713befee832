"""Fuzzes the `tallyloom` command end to end: hostile logs, plain and compressed, intact or not.

An input is a mode byte and that mode's bytes. In the one mode so far, "log", they are options
(the format or detection, --strict), a compression (none, gzip, bzip2, zstd), a damage done to
the compressed bytes (none, cut short, trailing garbage, a byte changed) and the log itself.
`tallyloom summarize FILE --json` runs in this process, and must end as the command documents:
exit 0 and nothing on stderr, or its exit code for the failure with exactly one line on stderr;
any exception escaping it, or a signal ending the process, is a finding. Its JSON must hold no
NaN or Infinity. For an intact input every line count, status count, the latency count, the
time range and the heaviest endpoints' counts must equal those worked out here, in Python, from
the rows a LogParser gives for the decoded bytes.

Further modes (mutated saved summaries for `report` and `merge`) go into MODES.
"""

import bz2
import contextlib
import copy
import gzip
import importlib
import io
import json
import math
import tempfile
from collections import Counter
from pathlib import Path

import atheris
from common import WRITING_SEEDS, main
from fuzz_log_parser import SEED_LINES

from tallyloom._native import LogParser, detect_log_format

# The command's own Python code steers the search: the reader, the summary, the report.
with contextlib.nullcontext() if WRITING_SEEDS else atheris.instrument_imports():
    from tallyloom import cli
    from tallyloom.logs import reader, report, summary  # noqa: F401 - instrumented

FORMATS = (None, "combined", "json", "csv", "alb")
COMPRESSIONS = ("plain", "gzip", "bzip2", "zstd")
DAMAGES = ("intact", "cut", "garbage", "changed")
# Exit codes a summarize run may end with, besides 0.
FAILURE_CODES = {cli.EXIT_PARTIAL, cli.EXIT_STRICT, cli.EXIT_NOTHING_PARSED}
# Endpoints the report lists: every one is exact while the TopK monitors all keys.
TOP = 10
TOP_CAPACITY = 1024

WORK = Path(tempfile.mkdtemp(prefix="tallyloom-fuzz-command-"))


class CommandFindingError(AssertionError):
    """The command ended other than as documented, or reported a wrong figure."""


def compress(kind, data):
    if kind == "gzip":
        return gzip.compress(data, mtime=0)
    if kind == "bzip2":
        return bz2.compress(data)
    if kind == "zstd":
        zstd = importlib.import_module(reader.ZSTD_MODULE)

        return zstd.compress(data)
    return data


def damage(kind, data, at):
    if kind == "cut":
        return data[: at % (len(data) + 1)]
    if kind == "garbage":
        return data + bytes([at]) * (1 + at % 7)
    if kind == "changed" and data:
        position = at * 7 % len(data)
        return data[:position] + bytes([data[position] ^ (at | 1)]) + data[position + 1 :]
    return data


def refuse_constant(name):
    raise CommandFindingError(f"the JSON report holds {name}")


def run_command(argv):
    """(exit code, report or None, stderr lines) of one run; checks how the run ended."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        code = cli.run(argv)
    errors = err.getvalue().splitlines()
    if code == 0 and errors:
        raise CommandFindingError(f"exit 0 with errors: {errors}")
    # A failure is one error line, after one warning line per input not read to its end.
    if code != 0 and (
        code not in FAILURE_CODES
        or not errors
        or not errors[-1].startswith("tallyloom: error: ")
        or not all(line.startswith("tallyloom: warning: ") for line in errors[:-1])
    ):
        raise CommandFindingError(f"exit {code} with stderr {errors}")
    text = out.getvalue()
    report = json.loads(text, parse_constant=refuse_constant) if text else None
    return code, report, errors


def expected_figures(decoded, format_name, strict):
    """The figures of a report, worked out from the parser's rows; None for no format.

    An empty input has no format to tell, and is no failure: nothing is read.
    """
    format_name = format_name or detect_log_format(decoded) or (None if decoded else "combined")
    if format_name is None:
        return None
    parser = LogParser(format_name, strict=strict)
    batches = [parser.feed(decoded), parser.finish()]
    lines = dict.fromkeys(("read", "parsed", "bad", "skipped"), 0)
    status = [0] * 6
    latencies, timestamps, keys = [], [], Counter()
    for batch in batches:
        lines["read"] += batch.lines
        lines["parsed"] += batch.parsed
        lines["bad"] += batch.bad
        lines["skipped"] += batch.skipped
        status = [a + b for a, b in zip(status, batch.status_classes)]
        columns = batch.columns()
        latencies += [value for value in columns["latency"] if math.isfinite(value)]
        timestamps += [value for value in columns["timestamp"] if math.isfinite(value)]
        keys.update(columns["key"])
    heaviest = sorted(keys.values(), reverse=True)[:TOP] if len(keys) <= TOP_CAPACITY else None
    return {
        "lines": lines,
        "status": status,
        "latency_count": len(latencies) or None,
        "max": max(latencies) if latencies else None,
        "time": (min(timestamps), max(timestamps)) if timestamps else None,
        "timeline_requests": len(timestamps),
        "heaviest": heaviest,
    }


def reported_figures(report, heaviest_known):
    lines = {name: report["lines"][name] for name in ("read", "parsed", "bad", "skipped")}
    time = report["time"]
    return {
        "lines": lines,
        "status": list(report["status"].values()),
        "latency_count": report["latency"]["count"] if report["latency"] else None,
        "max": report["latency"]["max"] if report["latency"] else None,
        "time": (time["start"], time["end"]) if time else None,
        "timeline_requests": sum(row["count"] for row in report["timeline"]),
        "heaviest": sorted((row["count"] for row in report["endpoints"]), reverse=True)
        if heaviest_known
        else None,
    }


def log_input(data):
    if len(data) < 3:
        return
    options, packing, at = data[0], data[1], data[2]
    log = data[3:]
    format_name = FORMATS[options % len(FORMATS)]
    strict = bool(options & 0x80)
    compression = COMPRESSIONS[packing % len(COMPRESSIONS)]
    harm = DAMAGES[packing // len(COMPRESSIONS) % len(DAMAGES)]
    path = WORK / "input.log"
    packed = damage(harm, compress(compression, log), at)
    path.write_bytes(packed)
    argv = ["summarize", str(path), "--json", "--quiet", "--top", str(TOP)]
    argv += ["--format", format_name] if format_name else []
    argv += ["--strict"] if strict else []
    code, report, errors = run_command(argv)
    if compression != "plain" and harm != "intact":
        return  # how much of damaged data decodes is the inflater's business
    expected = expected_figures(packed if compression == "plain" else log, format_name, strict)
    if expected is None:
        if not (code == cli.EXIT_NOTHING_PARSED and "cannot tell the log format" in errors[0]):
            raise CommandFindingError(f"no format, yet exit {code}: {errors}")
        return
    if code == cli.EXIT_PARTIAL:
        raise CommandFindingError(f"an intact input refused: {errors}")
    if expected["lines"]["parsed"] == 0 and code not in (cli.EXIT_NOTHING_PARSED, cli.EXIT_STRICT):
        raise CommandFindingError(f"nothing parsed, yet exit {code}")
    got = reported_figures(report, expected["heaviest"] is not None)
    if got != expected:
        raise CommandFindingError(f"figures differ:\nreported {got}\nexpected {expected}")


# Values a saved summary's fields are changed to: wrong types, out of range, inconsistent.
STATE_VALUES = (None, True, -1, 0, 1, 2**64, 10**30, 1.5, -1e308, "x", "", [], {}, [1, 2], {"a": 1})


def saved_state():
    """A small saved summary, made once, with the slowest-latency count of an SLO in it."""
    path = WORK / "seed.log"
    path.write_bytes(b"\n".join(SEED_LINES["combined"] * 5) + b"\n")
    state = WORK / "seed.json"
    run_command(["summarize", str(path), "--quiet", "--json", "--slo", "0.1", "--save", str(state)])
    return json.loads(state.read_text())


def places(node, at=()):
    """Every place in a JSON value, as the keys and indexes leading to it."""
    yield at
    items = (
        node.items()
        if isinstance(node, dict)
        else enumerate(node)
        if isinstance(node, list)
        else ()
    )
    for key, value in items:
        yield from places(value, (*at, key))


def state_input(data):
    """A saved summary with a few fields changed, removed or made not numbers.

    Reported and merged, it ends with exit 0 or 5 and one line: never a traceback, never NaN in
    the JSON.
    """
    state = json.loads(json.dumps(BASE_STATE))
    spots = [at for at in places(state) if at]
    for i in range(0, len(data) - 2, 3):
        at = spots[(data[i] << 8 | data[i + 1]) % len(spots)]
        node = state
        try:
            for key in at[:-1]:
                node = node[key]
            if data[i + 2] == 255 and isinstance(node, dict):
                del node[at[-1]]
            else:
                # A copy: the same list put in two places would nest in itself.
                node[at[-1]] = copy.deepcopy(STATE_VALUES[data[i + 2] % len(STATE_VALUES)])
        except (KeyError, IndexError, TypeError):
            continue  # an earlier change removed or replaced the way there
    text = json.dumps(state)
    if data and data[-1] & 1:
        text = text.replace("0.1", "NaN", 1)
    path = WORK / "changed.state"
    path.write_text(text)
    for argv in (
        ["report", "--json", str(path)],
        ["merge", str(path), str(WORK / "seed.json"), "-o", str(WORK / "merged.state")],
    ):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            code = cli.run(argv)
        errors = err.getvalue().splitlines()
        if (code, len(errors)) not in ((0, 0), (cli.EXIT_STATE, 1)):
            raise CommandFindingError(f"{argv[0]}: exit {code} with stderr {errors}")
        if code == 0 and argv[0] == "report":
            json.loads(out.getvalue(), parse_constant=refuse_constant)


BASE_STATE = saved_state()
MODES = (log_input, state_input)


def test_one_input(data):
    if data:
        MODES[data[0] % len(MODES)](data[1:])


def seeds():
    inputs = []
    for index, lines in enumerate(SEED_LINES.values()):
        log = b"\n".join(lines * 3) + b"\n"
        inputs += [
            bytes([0, index + 1, packing, 37]) + log
            for packing in range(len(COMPRESSIONS) * len(DAMAGES))
        ]
    inputs.append(bytes([0, 0x80, 0, 0]) + b"\xef\xbb\xbf" + SEED_LINES["csv"][0] + b"\n")
    inputs += [bytes([1, *change]) for change in ((0, 5, 3), (0, 40, 255, 1, 2, 7), (2, 9, 11))]
    return inputs


if __name__ == "__main__":
    main(test_one_input, seeds)
