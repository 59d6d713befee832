"""The recent requests: the last minute and the last five minutes, by time of arrival.

A request is placed by when its line was read on this machine's monotonic clock, not by the time
it logged: a live viewer asks what is happening now, and a log written late or replayed still
shows as now. Lines there before following began are the whole run's alone.

The windows are a ring of SLOTS summaries, each of SLOT_SECONDS of arrivals, made as time comes
to them and dropped once older than the longest window: fixed memory whatever the rate. A
window merges the slots it covers, the current one included, so it covers at most its length
and at least that less one slot (or since following began, when later): its figures are over
the seconds it covers, which it tells.
"""

from __future__ import annotations

import dataclasses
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
    return dataclasses.replace(options, top_capacity=capacity, max_intervals=SLOT_INTERVALS)


class ArrivalWindows:
    """Summaries of the requests that arrived in the last minutes, in fixed memory."""

    def __init__(self, options: Options, clock: Callable[[], float] = time.monotonic) -> None:
        self.options = slot_options(options)
        self.clock = clock
        self.since = clock()
        # (slot number, summary), oldest first: slot k holds arrivals in [k, k + 1) slots.
        self.slots: deque[tuple[int, LogSummary]] = deque()

    def current(self) -> LogSummary:
        """The summary of the slot the present falls in, made when time first comes to it."""
        number = self._slot_now()
        if not self.slots or self.slots[-1][0] != number:
            self.slots.append((number, LogSummary(self.options)))
            self._forget_before(number - SLOTS + 1)
        return self.slots[-1][1]

    def window(self, seconds: float) -> tuple[LogSummary, float]:
        """The requests of the last `seconds` (a whole number of slots), and the seconds covered."""
        now = self.clock()
        first = self._slot_now() - round(seconds / SLOT_SECONDS) + 1
        self._forget_before(self._slot_now() - SLOTS + 1)
        merged = LogSummary(self.options)
        for number, slot in self.slots:
            if number >= first:
                merged.merge(slot)
        return merged, now - max(first * SLOT_SECONDS, self.since)

    def _slot_now(self) -> int:
        return math.floor(self.clock() / SLOT_SECONDS)

    def _forget_before(self, number: int) -> None:
        while self.slots and self.slots[0][0] < number:
            self.slots.popleft()
