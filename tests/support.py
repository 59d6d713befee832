"""Helpers shared by the tests of both engines."""

import math

from tallyloom.facade import _PythonStreamLog

I64_MAX = 2**63 - 1
U64_MAX = 2**64 - 1

QUANTILES = (-0.5, 0.0, 0.01, 0.25, 0.3, 0.5, 0.75, 0.9, 0.99, 0.999, 1.0, 1.5)
THRESHOLDS = (-1e6, -3.0, -0.0, 0.0, 0.5, 1.0, 7.0, 1e6, math.nan, math.inf)
NAMES = ("login", "logout", "a", "b", "x", b"login", bytearray(b"x"), "", "caf\u00e9", 0, 1)


def answers(log):
    """Everything a caller can read from a log of either engine, in one comparable value: to
    check that two logs agree, or that a refused call changed nothing."""
    return (
        [log.percentile(q) for q in QUANTILES],
        [log.count_greater_than(t) for t in THRESHOLDS],
        [log.event_count(name) for name in (*NAMES, 2**64 - 1)],
        (log.p50(), log.p95(), log.p99(), log.p999()),
        (log.unique_count(), log.total_events(), log.latency_count()),
        (log.memory_bytes(), log.memory_kb(), log.memory_breakdown()),
        log.stats(),
        repr(log),
        log.to_dict(),
    )


def cast_error(value):
    return (
        f"Unable to cast Python instance of type {type(value)} to C++ type '?' "
        "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"
    )


class Index:
    """An integer-like object that is not an int."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def crafted_state(zero_count=0, ones=0, events_total=0):
    """A consistent state of a (0.01, 4, 4, 2) log holding `ones` latencies of 1.0 (key 0)."""
    state = _PythonStreamLog(0.01, 4, 4, 2).to_dict()
    count = zero_count + ones
    positive = {"0": ones} if ones else {}
    state["latency"].update(zero_count=zero_count, count=count, positive=positive)
    if count:
        state["latency"].update(min=0.0 if zero_count else 1.0, max=1.0 if ones else 0.0)
    state["events"].update(total=events_total, table=[[events_total, 0, 0, 0] for _ in range(2)])
    state["total"] = count + events_total
    return state
