"""Every benchmark script still runs.

Each runs in its quick mode, which prints all of its tables on little data. What the figures say
is for a person reading them, never checked here.
"""

import pathlib
import subprocess
import sys

import pytest

BENCHMARKS = pathlib.Path(__file__).resolve().parents[2] / "benchmarks"


@pytest.mark.parametrize("script", sorted(path.name for path in BENCHMARKS.glob("bench_*.py")))
def test_benchmark_runs_in_quick_mode(script):
    run = subprocess.run(
        [sys.executable, script, "--quick"],
        check=False,
        cwd=BENCHMARKS,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip(), run.stderr
