"""Everything a caller can read from a StreamLog of either backend, in one comparable value."""

import math

QUANTILES = (-0.5, 0.0, 0.01, 0.25, 0.3, 0.5, 0.75, 0.9, 0.99, 0.999, 1.0, 1.5)
THRESHOLDS = (-1e6, -3.0, -0.0, 0.0, 0.5, 1.0, 7.0, 1e6, math.nan, math.inf)
NAMES = ("login", "logout", "a", "b", "x", b"login", bytearray(b"x"), "", "caf\u00e9", 0, 1)


def answers(log):
    """Used to check that two logs agree, or that a refused call changed nothing."""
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
