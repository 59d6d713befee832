"""What the command imports: most of a short run's time is start-up, spent on imports."""

import os
import subprocess
import sys

import pytest

LINE = b'10.0.0.1 - - [10/Oct/2026:13:55:36 +0000] "GET /a HTTP/1.1" 200 2326 "-" "curl" 0.012\n'

# A run, its output going to a pipe as a script's would, then the modules it imported (those the
# interpreter had imported before it are left out).
_LISTING = (
    "import sys; before = set(sys.modules); from tallyloom.cli import run; run(sys.argv[1:]); "
    "print(*set(sys.modules) - before, file=sys.stderr)"
)

# Costly imports (typing's, or dataclasses' of inspect, or argparse's help formatting of shutil
# and _colorize) a short run does without.
_SLOW = {"typing", "dataclasses", "inspect", "pkgutil", "shutil", "_colorize"}


@pytest.mark.parametrize(
    "args, unused",
    [
        (
            ["--version"],
            {"argparse", "json", "pathlib", "tallyloom.logs", "tallyloom._python", *_SLOW},
        ),
        (
            ["summarize", "--quiet", "{log}"],
            {
                "rich",
                "tallyloom._python",
                "tallyloom.logs.plot",
                "tallyloom.logs.html",
                "json",
                "bz2",
                *_SLOW,
            },
        ),
        (["summarize", "--quiet", "--json", "{log}"], {"rich", "tallyloom._python", *_SLOW}),
    ],
)
def test_a_run_imports_only_what_it_uses(tmp_path, args, unused):
    log = tmp_path / "one.log"
    log.write_bytes(LINE)
    # Either would make rich take the pipe for a terminal.
    environment = {
        k: v for k, v in os.environ.items() if k not in ("FORCE_COLOR", "TTY_COMPATIBLE")
    }
    done = subprocess.run(
        [sys.executable, "-c", _LISTING, *(arg.format(log=log) for arg in args)],
        capture_output=True,
        check=True,
        cwd=tmp_path,
        env=environment,
    )
    assert unused.isdisjoint(done.stderr.decode().split())
