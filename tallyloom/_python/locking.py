"""Every object of this engine serialises its own methods, so threads never lose updates.

Python runs one bytecode at a time at best (and not even that without the GIL), while a sketch
update is many bytecodes: two threads adding to one object would interleave mid-update.
"""

import functools
import threading
from collections.abc import Callable
from typing import Concatenate, ParamSpec, TypeVar


class Guarded:
    """Owns the lock that `synchronized` methods take; re-entrant, as methods call each other."""

    _lock: threading.RLock

    def __init__(self) -> None:
        self._lock = threading.RLock()


_S = TypeVar("_S", bound=Guarded)
_P = ParamSpec("_P")
_R = TypeVar("_R")


def synchronized(
    method: Callable[Concatenate[_S, _P], _R],
) -> Callable[Concatenate[_S, _P], _R]:
    """Runs the method holding its object's lock."""

    @functools.wraps(method)
    def locked(self: _S, /, *args: _P.args, **kwargs: _P.kwargs) -> _R:
        with self._lock:
            return method(self, *args, **kwargs)

    return locked
