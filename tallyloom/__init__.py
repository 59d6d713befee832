"""tallyloom: constant-memory streaming analytics.

Latency percentiles with a guaranteed relative error (`DDSketch`), distinct counts
(`HyperLogLog`), per-key frequencies that never undercount (`CountMinSketch`), and `StreamLog`,
which combines the three. Each answers with error bounds, and each can be written to and rebuilt
from a plain dictionary, pickled and copied. `TopK` lists the heaviest keys of a stream, and
`Timeline` keeps latency and errors per time interval.

Each class is the compiled engine when its extension module imports (`_tallyloom_cpp` for the
four sketches, `tallyloom._native` for `TopK` and `Timeline`), and the pure-Python engine of
`tallyloom._python` otherwise; `BACKEND` says which for the four sketches ("native" or "python").
Both engines give the same answers and read and write the same state dictionaries.
"""

from __future__ import annotations

import pkgutil as _pkgutil
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    __version__: str


def __getattr__(name: str) -> str:
    # Read on first use, from the module the build writes.
    if name != "__version__":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib import import_module

    try:
        found: str = import_module("tallyloom._version").VERSION
    except ImportError:  # a source tree that was never built
        found = "0+unknown"
    globals()["__version__"] = found
    return found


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

# A source checkout ahead of the installed package (or the build folder) on sys.path hides the
# compiled module, which only those hold: the package's path takes in every copy, first first.
__path__ = _pkgutil.extend_path(__path__, __name__)

if TYPE_CHECKING:
    # Typed by the native stub like the sketches: the pure-Python twins take Any and check at
    # run time, which would let a checker pass any argument.
    from tallyloom._native import Timeline, TopK
else:
    try:
        from tallyloom._native import Timeline, TopK
    except ImportError:
        from tallyloom._python import Timeline, TopK

__all__ = [
    "BACKEND",
    "CountMinSketch",
    "DDSketch",
    "HyperLogLog",
    "StreamLog",
    "Timeline",
    "TopK",
    "__version__",
]
