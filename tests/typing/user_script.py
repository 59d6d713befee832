"""A user's script, type-checked against the installed package from outside the source tree.

mypy --strict and pyright in strict mode must both see full types: each bad call below must be
reported (an ignore comment that suppresses nothing fails the check), and each assert_type must
hold. Both engines share these static types. It is checked, never run: the bad calls would
raise TypeError.
"""

import copy
import pickle
from typing import Any, assert_type

import _tallyloom_cpp
import tallyloom
from tallyloom import CountMinSketch, DDSketch, HyperLogLog, StreamLog, Timeline, TopK

log = StreamLog(relative_accuracy=0.02, hll_precision=12, bin_limit=2048)
log.add_latency(12.5)
log.add_latency(3)
log.add_latency("fast")  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
log.add_event("GET /api/items")
log.add_event(404, count=3)
log.add_event(2.5)  # type: ignore[call-overload]  # pyright: ignore[reportCallIssue, reportArgumentType]
log.add_unique(b"user-42")
log.add_events(["GET /", 7], counts=[2, 1])
log.add_uniques(range(10))

assert_type(log.p99(), float)
assert_type(log.percentile(0.5), float)
assert_type(log.event_count("GET /api/items"), int)
assert_type(log.unique_count_bounds(), tuple[int, int])
assert_type(log.stats(), tuple[int, int, float, float, float, float, int])
assert_type(log.memory_breakdown(), dict[str, int])
assert_type(log.to_dict(), dict[str, Any])
assert_type(StreamLog.from_dict(log.to_dict()), StreamLog)
restored: StreamLog = pickle.loads(pickle.dumps(log))
assert_type(restored == log, bool)
assert_type(copy.deepcopy(log), StreamLog)

sketch = DDSketch(0.01, bin_limit=512)
sketch.add_batch([1.0, 2.5, 40])
assert_type(sketch.quantile(0.99), float)
assert_type(sketch.quantile_bounds(0.99), tuple[float, float])
assert_type(sketch.count(), int)
sketch.merge(log)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]

users = HyperLogLog(precision=12)
users.add_string("user-42")
users.add_int(42)
users.add_int("42")  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
assert_type(users.estimate(), float)
assert_type(users.estimate_bounds(confidence=0.99), tuple[float, float])

events = CountMinSketch(width=512, depth=4)
events.add_string("login", 2)
assert_type(events.estimate_string("login"), int)
assert_type(events.count_bounds(7), tuple[int, int])
assert_type(events.error_bound(), float)

heavy = TopK(capacity=64)
heavy.add("GET /", 3)
heavy.add(1.5)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
assert_type(heavy.top(3), list[tuple[str | bytes | int, int, int]])

timeline = Timeline(interval=60.0)
timeline.add(1_700_000_000.0, 0.25, error=True)
assert_type(timeline.rows(), list[tuple[float, int, int, float, float, float, float, int]])
assert_type(timeline.quantile(0.99, start=None), float)

# Either engine, one static type: the package's names are the native stub's classes.
assert_type(tallyloom.StreamLog, type[_tallyloom_cpp.StreamLog])
assert_type(tallyloom.BACKEND, str)
assert_type(tallyloom.__version__, str)
