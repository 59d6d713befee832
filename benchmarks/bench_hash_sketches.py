"""Cost per add of HyperLogLog and CountMinSketch: one Python call versus the native loop.

Run with the project's interpreter: python benchmarks/bench_hash_sketches.py
The native figures come from benchmarks/native/bench_hash_sketches.cpp, built here with g++ -O2.
"""

import pathlib
import shutil
import subprocess
import tempfile
import time

from _tallyloom_cpp import CountMinSketch, HyperLogLog

ROOT = pathlib.Path(__file__).resolve().parent.parent
ITEMS = 1_000_000
ROUNDS = 5


def best_ns_per_call(make_sketch, method_name, arguments):
    best = float("inf")
    for _ in range(ROUNDS):
        add = getattr(make_sketch(), method_name)
        start = time.perf_counter_ns()
        for argument in arguments:
            add(argument)
        best = min(best, (time.perf_counter_ns() - start) / len(arguments))
    return best


def python_figures():
    names = [f"user-{i}" for i in range(ITEMS)]
    ids = list(range(ITEMS))
    return {
        "hll.add_string": best_ns_per_call(lambda: HyperLogLog(14), "add_string", names),
        "hll.add_int": best_ns_per_call(lambda: HyperLogLog(14), "add_int", ids),
        "cms.add_string": best_ns_per_call(lambda: CountMinSketch(2048, 5), "add_string", names),
        "cms.add_int": best_ns_per_call(lambda: CountMinSketch(2048, 5), "add_int", ids),
        "cms.add_int depth 65": best_ns_per_call(
            lambda: CountMinSketch(2048, 65), "add_int", ids),
    }


def loop_overhead_ns(arguments):
    """An empty-bodied call per item, to show what the interpreter alone costs."""
    best = float("inf")
    for _ in range(ROUNDS):
        noop = id
        start = time.perf_counter_ns()
        for argument in arguments:
            noop(argument)
        best = min(best, (time.perf_counter_ns() - start) / len(arguments))
    return best


def native_figures():
    if shutil.which("g++") is None:
        print("g++ not found: native figures skipped")
        return {}
    with tempfile.TemporaryDirectory() as build:
        program = pathlib.Path(build) / "bench_hash_sketches"
        subprocess.run(
            ["g++", "-std=c++20", "-O2", "-I", str(ROOT / "core"),
             str(ROOT / "benchmarks" / "native" / "bench_hash_sketches.cpp"), "-o", str(program)],
            check=True,
        )
        output = subprocess.run(
            [str(program)], check=True, capture_output=True, text=True).stdout
    figures = {}
    for line in output.splitlines():
        operation, ns = line.rsplit(" ", 1)
        figures[operation] = float(ns)
    return figures


def main():
    python = python_figures()
    native = native_figures()
    print(f"{ITEMS:,} items, best of {ROUNDS} rounds; HyperLogLog p=14, CountMinSketch 2048x5")
    overhead = loop_overhead_ns(list(range(ITEMS)))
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
