#!/usr/bin/env python3
"""Fuzzes from_bytes of every class on both engines, which must agree.

An input is one byte naming the class, then the binary state (seeds: the golden binary states
of tests/data/golden/bytes). Both engines give the same refusal, with the same message, or
objects that write the same bytes and state dictionary and survive their own round trips.
"""

import pickle

from common import DETERMINISTIC_REFUSAL, ROOT, DisagreementError, main

import _tallyloom_cpp
import tallyloom._native
import tallyloom._python as python_engine

CLASSES = ("DDSketch", "HyperLogLog", "CountMinSketch", "StreamLog", "TopK", "Timeline")
CLEAN_ERRORS = (TypeError, ValueError, OverflowError)


def native_class(name):
    module = _tallyloom_cpp if hasattr(_tallyloom_cpp, name) else tallyloom._native
    return getattr(module, name)


def read(cls, data):
    """The bytes and state of what `cls` builds from `data`, or its refusal."""
    try:
        made = cls.from_bytes(data)
    except CLEAN_ERRORS as error:
        return (type(error).__name__, str(error))
    written = made.to_bytes()
    for copy in (cls.from_bytes(written), pickle.loads(pickle.dumps(made))):
        if copy != made or copy.to_bytes() != written:
            raise AssertionError(f"a {cls.__name__} changed on a round trip: {written!r}")
    return ("ok", written, made.to_dict())


def test_one_input(data):
    if not data:
        return
    name = CLASSES[data[0] % len(CLASSES)]
    state = data[1:]
    native = read(native_class(name), state)
    python = read(getattr(python_engine, name), state)
    # Only the Python engine restores a StreamLog marked deterministic.
    deterministic = native == DETERMINISTIC_REFUSAL and python[0] == "ok"
    if native != python and not (deterministic and python[2]["deterministic"] is True):
        raise DisagreementError(f"native: {native!r}\npython: {python!r}")


def seeds():
    found = []
    for path in sorted((ROOT / "tests" / "data" / "golden" / "bytes").glob("*/*.bin")):
        data = path.read_bytes()
        tag = data[2:3]
        index = [b"D", b"H", b"C", b"S", b"K", b"T"].index(tag)
        found.append(bytes([index]) + data)
    return found


if __name__ == "__main__":
    main(test_one_input, seeds)
