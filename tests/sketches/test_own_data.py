"""Subclasses of str, bytes, bytearray and dict are read through their own data on both engines.

An override (encode(), __bytes__, items(), len()) could otherwise make the engines count or
restore different things, or refuse with different errors.
"""

import pytest


class Recoded(str):
    def encode(self, *_, **__):
        return b"other"


class Rebytes(bytes):
    def __bytes__(self):
        return b"other"


class Rebytearray(bytearray):
    def __bytes__(self):
        return b"other"


class HidingLast(dict):
    """Shows every item but its last through items(), len() and iteration."""

    def items(self):
        return list(dict.items(self))[:-1]

    def __len__(self):
        return dict.__len__(self) - 1

    def __iter__(self):
        return iter(list(dict.__iter__(self))[:-1])

    def keys(self):
        return list(self)


@pytest.mark.parametrize(
    "item, plain",
    [(Recoded("k"), "k"), (Rebytes(b"k"), b"k"), (Rebytearray(b"k"), b"k")],
)
def test_subclass_keys_count_under_their_own_bytes(engine, item, plain):
    log = engine.StreamLog()
    log.add_event(item)
    log.add_events([item])
    log.add_unique(item)
    log.add_uniques([item, plain])
    assert (log.event_count(plain), log.event_count(b"other")) == (2, 0)
    assert log.unique_count() == 1
    top = engine.TopK(4)
    top.add(item)
    top.add(plain)
    assert top.top() == [(plain, 2, 0)]


def timeline_state(engine, bins):
    timeline = engine.Timeline(60.0, 100)
    timeline.add(120.0, 0.5, False)
    state = timeline.to_dict()
    state["rows"][0]["latency"]["positive"] = bins
    return state


def test_timeline_bins_hidden_by_an_override_are_still_read(engine):
    # The bin hidden last holds no count: read, it is refused.
    with pytest.raises(ValueError, match="bin counts must be positive"):
        engine.Timeline.from_dict(timeline_state(engine, HidingLast({"-34": 1, "-33": 0})))
    # Read whole, the bins are the sketch's own.
    restored = engine.Timeline.from_dict(timeline_state(engine, HidingLast({"-34": 1})))
    assert restored.to_dict()["rows"][0]["latency"]["positive"] == {"-34": 1}
