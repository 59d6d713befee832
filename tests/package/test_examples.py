"""The examples run as written and find what they claim, each in its own interpreter."""

import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"

pytestmark = pytest.mark.native_only


@pytest.mark.parametrize(
    "script, needs, claim",
    [
        ("stream_latencies.py", ["numpy"], "identical p50"),
        (
            "dask_summarize.py",
            ["dask", "distributed"],
            "equal to one process fed the same rows: True",
        ),
        ("ray_merge.py", ["ray", "numpy"], "equal to one process fed the same rows: True"),
    ],
)
def test_example_runs(script, needs, claim, tmp_path):
    for module in needs:
        pytest.importorskip(module)
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / script)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert claim in result.stdout
