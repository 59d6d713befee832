"""tallyloom: constant-memory streaming analytics.

Latency percentiles with a guaranteed relative error (`DDSketch`), distinct counts
(`HyperLogLog`), per-key frequencies that never undercount (`CountMinSketch`), and `StreamLog`,
which combines the three and can be written to and rebuilt from a plain dictionary.

Each class is the compiled engine when the extension module `_tallyloom_cpp` imports, and the
pure-Python engine of `tallyloom._python` otherwise; `BACKEND` says which ("native" or
"python"). Both give the same answers and read and write the same state dictionaries.
"""

from importlib.metadata import PackageNotFoundError as _PackageNotFoundError
from importlib.metadata import version as _version

try:
    __version__ = _version("tallyloom")
except _PackageNotFoundError:  # a source tree that was never installed
    __version__ = "0+unknown"

from typing import TYPE_CHECKING

BACKEND: str
if TYPE_CHECKING:
    # One static type whatever the backend: the engines share every signature.
    from _tallyloom_cpp import CountMinSketch, DDSketch, HyperLogLog, StreamLog
else:
    try:
        from _tallyloom_cpp import CountMinSketch, DDSketch, HyperLogLog, StreamLog

        BACKEND = "native"
    except ImportError:
        from tallyloom._python import CountMinSketch, DDSketch, HyperLogLog, StreamLog

        BACKEND = "python"

__all__ = ["BACKEND", "CountMinSketch", "DDSketch", "HyperLogLog", "StreamLog", "__version__"]
