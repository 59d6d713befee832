"""Binary states: every object's state as compact bytes, versioned, for storage and pickles.

Layout, little-endian throughout: b"TL", a one-letter class tag, the format version (one byte),
then the class's fields, each written below by its class's writer. A run of integers is
packed: its length in bytes (u32), then each value zigzag-mapped (0, -1, 1, -2 ... to 0, 1, 2,
3 ...) as an unsigned LEB128 varint, seven bits a byte, low bits first, so that small counts
take a byte and no value more than a pickle would spend on it. A reader takes the whole
layout apart first, refusing a foreign, short or long input with the refusals of this module,
then checks the values in the order the state dictionary's reader checks them, with its
messages, before anything is built. Both engines write the same bytes for equal objects.

The refusals' texts are the BYTES_ ones of the constants both engines share.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from tallyloom._core_constants import (
    BYTES_BAD_FLAG,
    BYTES_BAD_PACKED_RUN,
    BYTES_KEY_NOT_UTF8,
    BYTES_NOT_A_STATE,
    BYTES_NOT_BYTES_LIKE,
    BYTES_OTHER_CLASS,
    BYTES_TRAILING,
    BYTES_TRUNCATED,
    BYTES_UNKNOWN_VERSION,
)
from tallyloom._python.conversion import exports_buffer
from tallyloom._python.state_dict import (
    _C,
    _D,
    _H,
    _L,
    check_register,
    check_restored_cells,
    check_store_size,
    restore_stream_totals,
)
from tallyloom._python.store_state import EMPTY_STORE, DDSketchState, StoreState

if TYPE_CHECKING:
    from tallyloom._python.count_min_sketch import CountMinSketch
    from tallyloom._python.ddsketch import DDSketch
    from tallyloom._python.hyperloglog import HyperLogLog
    from tallyloom._python.stream_log import StreamLog

MAGIC = b"TL"
FORMAT_VERSION = 1
TAGS = {
    "DDSketch": b"D",
    "HyperLogLog": b"H",
    "CountMinSketch": b"C",
    "StreamLog": b"S",
    "TopK": b"K",
    "Timeline": b"T",
    "LogSummary": b"L",
}
_CLASS_OF_TAG = {tag: name for name, tag in TAGS.items()}
_I32 = (-(1 << 31), (1 << 31) - 1)

_REFUSALS = {
    "type": BYTES_NOT_BYTES_LIKE,
    "magic": BYTES_NOT_A_STATE,
    "class": BYTES_OTHER_CLASS,
    "version": BYTES_UNKNOWN_VERSION,
    "truncated": BYTES_TRUNCATED,
    "trailing": BYTES_TRAILING,
    "flag": BYTES_BAD_FLAG,
    "packed": BYTES_BAD_PACKED_RUN,
    "utf8": BYTES_KEY_NOT_UTF8,
}


def refusal(owner: str, reason: str, detail: str = "") -> str:
    """The message of a refused binary state: `reason` is a key of the table above."""
    return _REFUSALS[reason].format(owner=owner, detail=detail)


class Writer:
    """Collects a state's fields after its header."""

    def __init__(self, owner: str) -> None:
        self._parts = [MAGIC + TAGS[owner] + bytes((FORMAT_VERSION,))]

    def pack(self, layout: str, *values: Any) -> None:
        self._parts.append(struct.pack("<" + layout, *values))

    def raw(self, data: bytes) -> None:
        self._parts.append(data)

    def sized(self, data: bytes) -> None:
        self.pack("H", len(data))
        self._parts.append(data)

    def blob(self, data: bytes) -> None:
        self.pack("I", len(data))
        self._parts.append(data)

    def packed(self, values: list[int]) -> None:
        """Integers of a run whose length the reader knows."""
        mapped = [(value << 1) ^ (value >> 63) for value in values]
        if all(0 <= value < 0x80 for value in mapped):
            data = bytes(mapped)
        else:
            out = bytearray()
            for value in mapped:
                rest = value
                while rest >= 0x80:
                    out.append(rest & 0x7F | 0x80)
                    rest >>= 7
                out.append(rest)
            data = bytes(out)
        self.blob(data)

    def sketch_core(self, state: DDSketchState) -> None:
        """A DDSketch's counts, extrema and bins, without its accuracy and bin limit."""
        has_values = state.count != 0
        minimum, maximum = (state.min, state.max) if has_values else (0.0, 0.0)
        self.pack("qQdd", state.zero_count, state.count, minimum, maximum)
        for store in (state.positive, state.negative):
            bins = [(i, n) for i, n in zip(store.indexes, store.counts) if n > 0]
            self.pack("I", len(bins))
            self.packed([i for i, _ in bins])
            self.packed([n for _, n in bins])

    def sketch(self, state: DDSketchState, bin_limit: int) -> None:
        self.pack("dI", state.alpha, bin_limit)
        self.sketch_core(state)

    def done(self) -> bytes:
        return b"".join(self._parts)


@dataclass(frozen=True, slots=True)
class SketchFields:
    """A DDSketch as stored; `alpha` and `bin_limit` are those of its owner where not stored."""

    alpha: float
    bin_limit: int
    zero_count: int
    count: int
    min: float
    max: float
    positive: tuple[list[int], list[int]]
    negative: tuple[list[int], list[int]]

    def state(self, bin_limit: int) -> DDSketchState:
        """The snapshot restore_state takes; a store of more bins than the limit is refused."""
        stores = [_store(*bins, bin_limit) for bins in (self.positive, self.negative)]
        minimum, maximum = (self.min, self.max) if self.count != 0 else (0.0, 0.0)
        return DDSketchState(self.alpha, self.zero_count, self.count, minimum, maximum, *stores)


def _store(indexes: list[int], counts: list[int], bin_limit: int) -> StoreState:
    check_store_size(len(indexes), bin_limit)
    if not indexes:
        return EMPTY_STORE
    return StoreState(indexes, counts, indexes[0], indexes[-1], False)


class Reader:
    """Takes a state apart field by field; the header is checked on construction."""

    def __init__(self, owner: str, data: Any) -> None:
        self.owner = owner
        if isinstance(data, str) or not exports_buffer(data):
            raise TypeError(refusal(owner, "type"))
        view = memoryview(data)
        if not view.c_contiguous:
            raise TypeError(refusal(owner, "type"))
        self._data = view.tobytes()
        header = self._data[:4]
        tag = header[2:3]
        if len(header) < 4 or header[:2] != MAGIC or tag not in _CLASS_OF_TAG:
            raise ValueError(refusal(owner, "magic"))
        if tag != TAGS[owner]:
            raise ValueError(refusal(owner, "class", _CLASS_OF_TAG[tag]))
        if header[3] != FORMAT_VERSION:
            raise ValueError(refusal(owner, "version", str(header[3])))
        self._at = 4

    def _need(self, size: int) -> int:
        start = self._at
        if size > len(self._data) - start:
            raise ValueError(refusal(self.owner, "truncated"))
        self._at += size
        return start

    def take(self, layout: str) -> tuple[Any, ...]:
        layout = "<" + layout
        return struct.unpack_from(layout, self._data, self._need(struct.calcsize(layout)))

    def one(self, layout: str) -> Any:
        return self.take(layout)[0]

    def raw(self, size: int) -> bytes:
        start = self._need(size)
        return self._data[start : start + size]

    def sized(self) -> bytes:
        return self.raw(self.one("H"))

    def blob(self) -> bytes:
        return self.raw(self.one("I"))

    def flag(self) -> bool:
        value: int = self.one("B")
        if value > 1:
            raise ValueError(refusal(self.owner, "flag"))
        return value == 1

    def packed(self, count: int, bounds: tuple[int, int] | None = None) -> list[int]:
        """`count` integers of a packed run, each within `bounds` where given."""
        data = self.blob()
        if len(data) == count and max(data, default=0) < 0x80:  # a byte a value
            values = [(byte >> 1) ^ -(byte & 1) for byte in data]
        else:
            values = self._varints(data, count)
        if (
            bounds is not None
            and values
            and not bounds[0] <= min(values) <= max(values) <= bounds[1]
        ):
            raise ValueError(refusal(self.owner, "packed"))
        return values

    def _varints(self, data: bytes, count: int) -> list[int]:
        values = []
        value = shift = 0
        for byte in data:
            value |= (byte & 0x7F) << shift
            shift += 7
            if value >> 64 or shift > 70:
                raise ValueError(refusal(self.owner, "packed"))
            if byte < 0x80:
                values.append((value >> 1) ^ -(value & 1))
                value = shift = 0
        if shift or len(values) != count:
            raise ValueError(refusal(self.owner, "packed"))
        return values

    def sketch_core(self, alpha: float, bin_limit: int) -> SketchFields:
        zero_count, count, minimum, maximum = self.take("qQdd")
        stores = []
        for _ in range(2):
            size = self.one("I")
            indexes = self.packed(size, _I32)
            stores.append((indexes, self.packed(size)))
        return SketchFields(alpha, bin_limit, zero_count, count, minimum, maximum, *stores)

    def sketch(self) -> SketchFields:
        alpha, bin_limit = self.take("dI")
        return self.sketch_core(alpha, bin_limit)

    def end(self) -> None:
        if self._at != len(self._data):
            raise ValueError(refusal(self.owner, "trailing"))


# --- The sketches and StreamLog ----------------------------------------------------------
# A DDSketch: alpha (f64), bin limit (u32), zero count (i64), count (u64), min and max (f64,
# 0.0 while empty), then the positive and the negative store, each a bin count (u32), the bins'
# indexes and their counts, packed, by ascending index.
# A HyperLogLog: precision (u8), then its 2 ** precision registers (u8 each).
# A CountMinSketch: width, depth (u64), total (i64), then the counters packed, row-major.
# A StreamLog: deterministic (u8, 0 or 1), total (u64), then its DDSketch, HyperLogLog and
# CountMinSketch as above without their headers.


def ddsketch_to_bytes(sketch: DDSketch) -> bytes:
    writer = Writer("DDSketch")
    writer.sketch(sketch.export_state(), sketch.bin_limit)
    return writer.done()


def _uniques(writer: Writer, sketch: HyperLogLog) -> None:
    precision, registers = sketch.export_state()
    writer.pack("B", precision)
    writer.raw(bytes(registers))


def hyperloglog_to_bytes(sketch: HyperLogLog) -> bytes:
    writer = Writer("HyperLogLog")
    _uniques(writer, sketch)
    return writer.done()


def _events(writer: Writer, sketch: CountMinSketch) -> None:
    width, depth, total, cells = sketch.export_state()
    writer.pack("QQq", width, depth, total)
    writer.packed(cells)


def count_min_sketch_to_bytes(sketch: CountMinSketch) -> bytes:
    writer = Writer("CountMinSketch")
    _events(writer, sketch)
    return writer.done()


def stream_log_to_bytes(log: StreamLog) -> bytes:
    writer = Writer("StreamLog")
    writer.pack("BQ", log._deterministic, log._total_events)
    writer.sketch(log._latency.export_state(), log._latency.bin_limit)
    _uniques(writer, log._uniques)
    _events(writer, log._events)
    return writer.done()


def _read_uniques(reader: Reader) -> tuple[int, bytes]:
    precision = reader.one("B")
    return precision, reader.raw(1 << precision)


def _read_events(reader: Reader) -> tuple[int, int, int, list[int]]:
    width, depth, total = reader.take("QQq")
    return width, depth, total, reader.packed(width * depth)


def _restored_uniques(sketch: HyperLogLog, precision: int, registers: bytes) -> None:
    check_register(max(registers, default=0), 65 - precision)
    sketch.restore_state(precision, list(registers))


def ddsketch_from_bytes(cls: type[_D], data: Any) -> _D:
    reader = Reader("DDSketch", data)
    fields = reader.sketch()
    reader.end()
    sketch = cls(fields.alpha, bin_limit=fields.bin_limit)
    sketch.restore_state(fields.state(fields.bin_limit))
    return sketch


def hyperloglog_from_bytes(cls: type[_H], data: Any) -> _H:
    reader = Reader("HyperLogLog", data)
    precision, registers = _read_uniques(reader)
    reader.end()
    sketch = cls(precision)
    _restored_uniques(sketch, precision, registers)
    return sketch


def count_min_sketch_from_bytes(cls: type[_C], data: Any) -> _C:
    reader = Reader("CountMinSketch", data)
    width, depth, total, cells = _read_events(reader)
    reader.end()
    check_restored_cells(width, depth)
    sketch = cls(width, depth)
    sketch.restore_state(width, depth, total, cells)
    return sketch


def stream_log_from_bytes(cls: type[_L], data: Any) -> _L:
    reader = Reader("StreamLog", data)
    deterministic = reader.flag()
    total = reader.one("Q")
    latency = reader.sketch()
    precision, registers = _read_uniques(reader)
    width, depth, events_total, cells = _read_events(reader)
    reader.end()
    check_restored_cells(width, depth)
    log = cls(latency.alpha, precision, width, depth, bin_limit=latency.bin_limit)
    log._latency.restore_state(latency.state(latency.bin_limit))
    _restored_uniques(log._uniques, precision, registers)
    log._events.restore_state(width, depth, events_total, cells)
    restore_stream_totals(log, total, deterministic)
    return log
