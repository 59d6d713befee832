#!/usr/bin/env python3
"""Fuzzes the from_dict of every class on both engines, which must agree.

Both give the same refusal, or objects that answer the same and survive their own round trips.
Each input is read whole by StreamLog.from_dict, and its "latency", "uniques" and "events"
sections by the from_dict of DDSketch, HyperLogLog and CountMinSketch: a sketch's state is its
section of a StreamLog state.

An input is JSON text (the seeds are the golden states). A few object forms stand for values
JSON has no words for: {"$tuple": [...]}, {"$bytes": "text"}, {"$range": [start, stop]},
{"$index": n} (an int-like object that is not an int) and {"$float": x} (a float subclass).
Half the mutations are libFuzzer's own on the bytes; the other half parse the state and change
one place in it (a value replaced by a hostile one, a key removed or added, a list cut short or
lengthened), so that most inputs are states close to real ones.
"""

import copy
import json
import math
import random

import atheris
from common import ENGINES, check_agreement, golden_states, main, outcome, view


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Float(float):
    pass


def from_list(build):
    """A form given by a JSON list only.

    A mapping would be indexed by the slice, as a key, and a tuple of a decoded range would be
    built out whole, here in the harness.
    """

    def form(value):
        if not isinstance(value, list):
            raise TypeError("this form takes a list")
        return build(value)

    return form


SPECIAL_FORMS = {
    "$tuple": from_list(tuple),
    "$bytes": lambda text: str(text).encode("utf-8", "surrogatepass"),
    "$range": from_list(lambda bounds: range(*bounds[:3])),
    "$index": Index,
    "$float": Float,
}


def decode(pairs):
    if len(pairs) == 1 and pairs[0][0] in SPECIAL_FORMS:
        name, value = pairs[0]
        try:
            return SPECIAL_FORMS[name](value)
        except (TypeError, ValueError, OverflowError):
            return value
    return dict(pairs)


def parse(data):
    try:
        return json.loads(data.decode("utf-8", "surrogatepass"), object_pairs_hook=decode)
    except (UnicodeDecodeError, ValueError, RecursionError):
        return None


HOSTILE_VALUES = (
    0,
    1,
    -1,
    2**31,
    2**63 - 1,
    2**63,
    2**64 - 1,
    2**64,
    -(2**63) - 1,
    10**30,
    0.5,
    -0.0,
    5e-324,
    2.2250738585072014e-308,
    1.7976931348623157e308,
    math.inf,
    -math.inf,
    math.nan,
    "",
    "0",
    "-0",
    " 1",
    "1e3",
    "+5",
    "0x10",
    "007",
    "2147483648",
    "-2147483649",
    None,
    True,
    False,
    [],
    {},
    [[]],
    {"$tuple": [0, 0]},
    {"$bytes": "1"},
    {"$range": [0, 100_000_000]},
    {"$range": [0, 16]},
    {"$index": 4},
    {"$index": -1},
    {"$float": 0.01},
)


def places(value, path=()):
    """Every path into a parsed state, the root included."""
    yield path
    if isinstance(value, dict):
        for key, item in value.items():
            yield from places(item, (*path, key))
    elif isinstance(value, list):
        for index, item in enumerate(value[:64]):
            yield from places(item, (*path, index))


def hostile(rng):
    return copy.deepcopy(rng.choice(HOSTILE_VALUES))


def mutate_structure(state, rng):
    path = rng.choice(list(places(state)))
    if not path:
        return hostile(rng)
    parent = state
    for step in path[:-1]:
        parent = parent[step]
    last = path[-1]
    target = parent[last]
    action = rng.randrange(5)
    if action == 0 and isinstance(parent, dict):
        del parent[last]
    elif action == 1 and isinstance(parent, dict):
        extra = rng.choice(["extra", "0", "-1", "version", "bin_limit", str(rng.randrange(9))])
        parent[extra] = hostile(rng)
    elif action == 2 and isinstance(target, list) and target:
        parent[last] = target[: rng.randrange(len(target))] if rng.random() < 0.5 else target * 2
    elif action == 3 and type(target) in (int, float):
        parent[last] = target + rng.choice([-1, 1, 2**32, -(2**32)])
    else:
        parent[last] = hostile(rng)
    return state


def custom_mutator(data, max_size, seed):
    rng = random.Random(seed)
    if rng.random() < 0.5:
        return atheris.Mutate(data, max_size)
    try:
        state = json.loads(data)
    except (UnicodeDecodeError, ValueError, RecursionError):
        return atheris.Mutate(data, max_size)
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        state = mutate_structure(state, rng)
    return json.dumps(state).encode()[:max_size]


SECTIONS = {"latency": "DDSketch", "uniques": "HyperLogLog", "events": "CountMinSketch"}


def test_one_input(data):
    if parse(data) is None:
        return
    # Each engine gets its own freshly parsed state, so neither sees what the other changed.
    native, python = (
        outcome(lambda engine=engine: view(engine.StreamLog.from_dict(parse(data))))
        for engine in ENGINES
    )
    check_agreement(native, python, allow_deterministic=True)
    for section, name in SECTIONS.items():
        native, python = (
            outcome(lambda cls=cls: view(cls.from_dict(parse(data)[section])))
            for cls in (getattr(engine, name) for engine in ENGINES)
        )
        check_agreement(native, python)


def seeds():
    return [state.encode() for state in golden_states()]


if __name__ == "__main__":
    main(test_one_input, seeds, custom_mutator=custom_mutator)
