"""Cost per add of HyperLogLog and CountMinSketch: one Python call versus the native loop.

Run with the project's interpreter: python benchmarks/bench_hash_sketches.py
The native figures come from benchmarks/native/bench_hash_sketches.cpp, built here with g++ -O2.
"""

import pathlib
import shutil
import subprocess
import tempfile

from _tallyloom_cpp import CountMinSketch, HyperLogLog
from _timing import best_of

ROOT = pathlib.Path(__file__).resolve().parent.parent
ITEMS = 1_000_000
ROUNDS = 5


def best_ns_per_call(make_call, arguments):
    """Fastest ns per call over the arguments, with a fresh target each round."""

    def run():
        call = make_call()
        for argument in arguments:
            call(argument)

    return best_of(ROUNDS, run) * 1e9 / len(arguments)


def python_figures(names, ids):
    def adder(make_sketch, method_name):
        return lambda: getattr(make_sketch(), method_name)

    return {
        "hll.add_string": best_ns_per_call(adder(lambda: HyperLogLog(14), "add_string"), names),
        "hll.add_int": best_ns_per_call(adder(lambda: HyperLogLog(14), "add_int"), ids),
        "cms.add_string": best_ns_per_call(
            adder(lambda: CountMinSketch(2048, 5), "add_string"), names
        ),
        "cms.add_int": best_ns_per_call(adder(lambda: CountMinSketch(2048, 5), "add_int"), ids),
        "cms.add_int depth 65": best_ns_per_call(
            adder(lambda: CountMinSketch(2048, 65), "add_int"), ids
        ),
    }


def native_figures():
    if shutil.which("g++") is None:
        print("g++ not found: native figures skipped")
        return {}
    with tempfile.TemporaryDirectory() as build:
        program = pathlib.Path(build) / "bench_hash_sketches"
        subprocess.run(
            [
                "g++",
                "-std=c++20",
                "-O2",
                "-I",
                str(ROOT / "core"),
                str(ROOT / "benchmarks" / "native" / "bench_hash_sketches.cpp"),
                "-o",
                str(program),
            ],
            check=True,
        )
        output = subprocess.run([str(program)], check=True, capture_output=True, text=True).stdout
    figures = {}
    for line in output.splitlines():
        operation, ns = line.rsplit(" ", 1)
        figures[operation] = float(ns)
    return figures


def main():
    names = [f"user-{i}" for i in range(ITEMS)]
    ids = list(range(ITEMS))
    python = python_figures(names, ids)
    native = native_figures()
    print(f"{ITEMS:,} items, best of {ROUNDS} rounds; HyperLogLog p=14, CountMinSketch 2048x5")
    overhead = best_ns_per_call(lambda: id, ids)  # what the interpreter alone costs
    print(f"Python loop calling a no-op builtin: {overhead:.1f} ns/call")
    print(f"{'operation':<22}{'Python ns/call':>16}{'native ns/item':>16}{'ratio':>9}")
    for operation, python_ns in python.items():
        native_ns = native.get(operation)
        if native_ns is None:
            print(f"{operation:<22}{python_ns:>16.1f}{'-':>16}{'-':>9}")
        else:
            ratio = python_ns / native_ns
            print(f"{operation:<22}{python_ns:>16.1f}{native_ns:>16.2f}{ratio:>8.1f}x")


if __name__ == "__main__":
    main()
