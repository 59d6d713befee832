"""Resident memory of many default StreamLogs, beside what each says it uses (memory_bytes).

Run: .venv/bin/python benchmarks/bench_memory.py [--quick]
"""

import os
import pathlib
import resource

from _timing import QUICK, print_table, size
from tallyloom import BACKEND, StreamLog


def resident_bytes():
    try:
        statm = pathlib.Path("/proc/self/statm").read_text()
        return int(statm.split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except OSError:  # no /proc: the peak is all there is, in KiB on Linux and bytes on macOS
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def main() -> None:
    n = size(10_000, 500)
    before = resident_bytes()
    logs = [StreamLog() for _ in range(n)]
    per_log = (resident_bytes() - before) / n
    stated = logs[0].memory_bytes()
    print_table(
        f"{n:,} default StreamLogs alive, {BACKEND} engine{' (quick)' if QUICK else ''}",
        "bytes",
        [
            ("memory_bytes() of one log", stated, "", None, "floor"),
            ("resident memory per log", per_log, "memory_bytes()", stated, "unchanged or less"),
        ],
    )


if __name__ == "__main__":
    main()
