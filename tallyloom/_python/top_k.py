"""Heavy hitters: Space-Saving with weights, merged by the mergeable-summaries rule.

A key is (kind, value): kind 0 for an int, 1 for bytes, 2 for a str, so tuples order the keys
as the native engine orders their bytes (a str's code points order like its UTF-8 bytes).
"""

from __future__ import annotations

import heapq
import operator
from collections.abc import Iterable
from typing import Any, TypeAlias

from tallyloom._core_constants import (
    FROM_DICT_NOT_A_DICT,
    TOP_K_ARRAY_NOT_ONE_DIMENSIONAL,
    TOP_K_BATCH_LENGTHS,
    TOP_K_BATCH_OF_ONE_KEY,
    TOP_K_CAPACITY_RANGE,
    TOP_K_COUNT_NOT_POSITIVE,
    TOP_K_COUNTS_NOT_INTEGERS,
    TOP_K_INT_KEY_RANGE,
    TOP_K_KEY_TOO_LONG,
    TOP_K_KEY_TYPE,
    TOP_K_MERGE_CAPACITY_MISMATCH,
    TOP_K_MERGE_TOTAL_OVERFLOW,
    TOP_K_STATE_BYTES_KEY_LOWERCASE_HEX,
    TOP_K_STATE_CAPACITY_INTEGER,
    TOP_K_STATE_COUNTS_BELOW_TOTAL,
    TOP_K_STATE_COUNTS_EXCEED_TOTAL,
    TOP_K_STATE_ENTRIES_LIST,
    TOP_K_STATE_ENTRY_COUNT_TYPE,
    TOP_K_STATE_ENTRY_ERROR_RANGE,
    TOP_K_STATE_ENTRY_KIND,
    TOP_K_STATE_ENTRY_SHAPE,
    TOP_K_STATE_ERROR_EXCEEDS_SMALLEST_COUNT,
    TOP_K_STATE_INT_KEY_INTEGER,
    TOP_K_STATE_KEY_APPEARS_TWICE,
    TOP_K_STATE_MORE_ENTRIES_CAPACITY,
    TOP_K_STATE_STR_KEY_LONE_SURROGATE,
    TOP_K_STATE_STR_KEY_STR,
    TOP_K_STATE_TOTAL_INTEGER,
    TOP_K_STATE_UNSUPPORTED_VERSION,
    TOP_K_TOTAL_OVERFLOW,
)
from tallyloom._python.conversion import (
    I64_MAX,
    U64,
    U64_MAX,
    argument,
    as_integer,
    native_calls,
    own_bytes,
    same_kind,
)
from tallyloom._python.hash import fmix64
from tallyloom._python.lifecycle import EngineObject
from tallyloom._python.locking import synchronized
from tallyloom._python.state_bytes import Reader, Writer, refusal
from tallyloom._python.state_fields import field, integer_field, list_field

MAX_CAPACITY = 1 << 20
MAX_KEY_BYTES = 1024
_STATE_VERSION = 1
_INTEGER, _BYTES, _TEXT = 0, 1, 2
_KIND_NAMES = ("int", "bytes", "str")
_INTEGER_FORMATS = frozenset("bBhHiIlLqQnN")
_HEX_DIGITS = frozenset("0123456789abcdef")
_WORD_MIX = 0x9E3779B97F4A7C15

Key: TypeAlias = tuple[int, Any]


# --- Keys and counts from Python ------------------------------------------------------------


def _to_key(item: Any) -> tuple[Key, int]:
    """The key and the length of its bytes.

    Subclasses of str and bytes are read through the base type, as the native engine reads
    their data.
    """
    if isinstance(item, (str, bytes, bytearray)):
        data = own_bytes(item)
        if isinstance(item, str):
            return (_TEXT, item if type(item) is str else data.decode("utf-8")), len(data)
        return (_BYTES, data), len(data)
    try:
        value = operator.index(item)
    except TypeError:
        raise TypeError(TOP_K_KEY_TYPE) from None
    if not 0 <= value <= U64_MAX:
        raise ValueError(TOP_K_INT_KEY_RANGE)
    return (_INTEGER, value), 8


def _to_count(item: Any) -> int:
    """A count as the summary takes it.

    Above the 64-bit range a count could never fit the total; below it, the summary refuses it
    as not positive.
    """
    try:
        value = operator.index(item)
    except TypeError:
        raise TypeError(TOP_K_COUNTS_NOT_INTEGERS) from None
    if value > I64_MAX:
        raise OverflowError(TOP_K_TOTAL_OVERFLOW)
    return value


def _key_data(key: Key) -> bytes:
    """The bytes the native engine stores for a key."""
    kind, value = key
    data: bytes
    if kind == _INTEGER:
        data = value.to_bytes(8, "big")
    else:
        data = value.encode("utf-8") if kind == _TEXT else value
    return data


def _key_hash(key: Key) -> int:
    """The native engine's hash of a key.

    Little-endian words of its bytes mixed one at a time, then the MurmurHash3 finalizer. Among
    equal counts it decides which key is evicted first.
    """
    kind = key[0]
    data = _key_data(key)
    digest = (kind << 56) ^ len(data)
    whole = len(data) - len(data) % 8
    for start in range(0, whole, 8):
        word = int.from_bytes(data[start : start + 8], "little")
        digest = ((digest ^ word) * _WORD_MIX) & U64_MAX
        digest ^= digest >> 29
    return fmix64(digest ^ int.from_bytes(data[whole:], "little"))


def _integer_array(values: Any) -> list[int] | None:
    """The items of a one-dimensional buffer of native integers; None for anything else."""
    try:
        view = memoryview(values)
    except TypeError:
        return None
    with view:
        kind = view.format.removeprefix("@")
        if len(kind) != 1 or kind not in _INTEGER_FORMATS:
            return None
        if view.ndim != 1:
            raise ValueError(TOP_K_ARRAY_NOT_ONE_DIMENSIONAL)
        return view.tolist()


def _batch_keys(keys: Any) -> list[tuple[Key, int]]:
    if isinstance(keys, (str, bytes, bytearray)):
        raise TypeError(TOP_K_BATCH_OF_ONE_KEY)
    integers = _integer_array(keys)
    if integers is None:
        return [_to_key(item) for item in tuple(keys)]
    for value in integers:
        if value < 0:
            raise ValueError(TOP_K_INT_KEY_RANGE)
    return [((_INTEGER, value), 8) for value in integers]


def _batch_counts(counts: Any) -> list[int]:
    integers = _integer_array(counts)
    if integers is None:
        return [_to_count(item) for item in tuple(counts)]
    for value in integers:
        if value > I64_MAX:
            raise OverflowError(TOP_K_TOTAL_OVERFLOW)
    return integers


def _check_key(size: int) -> None:
    if size > MAX_KEY_BYTES:
        raise ValueError(TOP_K_KEY_TOO_LONG)


def _check_count(count: int) -> None:
    if count < 1:
        raise ValueError(TOP_K_COUNT_NOT_POSITIVE)


# --- State ------------------------------------------------------------------------------------


def _state_key(key: Key) -> Any:
    kind, value = key
    return value.hex() if kind == _BYTES else value


def _read_entry(row: Any) -> tuple[Key, int, int, int]:
    """The key, its byte length, count and error of one state entry."""
    shape = TOP_K_STATE_ENTRY_SHAPE
    if not isinstance(row, (list, tuple)) or len(row) != 4:
        raise ValueError(shape)
    kind, key = row[0], row[1]
    entry_key: Key
    if type(kind) is str and kind == "int":
        value = integer_field(key, 0, U64_MAX, TOP_K_STATE_INT_KEY_INTEGER)
        entry_key, size = (_INTEGER, value), 8
    elif type(kind) is str and kind == "bytes":
        if type(key) is not str or len(key) % 2 != 0 or not _HEX_DIGITS.issuperset(key):
            raise ValueError(TOP_K_STATE_BYTES_KEY_LOWERCASE_HEX)
        data = bytes.fromhex(key)
        entry_key, size = (_BYTES, data), len(data)
    elif type(kind) is str and kind == "str":
        if type(key) is not str:
            raise ValueError(TOP_K_STATE_STR_KEY_STR)
        try:
            size = len(key.encode("utf-8"))
        except UnicodeEncodeError:
            raise ValueError(TOP_K_STATE_STR_KEY_LONE_SURROGATE) from None
        entry_key = (_TEXT, key)
    else:
        raise ValueError(TOP_K_STATE_ENTRY_KIND)
    message = TOP_K_STATE_ENTRY_COUNT_TYPE
    count = integer_field(row[2], -I64_MAX - 1, I64_MAX, message)
    error = integer_field(row[3], -I64_MAX - 1, I64_MAX, message)
    return entry_key, size, count, error


# Binary: capacity (u32), total (i64), the entry count (u32), then in top() order every entry's
# kind (u8: 0 int, 1 bytes, 2 str), every key (an int as u64; bytes and str as a u16 length and
# the bytes, a str's UTF-8), and the counts and the errors, each packed.


def _write_key(writer: Writer, key: Key) -> None:
    kind, value = key
    if kind == _INTEGER:
        writer.pack("Q", value)
    else:
        writer.sized(value.encode("utf-8") if kind == _TEXT else value)


def _read_key(reader: Reader, kind: int) -> Any:
    if kind > _TEXT:
        raise ValueError(TOP_K_STATE_ENTRY_KIND)
    return reader.one("Q") if kind == _INTEGER else reader.sized()


def _entry_of_bytes(kind: int, key: Any, count: int, error: int) -> tuple[Key, int, int, int]:
    if kind == _INTEGER:
        return (kind, key), 8, count, error
    if kind == _TEXT:
        try:
            return (kind, key.decode("utf-8")), len(key), count, error
        except UnicodeDecodeError:
            raise ValueError(refusal("TopK", "utf8")) from None
    return (kind, key), len(key), count, error


# --- The summary ------------------------------------------------------------------------------


@native_calls
class TopK(EngineObject):
    """Heavy hitters: the keys seen most often, with weights, in fixed memory.

    A Space-Saving summary of `capacity` counters over str, bytes and int keys (three kinds of
    key: 'a', b'a' and 97 are different keys; an int key is in [0, 2**64)). For a stream of
    total weight N: every key whose true count exceeds N / capacity is listed by top(); each
    listed count is at least the true count and at most the true count plus its error; every
    error is at most N / capacity. Summaries of the same capacity merge, and a merge of
    summaries of parts keeps these guarantees for the whole.

    Keys are stored as their bytes (a str as UTF-8, an int as 8 bytes), at most 1,024 bytes
    each; a longer key is refused with ValueError. top() lists equal counts by key: ints first,
    then bytes, then str, each by value (bytes and str by their bytes). Among equal counts the
    key with the smallest fixed hash of its bytes is evicted first, so equal streams give equal
    summaries.
    """

    def __init__(self, capacity: Any = 1024) -> None:
        """Create an empty summary of `capacity` counters, in [1, 1048576]."""
        super().__init__()
        capacity = argument("__init__", as_integer, capacity, *U64)
        if not 1 <= capacity <= MAX_CAPACITY:
            raise ValueError(TOP_K_CAPACITY_RANGE)
        self._capacity: int = capacity
        self._counters: dict[Key, list[int]] = {}  # key -> [count, error, hash]
        # (count, hash, kind, value) of every counter, in the native eviction order, and stale
        # ones left by later changes: the next evicted is the smallest still matching its counter.
        self._heap: list[tuple[int, int, int, Any]] = []
        self._total = 0

    # --- What callers of either engine see ----------------------------------------------

    @synchronized
    def add(self, key: Any, count: Any = 1) -> None:
        """Count `key` (str, bytes, bytearray or int) `count` times; `count` must be positive.

        Raises ValueError for a key over 1,024 bytes or a count below 1, OverflowError when the
        total would pass 2**63 - 1; the summary is then unchanged.
        """
        key, size = _to_key(key)
        count = _to_count(count)
        _check_key(size)
        _check_count(count)
        if I64_MAX - self._total < count:
            raise OverflowError(TOP_K_TOTAL_OVERFLOW)
        self._count_in(key, count)
        self._total += count

    @synchronized
    def add_batch(self, keys: Any, counts: Any = None) -> None:
        """Count many keys at once, all or nothing.

        `keys` is a one-dimensional array of integers (NumPy or any buffer) or an iterable of
        str, bytes and int keys; `counts` is None (one each) or integers of the same length, as
        an array or an iterable. Every key and count is checked before any is counted: on any
        error the summary is unchanged.
        """
        batch = _batch_keys(keys)
        weights = None if counts is None else _batch_counts(counts)
        if weights is not None and len(weights) != len(batch):
            raise ValueError(TOP_K_BATCH_LENGTHS)
        added = 0
        for position, (_, size) in enumerate(batch):
            _check_key(size)
            count = 1 if weights is None else weights[position]
            _check_count(count)
            if I64_MAX - self._total - added < count:
                raise OverflowError(TOP_K_TOTAL_OVERFLOW)
            added += count
        for position, (key, _) in enumerate(batch):
            self._count_in(key, 1 if weights is None else weights[position])
        self._total += added

    @synchronized
    def top(self, n: Any = None) -> list[tuple[Any, int, int]]:
        """The `n` keys with the largest counts (all when n is None).

        A list of (key, count, error) sorted by count descending, then by key. The true count of
        each key lies in [count - error, count].
        """
        shown = len(self._counters) if n is None else argument("top", as_integer, n, *U64)
        return [(key[1], count, error) for key, count, error in self._ranked()[:shown]]

    @synchronized
    def estimate(self, key: Any) -> int:
        """An upper bound of the key's true count.

        Its counter if the key is monitored, otherwise the most any key that is not monitored
        can have occurred (0 until the summary is full, then its smallest count).
        """
        key, size = _to_key(key)
        _check_key(size)
        counter = self._counters.get(key)
        return self._floor() if counter is None else counter[0]

    @synchronized
    def total(self) -> int:
        """The sum of all counts added, merges included."""
        return self._total

    def capacity(self) -> int:
        """The number of counters."""
        return self._capacity

    @synchronized
    def size(self) -> int:
        """The number of keys monitored, at most capacity()."""
        return len(self._counters)

    @synchronized
    def memory_bytes(self) -> int:
        """The bytes the native summary holds.

        144, plus 8 per slot of its table (the power of two at or above 2 * capacity), plus per
        key monitored 84 and the key's bytes.
        """
        slots = 1 << (2 * self._capacity - 1).bit_length()
        key_bytes = sum(len(_key_data(key)) for key in self._counters)
        return 144 + 8 * slots + 84 * len(self._counters) + key_bytes

    def merge(self, other: Any) -> None:
        """Add another summary of the same capacity into this one, all or nothing.

        The result keeps the guarantees for the union of both streams.
        """
        # Read through a snapshot taken under the other's lock, so merges both ways never wait
        # on each other.
        snapshot = same_kind("merge", other, TopK)._clone()
        with self._lock:
            self._merge_from(snapshot)

    @synchronized
    def reset(self) -> None:
        """Forget every key and the total."""
        self._counters = {}
        self._heap = []
        self._total = 0

    @synchronized
    def to_dict(self) -> dict[str, Any]:
        """The state as a plain dictionary of ints, strs and lists (JSON-ready).

        Its fields: version, capacity, total and entries, each [kind, key, count, error] with
        kind 'int', 'bytes' (key as lowercase hex) or 'str', in top() order.
        """
        return {
            "version": _STATE_VERSION,
            "capacity": self._capacity,
            "total": self._total,
            "entries": [
                [_KIND_NAMES[key[0]], _state_key(key), count, error]
                for key, count, error in self._ranked()
            ],
        }

    @staticmethod
    def _built(state: Any) -> TopK:
        if not isinstance(state, dict):
            raise TypeError(FROM_DICT_NOT_A_DICT)
        integer_field(field(state, "TopK", "version"), 1, 1, TOP_K_STATE_UNSUPPORTED_VERSION)
        capacity = integer_field(
            field(state, "TopK", "capacity"),
            1,
            MAX_CAPACITY,
            TOP_K_STATE_CAPACITY_INTEGER,
        )
        total = integer_field(
            field(state, "TopK", "total"),
            0,
            I64_MAX,
            TOP_K_STATE_TOTAL_INTEGER,
        )
        rows = list_field(
            field(state, "TopK", "entries"),
            capacity,
            TOP_K_STATE_ENTRIES_LIST,
            TOP_K_STATE_MORE_ENTRIES_CAPACITY,
        )
        entries = [_read_entry(row) for row in rows]
        top_k = TopK(capacity)
        top_k._restore(total, entries)
        return top_k

    @synchronized
    def to_bytes(self) -> bytes:
        """The state as compact bytes, for from_bytes(), files and pickles."""
        writer = Writer("TopK")
        ranked = self._ranked()
        writer.pack("IqI", self._capacity, self._total, len(ranked))
        writer.raw(bytes(key[0] for key, _, _ in ranked))
        for key, _, _ in ranked:
            _write_key(writer, key)
        writer.packed([count for _, count, _ in ranked])
        writer.packed([error for _, _, error in ranked])
        return writer.done()

    @staticmethod
    def _built_from_bytes(data: Any) -> TopK:
        reader = Reader("TopK", data)
        capacity, total, size = reader.take("IqI")
        kinds = reader.raw(size)
        keys = [_read_key(reader, kind) for kind in kinds]
        counts = reader.packed(size)
        errors = reader.packed(size)
        reader.end()
        if not 1 <= capacity <= MAX_CAPACITY:
            raise ValueError(TOP_K_STATE_CAPACITY_INTEGER)
        if total < 0:
            raise ValueError(TOP_K_STATE_TOTAL_INTEGER)
        if size > capacity:
            raise ValueError(TOP_K_STATE_MORE_ENTRIES_CAPACITY)
        top_k = TopK(capacity)
        top_k._restore(total, list(map(_entry_of_bytes, kinds, keys, counts, errors)))
        return top_k

    @synchronized
    def __repr__(self) -> str:
        return f"TopK(capacity={self._capacity}, size={len(self._counters)}, total={self._total})"

    # --- The engine -----------------------------------------------------------------------

    @synchronized
    def _clone(self) -> TopK:
        twin = TopK(self._capacity)
        twin._counters = {key: list(counter) for key, counter in self._counters.items()}
        twin._heap = list(self._heap)
        twin._total = self._total
        return twin

    def _ranked(self) -> list[tuple[Key, int, int]]:
        """Every counter, by count descending, then by key."""
        entries = [(key, count, error) for key, (count, error, _) in self._counters.items()]
        entries.sort(key=lambda entry: (-entry[1], entry[0]))
        return entries

    def _victim(self) -> tuple[int, int, int, Any]:
        """The smallest live (count, hash, kind, value), with the stale tuples above it dropped."""
        heap = self._heap
        while True:
            count, _, kind, value = heap[0]
            counter = self._counters.get((kind, value))
            if counter is not None and counter[0] == count:
                return heap[0]
            heapq.heappop(heap)

    def _floor(self) -> int:
        """The most any key that is not monitored can have occurred."""
        return self._victim()[0] if len(self._counters) == self._capacity else 0

    def _count_in(self, key: Key, count: int) -> None:
        counter = self._counters.get(key)
        if counter is not None:
            counter[0] += count
            heapq.heappush(self._heap, (counter[0], counter[2], *key))
            if len(self._heap) > 2 * self._capacity + 64:
                self._rebuild_heap()
        elif len(self._counters) < self._capacity:
            digest = _key_hash(key)
            self._counters[key] = [count, 0, digest]
            heapq.heappush(self._heap, (count, digest, *key))
        else:
            # The first counter to evict hands its place, and its count as the error, to the
            # new key.
            floor, _, kind, value = self._victim()
            digest = _key_hash(key)
            del self._counters[(kind, value)]
            self._counters[key] = [floor + count, floor, digest]
            heapq.heapreplace(self._heap, (floor + count, digest, *key))

    def _rebuild_heap(self) -> None:
        self._heap = [(c, h, *key) for key, (c, _, h) in self._counters.items()]
        heapq.heapify(self._heap)

    def _merge_from(self, other: TopK) -> None:
        if self._capacity != other._capacity:
            raise ValueError(TOP_K_MERGE_CAPACITY_MISMATCH)
        if I64_MAX - self._total < other._total:
            raise OverflowError(TOP_K_MERGE_TOTAL_OVERFLOW)
        # A key missing from one side occurred there at most that side's floor times.
        own_floor, other_floor = self._floor(), other._floor()
        merged: dict[Key, list[int]] = {}
        for key, (count, error, digest) in self._counters.items():
            twin = other._counters.get(key, (other_floor, other_floor))
            merged[key] = [count + twin[0], error + twin[1], digest]
        for key, (count, error, digest) in other._counters.items():
            if key not in self._counters:
                merged[key] = [count + own_floor, error + own_floor, digest]
        if len(merged) > self._capacity:  # the last ones in eviction order stay
            kept = heapq.nlargest(
                self._capacity, merged.items(), key=lambda item: (item[1][0], item[1][2], item[0])
            )
            merged = dict(kept)
        self._replace(merged, self._total + other._total)

    def _replace(self, counters: dict[Key, list[int]], total: int) -> None:
        self._counters = counters
        self._rebuild_heap()
        self._total = total

    @synchronized
    def _restore(self, total: int, entries: Iterable[tuple[Key, int, int, int]]) -> None:
        """Validates the whole snapshot before replacing anything, in the native order."""
        entries = list(entries)
        total_counts = 0
        smallest = I64_MAX
        largest_error = 0
        for _, size, count, error in entries:
            _check_key(size)
            if count < 1 or error < 0 or error >= count:
                raise ValueError(TOP_K_STATE_ENTRY_ERROR_RANGE)
            if total - total_counts < count:
                raise ValueError(TOP_K_STATE_COUNTS_EXCEED_TOTAL)
            total_counts += count
            smallest = min(smallest, count)
            largest_error = max(largest_error, error)
        full = len(entries) == self._capacity
        if not full and total_counts != total:
            raise ValueError(TOP_K_STATE_COUNTS_BELOW_TOTAL)
        if largest_error > (smallest if full else 0):
            raise ValueError(TOP_K_STATE_ERROR_EXCEEDS_SMALLEST_COUNT)
        counters: dict[Key, list[int]] = {}
        for key, _, count, error in entries:
            counters.setdefault(key, [count, error, _key_hash(key)])
        if len(counters) != len(entries):
            raise ValueError(TOP_K_STATE_KEY_APPEARS_TWICE)
        self._replace(counters, total)
