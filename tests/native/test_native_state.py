"""Builds and runs the native checks of the sketches, under sanitizers where g++ has them.

Native only: these programs drive core/ directly, with no Python engine in between.
"""

import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
# As every build of the core: no FMA contraction, so results match the Python engine bit for bit.
FLAGS = [
    "-std=c++20",
    "-O1",
    "-g",
    "-Wall",
    "-Wextra",
    "-Wconversion",
    "-Werror",
    "-ffp-contract=off",
]
SANITIZERS = ["-fsanitize=address,undefined", "-fno-sanitize-recover=all"]

pytestmark = pytest.mark.native_only


def build(source, program):
    command = ["g++", *FLAGS, "-I", str(ROOT / "core"), str(source), "-o", str(program)]
    if subprocess.run([*command, *SANITIZERS], capture_output=True, check=False).returncode != 0:
        subprocess.run(command, check=True)  # no sanitizer runtime: build plainly


@pytest.mark.skipif(shutil.which("g++") is None, reason="g++ is not installed")
@pytest.mark.parametrize("name", ["test_sketch_state", "stress_stream_log", "test_batch_keys"])
def test_native_program(name, tmp_path):
    program = tmp_path / name
    build(ROOT / "tests" / "native" / f"{name}.cpp", program)
    run = subprocess.run([str(program)], capture_output=True, text=True, check=False)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.rstrip().endswith(" 0 failed")
