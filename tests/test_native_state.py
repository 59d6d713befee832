"""Builds and runs the native export and restore checks of the sketches."""

import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.mark.skipif(shutil.which("g++") is None, reason="g++ is not installed")
def test_sketch_state_native(tmp_path):
    program = tmp_path / "test_sketch_state"
    subprocess.run(
        [
            "g++",
            "-std=c++20",
            "-Wall",
            "-Wextra",
            "-Wconversion",
            "-Werror",
            "-I",
            str(ROOT / "core"),
            str(ROOT / "tests" / "native" / "test_sketch_state.cpp"),
            "-o",
            str(program),
        ],
        check=True,
    )
    run = subprocess.run([str(program)], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.rstrip().endswith(" 0 failed")
