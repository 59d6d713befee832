"""Builds and runs the native benchmark of the core, benchmarks/native/bench_core.cpp.

It prints ns per value of every sketch's updates without Python, each beside a floor timed in
the same run.

Run: .venv/bin/python benchmarks/bench_native.py [--quick]
"""

import pathlib
import shutil
import subprocess
import sys
import tempfile

from _timing import QUICK

ROOT = pathlib.Path(__file__).resolve().parent.parent


def main() -> None:
    compiler = shutil.which("g++") or shutil.which("clang++")
    if compiler is None:
        print("no C++ compiler found: the native benchmark is skipped")
        return
    with tempfile.TemporaryDirectory() as build:
        program = pathlib.Path(build) / "bench_core"
        source = ROOT / "benchmarks" / "native" / "bench_core.cpp"
        command = [compiler, "-std=c++20", "-O3", "-I", str(ROOT / "core"), str(source)]
        subprocess.run([*command, "-o", str(program)], check=True)
        result = subprocess.run(
            [str(program), *(["--quick"] if QUICK else [])],
            check=False,
            capture_output=True,
            text=True,
        )
    sys.stdout.write(result.stdout)
    if result.returncode != 0:
        sys.exit(result.stderr)


if __name__ == "__main__":
    main()
