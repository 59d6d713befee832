"""tallyloom: constant-memory streaming analytics.

Latency percentiles with a guaranteed relative error (`DDSketch`), distinct counts
(`HyperLogLog`), per-key frequencies that never undercount (`CountMinSketch`), and `StreamLog`,
which combines the three and can be written to and rebuilt from a plain dictionary.

Each class is the compiled engine when the extension module `_tallyloom_cpp` imports, and the
pure-Python engine of `tallyloom._python` otherwise; `BACKEND` says which ("native" or
"python"). Both give the same answers and read and write the same state dictionaries.
"""

try:
    from _tallyloom_cpp import CountMinSketch, DDSketch, HyperLogLog, StreamLog

    BACKEND = "native"
except ImportError:
    from tallyloom._python import CountMinSketch, DDSketch, HyperLogLog, StreamLog

    BACKEND = "python"

__all__ = ["BACKEND", "CountMinSketch", "DDSketch", "HyperLogLog", "StreamLog"]
