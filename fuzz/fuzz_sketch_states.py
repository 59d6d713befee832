#!/usr/bin/env python3
"""Fuzzes TopK.from_dict and Timeline.from_dict on both engines, which must agree.

Both give the same refusal, or summaries that answer the same and survive their own round
trips.

An input is JSON text {"TopK": state} or {"Timeline": state} (the seeds are states of small
streams, some full, some coarsened), read and mutated as fuzz_from_dict.py reads and mutates a
StreamLog state.
"""

import json
import math
import pickle

import numpy as np
from common import check_agreement, main, outcome
from fuzz_from_dict import custom_mutator, parse

import tallyloom._native as native_engine
import tallyloom._python as python_engine

ENGINES = (native_engine, python_engine)


def view(summary):
    """What a summary answers, as text; it must read back and unpickle unchanged."""
    if isinstance(summary, (native_engine.TopK, python_engine.TopK)):
        answers = [summary.top(), summary.estimate("k"), summary.total(), repr(summary)]
    else:
        answers = [summary.rows(), summary.quantile(0.5), summary.count(), repr(summary)]
    text = json.dumps([summary.to_dict(), answers], default=repr)
    for copy in (type(summary).from_dict(summary.to_dict()), pickle.loads(pickle.dumps(summary))):
        if copy != summary or copy.to_dict() != summary.to_dict():
            raise AssertionError(f"a {type(summary).__name__} changed on a round trip:\n{text}")
    return text


def test_one_input(data):
    wrapped = parse(data)
    if not isinstance(wrapped, dict) or len(wrapped) != 1:
        return
    (name,) = wrapped
    if name not in ("TopK", "Timeline"):
        return
    # Each engine gets its own freshly parsed state, so neither sees what the other changed.
    native, python = (
        outcome(lambda engine=engine: view(getattr(engine, name).from_dict(parse(data)[name])))
        for engine in ENGINES
    )
    check_agreement(native, python)


def seeds():
    rng = np.random.default_rng(5)
    states = []
    for capacity in (1, 3, 16):
        summary = python_engine.TopK(capacity)
        keys = [f"/p/{rank}" for rank in rng.zipf(1.3, 200).tolist()] + [b"\x00\xff", 7, 2**64 - 1]
        summary.add_batch(keys, rng.integers(1, 4, len(keys)))
        states.append({"TopK": summary.to_dict()})
    for max_intervals, round_widths in ((2, False), (8, True), (1440, False)):
        timeline = python_engine.Timeline(1.0, max_intervals, round_widths=round_widths)
        latencies = rng.lognormal(2.0, 1.0, 300)
        latencies[rng.random(300) < 0.2] = math.nan  # requests without a latency
        timeline.add_batch(rng.uniform(-50.0, 500.0, 300), latencies, rng.random(300) < 0.1)
        states.append({"Timeline": timeline.to_dict()})
    return [json.dumps(state).encode() for state in states]


if __name__ == "__main__":
    main(test_one_input, seeds, custom_mutator=custom_mutator)
