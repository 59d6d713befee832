"""What the command imports: most of a short run's time is start-up, spent on imports."""

import os
import subprocess
import sys

import pytest

LINE = b'10.0.0.1 - - [10/Oct/2026:13:55:36 +0000] "GET /a HTTP/1.1" 200 2326 "-" "curl" 0.012\n'

# A run, its output going to a pipe as a script's would, then the modules it imported.
_LISTING = (
    "import sys; from tallyloom.cli import run; run(sys.argv[1:]); "
    "print(*sys.modules, file=sys.stderr)"
)


@pytest.mark.parametrize(
    "args, unused",
    [
        (["--version"], {"argparse", "json", "pathlib", "tallyloom.logs", "tallyloom._python"}),
        (
            ["summarize", "--quiet", "{log}"],
            {"rich", "tallyloom._python", "tallyloom.logs.plot", "tallyloom.logs.html"},
        ),
        (["summarize", "--quiet", "--json", "{log}"], {"rich", "tallyloom._python"}),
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
