"""tallyloom: constant-memory streaming analytics.

Latency percentiles with a guaranteed relative error (`DDSketch`), distinct counts
(`HyperLogLog`), per-key frequencies that never undercount (`CountMinSketch`), and `StreamLog`,
which combines the three and can be written to and rebuilt from a plain dictionary.

`StreamLog` is the compiled engine when the extension module `_tallyloom_cpp` imports, and the
pure-Python engine of `tallyloom.facade` otherwise; `BACKEND` says which ("native" or
"python"). Both give the same answers and read and write the same state dictionaries. The
single sketches exist only natively.
"""

from tallyloom.facade import _PythonStreamLog

try:
    import _tallyloom_cpp
except ImportError:
    _tallyloom_cpp = None

if _tallyloom_cpp is not None:
    from _tallyloom_cpp import CountMinSketch, DDSketch, HyperLogLog, StreamLog

    BACKEND = "native"
    __all__ = ["BACKEND", "CountMinSketch", "DDSketch", "HyperLogLog", "StreamLog"]
else:
    StreamLog = _PythonStreamLog
    BACKEND = "python"
    __all__ = ["BACKEND", "StreamLog"]
