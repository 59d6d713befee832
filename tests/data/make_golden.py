"""Writes the golden states of tests/data/golden, with the answers each must give.

The files record what this library wrote and answered when they were made; the tests read them
and never call this script. Run it again only for a deliberate change of the state format or of
an answer, and review the diff:

    .venv/bin/python tests/data/make_golden.py

Every StreamLog file holds {"config", "state", "answers"}: the constructor's arguments,
`to_dict()`, and what `golden_answers` of tests/test_golden_states.py reads from the log. Every
file under golden/sketches holds {"class", "config", "state", "answers"}: the sketch's class,
its constructor's keyword arguments, `to_dict()`, and what `sketch_answers` reads from it.
"""

import json
import math
import pathlib
import random
import sys

import _tallyloom_cpp
from _tallyloom_cpp import StreamLog

sys.path.insert(0, str(pathlib.Path(__file__).parents[1]))
from test_golden_states import GOLDEN_DIR, SKETCH_GOLDEN_DIR, golden_answers, sketch_answers


def _lognormal_ms(rng, n):
    return [rng.lognormvariate(3.0, 1.2) for _ in range(n)]


def _populate_default(log):
    rng = random.Random(1)
    log.add_batch(_lognormal_ms(rng, 5_000))
    for value in (0.0, 0.25, 1.0, 1e-3, 12_345.678):
        log.add_latency(value)
    for name, count in (("login", 40), ("logout", 35), ("checkout", 7), ("caf\u00e9", 2), ("", 1)):
        log.add_event(name, count)
    log.add_event(b"login", 3)  # the same event as the str
    for key in (1, 7, 2**64 - 1):
        log.add_event(key, 5)
    for user in range(3_000):
        log.add_unique(f"user-{user}")
    for user in range(2_000):
        log.add_unique(user)


def _populate_small(log):
    # Coarse accuracy and tiny sketches: colliding event counters, saturated registers.
    rng = random.Random(2)
    log.add_batch([rng.paretovariate(1.3) * 2.0 for _ in range(2_000)])
    for index in range(60):
        log.add_event(f"event-{index}", index + 1)
    log.add_event("login", 1_000)
    for user in range(500):
        log.add_unique(user)


def _populate_negatives_and_zeros(log):
    rng = random.Random(3)
    log.add_latency(-0.0)
    log.add_batch([rng.uniform(-500.0, 500.0) for _ in range(1_500)])
    log.add_batch([0.0] * 40 + [-0.0] * 40)
    log.add_batch([-1e-250, -3e200, 7e-300, 2.5, -2.5])
    log.add_event("logout", 9)
    log.add_unique("only one")


def _populate_signed_zeros(log):
    # The first latency is -0.0 and none is below it: min and max both stay -0.0.
    log.add_batch([-0.0, 0.0, -0.0, 0.0])


def _populate_extreme(log):
    # The finest accuracy: keys in the hundreds of millions, one counter for every event.
    log.add_batch([1e-300, 1e300, math.pi, -math.e, 0.0])
    log.add_event("login", 4)
    log.add_event(7, 3)
    for user in range(100):
        log.add_unique(user)


def _populate_heavy_counts(log):
    # Counts near the limits: doubling through self-merges reaches them in a few steps.
    log.add_batch([0.5, 1.0, 2.0, 250.0, -3.0, 0.0])
    log.add_event("login", 1)
    for _ in range(58):
        log.merge(log)
    log.add_event("logout", 2**62)
    log.add_event("checkout", 2**62 - 2**59 - 7)
    log.add_event(7, 12_345)
    for user in range(20_000):
        log.add_unique(user)


def _populate_many_bins(log):
    # Every bin of both signs occupied: 1,024 distinct keys each.
    gamma = 1.02 / 0.98
    for key in range(-400, 624):
        magnitude = gamma ** (key - 0.5)
        log.add_batch([magnitude] * (1 + key % 5) + [-magnitude])
    log.add_batch([0.0] * 3)
    log.add_event("login", 17)


# name: (constructor arguments, populate or None for an empty log)
CASES = {
    "default_empty": ((), None),
    "default_populated": ((), _populate_default),
    "small_empty": ((0.05, 4, 16, 3), None),
    "small_populated": ((0.05, 4, 16, 3), _populate_small),
    "extreme_empty": ((1e-6, 4, 1, 1), None),
    "extreme_populated": ((1e-6, 4, 1, 1), _populate_extreme),
    "negatives_and_zeros": ((0.02, 6, 64, 2), _populate_negatives_and_zeros),
    "signed_zeros": ((0.01, 4, 8, 1), _populate_signed_zeros),
    "heavy_counts": ((0.01, 12, 256, 4), _populate_heavy_counts),
    "many_bins": ((0.02, 8, 32, 2), _populate_many_bins),
}


def _fill_ddsketch(sketch):
    rng = random.Random(11)
    sketch.add_batch([rng.lognormvariate(3.0, 1.2) * rng.choice([1, 1, -1]) for _ in range(4_000)])
    sketch.add_batch([0.0, -0.0, 0.25, 12_345.678])


def _fill_ddsketch_limited(sketch):
    rng = random.Random(12)
    sketch.add_batch([min(rng.paretovariate(1.3), 1e6) for _ in range(3_000)])


def _fill_ddsketch_extreme(sketch):
    sketch.add_batch([1e-300, 1e300, math.pi, -math.e, 0.0])


def _fill_hyperloglog(count):
    def fill(sketch):
        for item in range(count // 2):
            sketch.add_string(f"user-{item}")
        for item in range(count - count // 2):
            sketch.add_int(item)

    return fill


def _fill_count_min_sketch(sketch):
    for index in range(60):
        sketch.add_string(f"event-{index}", index + 1)
    for name, count in (("login", 40), ("logout", 35), ("checkout", 7), ("caf\u00e9", 2), ("", 1)):
        sketch.add_string(name, count)
    for key in (1, 7, 2**64 - 1):
        sketch.add_int(key, 5)
    sketch.add_string("login", 2**62)  # counters near their limits


# name: (class, constructor keywords, fill or None for an empty sketch); the name's first word
# is the class in lower case.
SKETCH_CASES = {
    "ddsketch_default_empty": ("DDSketch", {}, None),
    "ddsketch_populated": ("DDSketch", {}, _fill_ddsketch),
    "ddsketch_limited": (
        "DDSketch",
        {"relative_accuracy": 0.05, "bin_limit": 64},
        _fill_ddsketch_limited,
    ),
    "ddsketch_extreme": ("DDSketch", {"relative_accuracy": 1e-6}, _fill_ddsketch_extreme),
    "hyperloglog_default_empty": ("HyperLogLog", {}, None),
    "hyperloglog_small": ("HyperLogLog", {"precision": 4}, _fill_hyperloglog(500)),
    # Where estimate() has just switched from linear counting.
    "hyperloglog_switch": ("HyperLogLog", {"precision": 10}, _fill_hyperloglog(2_600)),
    "hyperloglog_large": ("HyperLogLog", {"precision": 12}, _fill_hyperloglog(300_000)),
    "countminsketch_default_empty": ("CountMinSketch", {}, None),
    "countminsketch_populated": (
        "CountMinSketch",
        {"width": 16, "depth": 3},
        _fill_count_min_sketch,
    ),
    "countminsketch_one_column": (
        "CountMinSketch",
        {"width": 1, "depth": 65},
        _fill_count_min_sketch,
    ),
}


def _write(path, record):
    with path.open("w") as file:
        json.dump(record, file, separators=(",", ":"))
        file.write("\n")


def main():
    GOLDEN_DIR.mkdir(exist_ok=True)
    for name, (config, populate) in CASES.items():
        log = StreamLog(*config)
        if populate is not None:
            populate(log)
        record = {"config": list(config), "state": log.to_dict(), "answers": golden_answers(log)}
        _write(GOLDEN_DIR / f"{name}.json", record)
    SKETCH_GOLDEN_DIR.mkdir(exist_ok=True)
    for name, (kind, config, fill) in SKETCH_CASES.items():
        sketch = getattr(_tallyloom_cpp, kind)(**config)
        if fill is not None:
            fill(sketch)
        record = {
            "class": kind,
            "config": config,
            "state": sketch.to_dict(),
            "answers": sketch_answers(sketch),
        }
        _write(SKETCH_GOLDEN_DIR / f"{name}.json", record)


if __name__ == "__main__":
    main()
