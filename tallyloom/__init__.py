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

import importlib.machinery as _machinery  # `from` would import warnings, by its __getattr__
import sys as _sys

# typing and pkgutil cost the command start-up time.
TYPE_CHECKING = False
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
# As pkgutil.extend_path finds them, without importing it.
def _every_copy(path: list[str]) -> list[str]:
    path = path[:]
    for entry in _sys.path:
        found = _machinery.PathFinder.find_spec(__name__, [entry])
        for portion in (found and found.submodule_search_locations) or ():
            if portion not in path:
                path.append(portion)
    return path


__path__ = _every_copy(__path__)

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
