"""The recent requests: the last minute and the last five minutes, by time of arrival.

A request is placed by when its line was read on this machine's monotonic clock, not by the time
it logged: a live viewer asks what is happening now, and a log written late or replayed still
shows as now. Lines there before following began are the whole run's alone.

The windows are a ring of SLOTS summaries, each of SLOT_SECONDS of arrivals, made as time comes
to them and dropped once older than the longest window: fixed memory whatever the rate. A
window is the merge of the slots it covers, the current one included, so it covers at most its
length and at least that less one slot (or since following began, when later): its figures are
over the seconds it covers, which it tells. The merges of closed slots are kept between answers,
so that an answer costs a few merges however many slots the window holds.
"""

from __future__ import annotations

import math
import time
from collections import deque
from collections.abc import Callable

from tallyloom.logs.summary import LogSummary, Options

SLOT_SECONDS = 5.0
# The windows shown, by their label, in seconds; each a whole number of slots.
WINDOWS = {"1m": 60.0, "5m": 300.0}
SLOTS = round(max(WINDOWS.values()) / SLOT_SECONDS)
# Endpoints ranked per slot: a window's top endpoints need far fewer than the whole run's.
SLOT_TOP_CAPACITY = 128
# Each slot's timeline: a slot holds seconds of arrivals, whose logged times are close.
SLOT_INTERVALS = 4


def slot_options(options: Options) -> Options:
    """A slot's options: the whole run's with a smaller ranking and timeline."""
    capacity = min(options.top_capacity, max(SLOT_TOP_CAPACITY, 2 * options.top))
    return Options(**{**vars(options), "top_capacity": capacity, "max_intervals": SLOT_INTERVALS})


class _SlidingMerge:
    """The merge of the last closed slots, kept in a few merges a slot whatever the window's length.

    Two stacks: slots as they close are merged into one summary, and kept; when the oldest slot
    must go and none was turned over yet, the slots kept are turned into a stack of merges, each
    of a slot and every newer one kept, so that dropping the oldest is a pop. A slot takes part
    in three merges, a window's answer in three more.
    """

    def __init__(self, options: Options) -> None:
        self.options = options
        # (slot number, the merge of it and every newer slot turned over with it), oldest last.
        self.turned: list[tuple[int, LogSummary]] = []
        # The slots closed since the last turn, oldest first, and their merge.
        self.closed: list[tuple[int, LogSummary]] = []
        self.closed_merge = LogSummary(options)
        self.newest = -math.inf  # the number of the newest slot taken

    def add(self, number: int, slot: LogSummary) -> None:
        """Takes a slot that closed, newer than any taken before."""
        self.closed.append((number, slot))
        self.closed_merge.merge(slot)
        self.newest = number

    def merged(self, first: int, current: LogSummary | None) -> LogSummary:
        """The merge of the slots taken numbered `first` or later, and of `current`."""
        while True:
            if not self.turned and self.closed and self.closed[0][0] < first:
                self._turn_over()
            if not self.turned or self.turned[-1][0] >= first:
                break
            self.turned.pop()
        merged = LogSummary(self.options)
        for part in (self.turned[-1][1] if self.turned else None, self.closed_merge, current):
            if part is not None:
                merged.merge(part)
        return merged

    def _turn_over(self) -> None:
        newer: LogSummary | None = None
        for number, slot in reversed(self.closed):
            merge = LogSummary(self.options)
            merge.merge(slot)
            if newer is not None:
                merge.merge(newer)
            self.turned.append((number, merge))
            newer = merge
        self.closed.clear()
        self.closed_merge = LogSummary(self.options)


class ArrivalWindows:
    """Summaries of the requests that arrived in the last minutes, in fixed memory."""

    def __init__(self, options: Options, clock: Callable[[], float] = time.monotonic) -> None:
        self.options = slot_options(options)
        self.clock = clock
        self.since = clock()
        # (slot number, summary), oldest first: slot k holds arrivals in [k, k + 1) slots.
        self.slots: deque[tuple[int, LogSummary]] = deque()
        self._sliding = {seconds: _SlidingMerge(self.options) for seconds in WINDOWS.values()}

    def current(self) -> LogSummary:
        """The summary of the slot the present falls in, made when time first comes to it."""
        number = self._slot_now()
        if not self.slots or self.slots[-1][0] != number:
            self.slots.append((number, LogSummary(self.options)))
            self._forget_before(number - SLOTS + 1)
        return self.slots[-1][1]

    def window(self, seconds: float) -> tuple[LogSummary, float]:
        """The requests of the last `seconds` (one of WINDOWS), and the seconds covered."""
        now = self.clock()
        number = self._slot_now()
        self._forget_before(number - SLOTS + 1)
        first = number - round(seconds / SLOT_SECONDS) + 1
        sliding = self._sliding[seconds]
        current = None
        for slot_number, slot in self.slots:
            if slot_number == number:
                current = slot
            elif slot_number > sliding.newest:
                sliding.add(slot_number, slot)
        return sliding.merged(first, current), now - max(first * SLOT_SECONDS, self.since)

    def _slot_now(self) -> int:
        return math.floor(self.clock() / SLOT_SECONDS)

    def _forget_before(self, number: int) -> None:
        while self.slots and self.slots[0][0] < number:
            self.slots.popleft()
