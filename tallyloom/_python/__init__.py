"""The pure-Python engine: the native classes in plain Python.

The same constructors, methods, answers, errors, messages and state dictionaries.

It runs wherever the compiled module is missing, and every native `from_dict` hands its state
to this engine's reader first, so it is also the validator of stored states.

Results are bit-identical to the native engine: both use the same hashes, the same key walks,
and the same floating-point formulas evaluated in the same order (Python floats are IEEE doubles,
and `math.log` and `**` call the same libm as the native code). Python's integers are never
allowed to grow past the native counters: every counter is checked against its 64-bit limit
before it is raised, and every failing operation leaves the object as it was. Every object
serialises its own methods, so threads sharing one never lose updates.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from tallyloom._python.count_min_sketch import CountMinSketch
    from tallyloom._python.ddsketch import DDSketch
    from tallyloom._python.hyperloglog import HyperLogLog
    from tallyloom._python.stream_log import StreamLog
    from tallyloom._python.timeline import Timeline
    from tallyloom._python.top_k import TopK

# Each class is imported on first use: the state readers, which the compiled modules and the log
# summary use, then come without the whole engine.
_MODULES = {
    "CountMinSketch": "count_min_sketch",
    "DDSketch": "ddsketch",
    "HyperLogLog": "hyperloglog",
    "StreamLog": "stream_log",
    "Timeline": "timeline",
    "TopK": "top_k",
}


def __getattr__(name: str) -> type:
    if name not in _MODULES:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib import import_module

    found: type = getattr(import_module(f"{__name__}.{_MODULES[name]}"), name)
    globals()[name] = found
    return found


__all__ = ["CountMinSketch", "DDSketch", "HyperLogLog", "StreamLog", "Timeline", "TopK"]
