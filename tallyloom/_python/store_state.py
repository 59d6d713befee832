"""Snapshots of a DDSketch and its stores, as written to and read from a state dictionary."""

from dataclasses import dataclass


@dataclass(frozen=True, slots=True)
class StoreState:
    """One store's bins in ascending key order."""

    indexes: list[int]
    counts: list[int]
    min_index: int
    max_index: int
    empty: bool


EMPTY_STORE = StoreState([], [], 0, 0, True)


@dataclass(frozen=True, slots=True)
class DDSketchState:
    """A whole sketch; shares nothing with the sketch it came from."""

    alpha: float
    zero_count: int
    count: int
    min: float
    max: float
    positive: StoreState
    negative: StoreState
