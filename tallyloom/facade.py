"""Pure-Python backend of tallyloom.

`_PythonStreamLog` is a complete StreamLog written in plain Python: the same
constructor, methods, results, errors and messages as the native engine of
`_tallyloom_cpp`, and the same state dictionary. It exists for two reasons:

* it runs wherever the compiled module is missing, and
* the native `StreamLog.from_dict` hands every state to
  `_PythonStreamLog.from_dict` first and continues with what its `to_dict()`
  returns, so this module is also the validator of stored states.

Results are bit-identical to the native engine. Both backends use the same
hashes (FNV-1a 64, the MurmurHash3 finalizer, SplitMix64 row seeds), the same
key walks, and the same floating-point formulas evaluated in the same order;
Python floats are IEEE doubles and `math.log` and `**` call the same libm as the
native code. Python's arbitrary-precision integers are never allowed to grow
past the native counters: every counter is checked against its 64-bit limit
before it is raised, and every failing operation leaves the object as it was.

Arguments are converted as the native binding converts them: a refused
argument raises TypeError; values read from a state dictionary that do not
convert raise RuntimeError with the binding library's cast message.

Deterministic states. A state whose "deterministic" entry is true was declared
by its producer to need a bit-for-bit replay by this Python backend; the native
engine cannot make that promise and refuses such states. The rules here:

* `from_dict` validates a deterministic state exactly like any other one and
  accepts it; the engine it builds remembers the flag, and its `to_dict()`
  writes "deterministic": True back (so the native reader still refuses it).
* An engine built by the constructor is never deterministic.
* The flag stays with an engine for its whole life (`reset` keeps it), and a
  successful `merge` of a deterministic engine into another marks the target,
  whose contents now include state that must stay on this backend.
"""

import bisect
import math
import operator
import sys
from typing import NamedTuple

_U8 = (0, 2**8 - 1)
_I32 = (-(2**31), 2**31 - 1)
_I64 = (-(2**63), 2**63 - 1)
_U64 = (0, 2**64 - 1)
_I64_MAX = _I64[1]
_U64_MAX = _U64[1]

_SMALLEST_DOUBLE = 5e-324
_LARGEST_DOUBLE = sys.float_info.max

_MAX_RESTORED_CELLS = 1_000_000

_CAST_MESSAGE = (
    "Unable to cast Python instance of type {} to C++ type '?' "
    "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"
)


# --- Hashes -----------------------------------------------------------------


def fnv1a64(data):
    """FNV-1a 64 of a byte sequence."""
    digest = 0xCBF29CE484222325
    for byte in data:
        digest = ((digest ^ byte) * 0x100000001B3) & _U64_MAX
    return digest


def fmix64(value):
    """The MurmurHash3 64-bit finalizer."""
    value ^= value >> 33
    value = (value * 0xFF51AFD7ED558CCD) & _U64_MAX
    value ^= value >> 33
    value = (value * 0xC4CEB9FE1A85EC53) & _U64_MAX
    return value ^ (value >> 33)


def _row_seeds(depth):
    """SplitMix64 from state 42: row r takes output r + 1, so seeds depend on depth only."""
    seeds = []
    state = 42
    for _ in range(depth):
        state = (state + 0x9E3779B97F4A7C15) & _U64_MAX
        mixed = ((state ^ (state >> 30)) * 0xBF58476D1CE4E5B9) & _U64_MAX
        mixed = ((mixed ^ (mixed >> 27)) * 0x94D049BB133111EB) & _U64_MAX
        seeds.append(mixed ^ (mixed >> 31))
    return seeds


# --- Conversions --------------------------------------------------------------
#
# The converters mirror the binding library's converting pass. They raise
# _NotConvertible; `_argument` turns that into the TypeError of argument
# matching and `_cast` into the cast error of the state reader.


class _NotConvertible(Exception):
    pass


def _has_number_protocol(value):
    """Whether Python regards the value as a number (str and bytes are not)."""
    kind = type(value)
    return (
        hasattr(kind, "__index__")
        or hasattr(kind, "__int__")
        or hasattr(kind, "__float__")
        or isinstance(value, complex)
    )


def _as_double(value):
    if isinstance(value, float):
        # The stored value, as the native reader takes it, even from a subclass.
        return float.__float__(value)
    if not _has_number_protocol(value):
        raise _NotConvertible
    try:
        return float(value)
    except Exception:
        raise _NotConvertible from None


def _as_integer(value, low, high):
    if isinstance(value, float):
        raise _NotConvertible  # never truncated
    try:
        number = operator.index(value)
    except TypeError:
        if not _has_number_protocol(value):
            raise _NotConvertible from None
        try:
            number = int(value)
        except Exception:
            raise _NotConvertible from None
    except Exception:
        raise _NotConvertible from None
    if not low <= number <= high:
        raise _NotConvertible  # never wrapped
    return number


def _as_bool(value):
    """True, False, None as False, or a value whose type has a numeric truth value."""
    if value is True or value is False:
        return value
    if value is None:
        return False
    truth = getattr(type(value), "__bool__", None)
    if truth is None:
        raise _NotConvertible
    try:
        result = truth(value)
    except Exception:
        raise _NotConvertible from None
    if result is not True and result is not False:
        raise _NotConvertible
    return result


def _as_bytes(value):
    if isinstance(value, str):
        try:
            return value.encode("utf-8")
        except UnicodeEncodeError:
            raise _NotConvertible from None
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    raise _NotConvertible


def _argument(method, convert, value, *bounds):
    try:
        return convert(value, *bounds)
    except _NotConvertible:
        raise TypeError(
            f"{method}(): incompatible function arguments: "
            f"{type(value).__name__} cannot be converted"
        ) from None


def _cast(convert, value, *bounds):
    try:
        return convert(value, *bounds)
    except _NotConvertible:
        raise RuntimeError(_CAST_MESSAGE.format(type(value))) from None


def _plain_ints_within(values, low, high):
    """Whether a sequence holds only plain ints in range: the usual stored table, which then
    needs no conversion one by one."""
    return not values or (
        set(map(type, values)) == {int} and low <= min(values) and max(values) <= high
    )


def _overloaded_item(method, text, number):
    """Selects the string form or the unsigned integer form of an overloaded method.

    Returns the item's bytes for the string form, an int for the integer form.
    """
    if (text is None) == (number is None):
        raise TypeError(f"{method}(): incompatible function arguments")
    if number is None and isinstance(text, (str, bytes, bytearray)):
        return _argument(method, _as_bytes, text)
    return _argument(method, _as_integer, text if number is None else number, *_U64)


def _event_key(method, name, key):
    """A name's key is its FNV-1a 64; an integer is its own key."""
    item = _overloaded_item(method, name, key)
    return fnv1a64(item) if isinstance(item, bytes) else item


# --- Batches ------------------------------------------------------------------


def _exports_buffer(values):
    try:
        memoryview(values).release()
    except TypeError:
        return False
    except Exception:
        return True  # an exporter that refused this particular view
    return True


def _array_values(values):
    import numpy  # only buffer objects need it

    try:
        shape = numpy.asarray(values).shape
    except Exception:
        raise ValueError("Batch buffer cannot be interpreted as an array") from None
    if len(shape) != 1:
        raise ValueError("NumPy batch input must be one-dimensional")
    try:
        floats = numpy.asarray(values, dtype=numpy.float64, order="C")
    except Exception:
        raise ValueError(
            "NumPy batch input cannot be converted to contiguous float64 values"
        ) from None
    return floats.tolist()


def _batch_values(values):
    """Every value of a batch as a float, converted before anything is inserted."""
    if _exports_buffer(values):
        return _array_values(values)
    return [_cast(_as_double, item) for item in values]


# --- DDSketch -------------------------------------------------------------------


class _StoreState(NamedTuple):
    indexes: list
    counts: list
    min_index: int
    max_index: int
    empty: bool


class _DDSketchState(NamedTuple):
    alpha: float
    zero_count: int
    count: int
    min: float
    max: float
    positive: _StoreState
    negative: _StoreState


class _BoundedStore:
    """Counts by signed key, at most CAPACITY keys, walked in key order."""

    CAPACITY = 1024

    def __init__(self):
        self.clear()

    def clear(self):
        self._counts = {}
        self._keys = []  # ascending; kept sorted because every query walks in key order
        self.min_index = 0
        self.max_index = 0
        self.empty = True

    def clone(self):
        twin = _BoundedStore()
        twin._counts = dict(self._counts)
        twin._keys = list(self._keys)
        twin.min_index, twin.max_index, twin.empty = self.min_index, self.max_index, self.empty
        return twin

    def __len__(self):
        return len(self._keys)

    def ascending(self):
        return ((key, self._counts[key]) for key in self._keys)

    def descending(self):
        return ((key, self._counts[key]) for key in reversed(self._keys))

    def total(self):
        return sum(self._counts.values())

    def has_capacity_for(self, key):
        return key in self._counts or len(self._keys) < self.CAPACITY

    def can_increment(self, key):
        return self._counts.get(key, 0) < _I64_MAX

    def add_count(self, key, n):
        current = self._counts.get(key)
        if current is None:
            if len(self._keys) >= self.CAPACITY:
                raise ValueError(
                    "DDSketch: occupied bucket count exceeds bounded sparse-store capacity"
                )
            bisect.insort(self._keys, key)
            # Bins are only removed by clear(), so the ends are the extreme indexes.
            self.min_index, self.max_index, self.empty = self._keys[0], self._keys[-1], False
            current = 0
        elif _I64_MAX - current < n:
            raise OverflowError("DDSketch: bin count overflow")
        self._counts[key] = current + n
        return current + n

    def merge_from(self, source):
        # Stops at the first failure; callers merge into a working copy.
        for key, n in source.ascending():
            self.add_count(key, n)

    def export_state(self):
        return _StoreState(
            list(self._keys),
            [self._counts[key] for key in self._keys],
            self.min_index,
            self.max_index,
            self.empty,
        )

    def restore(self, state):
        self.clear()
        self._keys = list(state.indexes)
        self._counts = dict(zip(state.indexes, state.counts))
        self.min_index, self.max_index, self.empty = state.min_index, state.max_index, state.empty


def _validated_store_sum(state):
    """Checks one restored store and returns the sum of its counts."""
    if state.empty:
        if state.indexes or state.counts:
            raise ValueError("Empty DDSketch store must not contain bins")
        return 0
    if (
        not state.counts
        or len(state.counts) != len(state.indexes)
        or (len(state.counts) > _BoundedStore.CAPACITY)
    ):
        raise ValueError("DDSketch store has an invalid bounded size")
    if state.min_index > state.max_index:
        raise ValueError("Cannot restore state with min_index > max_index")
    if state.min_index != state.indexes[0] or state.max_index != state.indexes[-1]:
        raise ValueError("DDSketch min/max indexes must reference positive bins")
    total = 0
    for position, (index, count) in enumerate(zip(state.indexes, state.counts)):
        if position > 0 and state.indexes[position - 1] >= index:
            raise ValueError("DDSketch restored indexes must be strictly increasing")
        if count <= 0:
            raise ValueError("DDSketch restored bin counts must be positive")
        if count > _U64_MAX - total:
            raise ValueError("DDSketch bin totals overflow")
        total += count
    return total


class _DDSketch:
    """Relative-error quantile sketch over logarithmic keys."""

    def __init__(self, relative_accuracy):
        if not (math.isfinite(relative_accuracy) and 1e-6 <= relative_accuracy < 1.0):
            raise ValueError("DDSketch: relative_accuracy must be in [1e-6, 1.0)")
        self.relative_accuracy = relative_accuracy
        self._gamma = (relative_accuracy + 1.0) / (1.0 - relative_accuracy)
        self._multiplier = 1.0 / math.log(self._gamma)
        self._positive = _BoundedStore()
        self._negative = _BoundedStore()
        self.reset()

    def reset(self):
        self._positive.clear()
        self._negative.clear()
        self.zero_count = 0
        self.count = 0
        self.min = 0.0
        self.max = 0.0

    def clone(self):
        twin = _DDSketch.__new__(_DDSketch)
        vars(twin).update(vars(self))
        twin._positive = self._positive.clone()
        twin._negative = self._negative.clone()
        return twin

    def _take_over(self, working_copy):
        vars(self).update(vars(working_copy))

    def key_for(self, magnitude):
        return math.ceil(math.log(magnitude) * self._multiplier)

    def representative(self, key):
        try:
            power = self._gamma**key
        except OverflowError:
            power = math.inf  # Python raises where the native pow returns infinity
        value = (2.0 / (self._gamma + 1.0)) * power
        if value == 0.0:
            return _SMALLEST_DOUBLE
        if math.isinf(value):
            return _LARGEST_DOUBLE
        return value

    def memory_bytes(self):
        return 120 + 40 * (len(self._positive) + len(self._negative))

    def add(self, value):
        if not math.isfinite(value):
            return
        key = 0
        if value != 0.0:
            magnitude = abs(value)
            key = self.key_for(magnitude)
            if abs(self.representative(key) - magnitude) / magnitude > self.relative_accuracy:
                raise ValueError("DDSketch: value magnitude too small to satisfy relative accuracy")
        if self.count == _U64_MAX:
            raise OverflowError("DDSketch: total count overflow")
        store = self._positive if value > 0 else self._negative if value < 0 else None
        if store is None:
            if self.zero_count == _I64_MAX:
                raise OverflowError("DDSketch: zero count overflow")
        elif not store.has_capacity_for(key):
            raise ValueError("DDSketch: value range exceeds the bounded dense-store capacity")
        elif not store.can_increment(key):
            raise OverflowError("DDSketch: bin count overflow")

        if self.count == 0:
            self.min = self.max = value
        elif value < self.min:
            self.min = value
        elif value > self.max:
            self.max = value
        self.count += 1
        if store is None:
            self.zero_count += 1
        else:
            store.add_count(key, 1)

    def add_batch(self, values):
        working_copy = self.clone()
        for value in values:
            working_copy.add(value)
        self._take_over(working_copy)

    def quantile(self, q):
        if not math.isfinite(q):
            raise ValueError("Quantile must be in [0, 1]")
        if self.count == 0:
            return 0.0
        if q <= 0:
            return self.min
        if q >= 1:
            return self.max
        target = float(self.count) * q
        for key, n in self._negative.descending():
            target -= float(n)
            if target <= 0:
                return -self.representative(key)
        target -= float(self.zero_count)
        if target <= 0:
            return 0.0
        for key, n in self._positive.ascending():
            target -= float(n)
            if target <= 0:
                return self.representative(key)
        return self.max  # reached only through rounding

    def count_greater_than(self, threshold):
        """Counts whole bins: the threshold's own bin counts as greater."""
        if self.count == 0 or threshold >= self.max:
            return 0
        if threshold < self.min:
            return self.count
        if threshold < 0:
            key = self.key_for(-threshold)
            smaller_magnitudes = sum(n for k, n in self._negative.ascending() if k <= key)
            return smaller_magnitudes + self.zero_count + self._positive.total()
        if threshold > 0:
            key = self.key_for(threshold)
            return sum(n for k, n in self._positive.ascending() if k >= key)
        return self._positive.total()  # zero, and NaN as if below every key

    def merge(self, other):
        if self.relative_accuracy != other.relative_accuracy:
            raise ValueError("DDSketch::merge: relative_accuracy mismatch")
        if other.count == 0:
            return
        working_copy = self.clone()
        if _U64_MAX - working_copy.count < other.count:
            raise OverflowError("DDSketch: total count overflow")
        working_copy.count += other.count
        if _I64_MAX - working_copy.zero_count < other.zero_count:
            raise OverflowError("DDSketch: zero count overflow")
        working_copy.zero_count += other.zero_count
        if self.count == 0:
            working_copy.min, working_copy.max = other.min, other.max
        else:
            if other.min < self.min:
                working_copy.min = other.min
            if other.max > self.max:
                working_copy.max = other.max
        working_copy._positive.merge_from(other._positive)
        working_copy._negative.merge_from(other._negative)
        self._take_over(working_copy)

    def export_state(self):
        return _DDSketchState(
            self.relative_accuracy,
            self.zero_count,
            self.count,
            self.min,
            self.max,
            self._positive.export_state(),
            self._negative.export_state(),
        )

    def restore_state(self, state):
        if abs(self.relative_accuracy - state.alpha) > 1e-9:
            raise ValueError("Cannot restore state with mismatched alpha")
        if state.zero_count < 0:
            raise ValueError("Cannot restore state with negative zero_count")
        positive_sum = _validated_store_sum(state.positive)
        negative_sum = _validated_store_sum(state.negative)
        total = state.zero_count + positive_sum
        if total > _U64_MAX or total + negative_sum > _U64_MAX:
            raise ValueError("DDSketch restored count overflows")
        if total + negative_sum != state.count:
            raise ValueError("DDSketch restored bins do not sum to count")
        if not (math.isfinite(state.min) and math.isfinite(state.max)):
            raise ValueError("DDSketch restored extrema are invalid")
        if state.count != 0 and state.min > state.max:
            raise ValueError("DDSketch restored extrema are invalid")
        if state.count == 0 and not (
            state.positive.empty and state.negative.empty and state.zero_count == 0
        ):
            raise ValueError("Empty DDSketch has non-empty restored state")
        self.zero_count, self.count = state.zero_count, state.count
        self.min, self.max = state.min, state.max
        self._positive.restore(state.positive)
        self._negative.restore(state.negative)


# --- HyperLogLog ------------------------------------------------------------------

# 2 ** -rank for every possible rank, exact powers of two.
_INVERSE_POWERS = [math.ldexp(1.0, -rank) for rank in range(66)]


class _HyperLogLog:
    """Distinct-count estimator with 2 ** precision one-byte registers."""

    def __init__(self, precision):
        if not 4 <= precision <= 18:
            raise ValueError("HyperLogLog: precision must be in [4, 18]")
        self.precision = precision
        self._registers = bytearray(1 << precision)

    def clone(self):
        twin = _HyperLogLog(self.precision)
        twin._registers[:] = self._registers
        return twin

    def reset(self):
        self._registers[:] = bytes(len(self._registers))

    def memory_bytes(self):
        return len(self._registers)

    def add_bytes(self, data):
        self.add_hash(fmix64(fnv1a64(data)))

    def add_int(self, value):
        self.add_bytes(value.to_bytes(8, "little"))

    def add_hash(self, digest):
        index = digest >> (64 - self.precision)
        rest = (digest << self.precision) & _U64_MAX
        rank = 65 - rest.bit_length() if rest else 65 - self.precision
        if rank > self._registers[index]:
            self._registers[index] = rank

    def estimate(self):
        m = len(self._registers)
        alpha = {16: 0.673, 32: 0.697, 64: 0.709}.get(m) or 0.7213 / (1.0 + 1.079 / m)
        # A plain running sum in index order: sum() compensates on newer Pythons.
        inverse_sum = 0.0
        for rank in self._registers:
            inverse_sum += _INVERSE_POWERS[rank]
        zeros = self._registers.count(0)
        raw = alpha * m * m / inverse_sum
        if raw <= 2.5 * m and zeros > 0:
            return m * math.log(m / zeros)
        return raw

    def merge(self, other):
        if other.precision != self.precision:
            raise ValueError("HyperLogLog::merge: precision mismatch")
        self._registers[:] = bytes(map(max, self._registers, other._registers))

    def export_state(self):
        return self.precision, list(self._registers)

    def restore_state(self, precision, values):
        if precision != self.precision:
            raise ValueError("Cannot restore state with mismatched precision")
        if len(values) != len(self._registers):
            raise ValueError("Cannot restore state with mismatched register count")
        if max(values) > 65 - self.precision:
            raise ValueError("Cannot restore state with invalid register values")
        self._registers[:] = bytes(values)


# --- CountMinSketch --------------------------------------------------------------


class _CountMinSketch:
    """Frequency estimator over a depth x width table of counters, row-major."""

    def __init__(self, width, depth):
        if width == 0 or depth == 0:
            raise ValueError("CountMinSketch: width and depth must be > 0")
        if width > _U64_MAX // depth:
            raise ValueError("CountMinSketch: width * depth overflows size_t")
        if width * depth > sys.maxsize:
            raise MemoryError  # no Python list can be that long
        self.width = width
        self.depth = depth
        self.total_count = 0
        self._table = [0] * (width * depth)
        self._seeds = _row_seeds(depth)

    def clone(self):
        twin = _CountMinSketch.__new__(_CountMinSketch)
        vars(twin).update(vars(self))
        twin._table = list(self._table)
        return twin

    def reset(self):
        self._table = [0] * len(self._table)
        self.total_count = 0

    def memory_bytes(self):
        return 8 * (self.width * self.depth + self.depth) + 72

    def _cells_of(self, key):
        return [
            row * self.width + fmix64(key ^ seed) % self.width
            for row, seed in enumerate(self._seeds)
        ]

    def add_key(self, key, count):
        if count <= 0:
            raise ValueError("Event count must be strictly positive")
        if _I64_MAX - self.total_count < count:
            raise OverflowError("CountMinSketch: total_count overflow")
        cells = self._cells_of(key)
        if any(_I64_MAX - self._table[cell] < count for cell in cells):
            raise OverflowError("CountMinSketch: bucket counter overflow")
        for cell in cells:
            self._table[cell] += count
        self.total_count += count

    def estimate_key(self, key):
        return min(self._table[cell] for cell in self._cells_of(key))

    def merge(self, other):
        if (other.width, other.depth) != (self.width, self.depth):
            raise ValueError("CountMinSketch::merge: width and depth must match")
        if _I64_MAX - self.total_count < other.total_count:
            raise OverflowError("CountMinSketch: total_count overflow during merge")
        if any(_I64_MAX - mine < theirs for mine, theirs in zip(self._table, other._table)):
            raise OverflowError("CountMinSketch: bucket counter overflow during merge")
        self._table = [mine + theirs for mine, theirs in zip(self._table, other._table)]
        self.total_count += other.total_count

    def export_state(self):
        return self.width, self.depth, self.total_count, list(self._table)

    def restore_state(self, width, depth, total, cells):
        if (width, depth) != (self.width, self.depth):
            raise ValueError("Cannot restore state into CountMinSketch with different dimensions")
        if len(cells) != len(self._table):
            raise ValueError("Cannot restore state: table size mismatch")
        if total < 0:
            raise ValueError("Cannot restore state with negative total_count")
        for start in range(0, len(cells), self.width):
            row = cells[start : start + self.width]
            row_sum = sum(row)
            if min(row) < 0 or row_sum > _I64_MAX:
                _check_row_cell_by_cell(row)
            if row_sum != total:
                raise ValueError("Cannot restore state whose CMS row sums differ from total_count")
        self._table = list(cells)
        self.total_count = total


def _check_row_cell_by_cell(row):
    """Finds, in cell order, the first counter that is negative or that overflows the row."""
    row_sum = 0
    for cell in row:
        if cell < 0:
            raise ValueError("Cannot restore state with negative counts in CMS table")
        if cell > _I64_MAX - row_sum:
            raise ValueError("Cannot restore state with overflowing CMS row")
        row_sum += cell


# --- StreamLog ---------------------------------------------------------------------


def _memory_figure(memory_kb):
    """The memory figure of the text form: hundredths truncated, six characters of "%f"."""
    hundredths = int(memory_kb * 100.0)
    text = "%f" % (float(hundredths) / 100.0)
    whole = text.partition(".")[0]
    return whole if len(whole) > 6 else text[:6]


class _PythonStreamLog:
    """Latency percentiles, event counts and distinct identifiers in constant memory."""

    def __init__(self, relative_accuracy=0.01, hll_precision=10, cms_width=2048, cms_depth=5):
        relative_accuracy = _argument("__init__", _as_double, relative_accuracy)
        hll_precision = _argument("__init__", _as_integer, hll_precision, *_U8)
        cms_width = _argument("__init__", _as_integer, cms_width, *_U64)
        cms_depth = _argument("__init__", _as_integer, cms_depth, *_U64)
        self._latency = _DDSketch(relative_accuracy)
        self._events = _CountMinSketch(cms_width, cms_depth)
        self._uniques = _HyperLogLog(hll_precision)
        self._total_events = 0
        self._deterministic = False

    def _check_total_events(self, increase):
        if _U64_MAX - self._total_events < increase:
            raise OverflowError("StreamLog: total_events overflow")

    # Latencies

    def add_latency(self, value):
        value = _argument("add_latency", _as_double, value)
        if not math.isfinite(value):
            return
        self._check_total_events(1)
        self._latency.add(value)
        self._total_events += 1

    def add_batch(self, values):
        batch = _batch_values(values)
        finite = sum(1 for value in batch if math.isfinite(value))
        self._check_total_events(finite)
        self._latency.add_batch(batch)
        self._total_events += finite

    def percentile(self, q):
        return self._latency.quantile(_argument("percentile", _as_double, q))

    def p50(self):
        return self._latency.quantile(0.5)

    def p95(self):
        return self._latency.quantile(0.95)

    def p99(self):
        return self._latency.quantile(0.99)

    def p999(self):
        return self._latency.quantile(0.999)

    def count_greater_than(self, threshold):
        threshold = _argument("count_greater_than", _as_double, threshold)
        return self._latency.count_greater_than(threshold)

    def latency_count(self):
        return self._latency.count

    # Events and identifiers: a str, bytes or bytearray takes the string form,
    # anything else the unsigned integer form.

    def add_event(self, name=None, count=1, *, key=None):
        key = _event_key("add_event", name, key)
        count = _argument("add_event", _as_integer, count, *_I64)
        if count <= 0:
            raise ValueError("Event count must be strictly positive")
        self._check_total_events(count)
        self._events.add_key(key, count)
        self._total_events += count

    def event_count(self, name=None, *, key=None):
        return self._events.estimate_key(_event_key("event_count", name, key))

    def add_unique(self, item=None, *, id=None):
        item = _overloaded_item("add_unique", item, id)
        if isinstance(item, bytes):
            self._uniques.add_bytes(item)
        else:
            self._uniques.add_int(item)

    def unique_count(self):
        # Saturates where the estimate passes the largest unsigned 64-bit value.
        return min(int(self._uniques.estimate() + 0.5), _U64_MAX)

    def total_events(self):
        return self._total_events

    # Memory and summaries

    def memory_bytes(self):
        return (
            self._latency.memory_bytes()
            + self._events.memory_bytes()
            + self._uniques.memory_bytes()
        )

    def memory_kb(self):
        return float(self.memory_bytes()) * (1.0 / 1024.0)

    def memory_breakdown(self):
        return {
            "latency": self._latency.memory_bytes(),
            "events": self._events.memory_bytes(),
            "uniques": self._uniques.memory_bytes(),
            "total": self.memory_bytes(),
        }

    def stats(self):
        # Without latencies every quantile is 0.0, as the statistics require.
        return (
            self._total_events,
            self.memory_bytes(),
            self.memory_kb(),
            self.p50(),
            self.p99(),
            self.p999(),
            self.unique_count(),
        )

    def __repr__(self):
        figure = _memory_figure(self.memory_kb())
        return f"StreamLog(events={self._total_events}, memory={figure} KB)"

    def __reduce__(self):
        # Pickles and copies go through the state, as the native engine's do: never shallow.
        return type(self).from_dict, (self.to_dict(),)

    # Whole-engine operations

    def reset(self):
        self._latency.reset()
        self._events.reset()
        self._uniques.reset()
        self._total_events = 0

    def merge(self, other):
        if not isinstance(other, _PythonStreamLog):
            raise TypeError("merge(): incompatible function arguments: a StreamLog is required")
        if _U64_MAX - self._total_events < other._total_events:
            raise OverflowError("StreamLog: total_events overflow during merge")
        latency = self._latency.clone()
        events = self._events.clone()
        uniques = self._uniques.clone()
        latency.merge(other._latency)
        events.merge(other._events)
        uniques.merge(other._uniques)
        self._latency, self._events, self._uniques = latency, events, uniques
        self._total_events += other._total_events
        self._deterministic = self._deterministic or other._deterministic

    def to_dict(self):
        latency = self._latency.export_state()
        precision, registers = self._uniques.export_state()
        width, depth, events_total, cells = self._events.export_state()
        has_latencies = latency.count != 0
        return {
            "version": 1,
            "total": self._total_events,
            "deterministic": self._deterministic,
            "latency": {
                "alpha": latency.alpha,
                "zero_count": latency.zero_count,
                "count": latency.count,
                "min": latency.min if has_latencies else None,
                "max": latency.max if has_latencies else None,
                "positive": _bins_dict(latency.positive),
                "negative": _bins_dict(latency.negative),
            },
            "uniques": {"precision": precision, "registers": registers},
            "events": {
                "width": width,
                "depth": depth,
                "total": events_total,
                "table": [cells[start : start + width] for start in range(0, len(cells), width)],
            },
        }

    @classmethod
    def from_dict(cls, state):
        if not isinstance(state, dict):
            raise TypeError("from_dict(): incompatible function arguments: a dict is required")
        return _read_state(cls, state)


def _bins_dict(store):
    return {str(index): count for index, count in zip(store.indexes, store.counts) if count > 0}


# --- State reading ---------------------------------------------------------------
#
# The reader follows the native reader's order of reads and checks, so the first
# fault of a state decides the error; it also reads "alpha", "precision",
# "width" and "depth" a second time where the native reader does.


def _as_section(value):
    return value if isinstance(value, dict) else dict(value)


def _as_sequence(value):
    return value if isinstance(value, list) else list(value)


def _read(section, key, convert, *bounds):
    return _cast(convert, section[key], *bounds)


def _parse_bucket_key(key):
    """The bin index named by a bins-dictionary key: an int, or its canonical decimal text."""
    if isinstance(key, int):
        return _cast(_as_integer, key, *_I32)
    if not isinstance(key, str):
        raise ValueError("DDSketch bucket keys must be integers or canonical integer strings")
    text = _cast(_as_bytes, key)
    index, end = _parse_index_prefix(text)
    if index is None:
        raise ValueError("Invalid DDSketch bucket key")
    if end != len(text) or str(index).encode() != text:
        raise ValueError("DDSketch bucket keys must be canonical integer strings")
    return index


def _parse_index_prefix(text):
    """Parses bytes as the C library's base-10 conversion does: blanks, a sign, digits.

    Returns the signed 32-bit number, or None when no digit was read or the
    number is out of range, and the position where parsing stopped.
    """
    position = 0
    while position < len(text) and text[position] in b" \t\n\v\f\r":
        position += 1
    negative = text[position : position + 1] == b"-"
    if text[position : position + 1] in (b"+", b"-"):
        position += 1
    first_digit = position
    while position < len(text) and text[position] in b"0123456789":
        position += 1
    digits = text[first_digit:position]
    significant = digits.lstrip(b"0")
    # Eleven significant digits are out of range already, and int() limits long texts.
    if not digits or len(significant) > 10:
        return None, position
    number = -int(digits) if negative else int(digits)
    return (number if _I32[0] <= number <= _I32[1] else None), position


def _read_state(cls, state):
    deterministic = _read(state, "deterministic", _as_bool)
    latency = _as_section(state["latency"])
    uniques = _as_section(state["uniques"])
    events = _as_section(state["events"])

    # Bounded before anything is allocated.
    width = _read(events, "width", _as_integer, *_U64)
    depth = _read(events, "depth", _as_integer, *_U64)
    if depth == 0 or width == 0 or width > _MAX_RESTORED_CELLS // depth:
        raise ValueError("CountMinSketch dimensions exceed bounded capacity")
    precision = _read(uniques, "precision", _as_integer, *_U8)
    alpha = _read(latency, "alpha", _as_double)
    log = cls(alpha, precision, width, depth)

    latency_state = _read_latency_state(latency)
    log._latency.restore_state(latency_state)
    log._uniques.restore_state(*_read_uniques_state(uniques))
    log._events.restore_state(*_read_events_state(events, width, depth))

    total = _read(state, "total", _as_integer, *_U64)
    events_total = log._events.total_count
    expected = latency_state.count + events_total
    if events_total < 0 or expected > _U64_MAX or total != expected:
        raise ValueError("StreamLog total does not match latency and event totals")
    log._total_events = total
    log._deterministic = deterministic
    return log


def _read_latency_state(latency):
    alpha = _read(latency, "alpha", _as_double)
    zero_count = _read(latency, "zero_count", _as_integer, *_I64)
    count = _read(latency, "count", _as_integer, *_U64)
    minimum = maximum = 0.0
    if count != 0:
        minimum = _read(latency, "min", _as_double)
        maximum = _read(latency, "max", _as_double)
    positive = _read_store_state(latency["positive"])
    negative = _read_store_state(latency["negative"])
    return _DDSketchState(alpha, zero_count, count, minimum, maximum, positive, negative)


def _read_store_state(bins):
    pairs = []
    for key, value in _as_section(bins).items():
        count = _cast(_as_integer, value, *_I64)
        pairs.append((_parse_bucket_key(key), count))
    if not pairs:
        return _StoreState([], [], 0, 0, True)
    # By index, then count: equal indexes end up side by side, where the restore
    # refuses them, in an order that does not depend on the dictionary's.
    pairs.sort()
    indexes = [index for index, _ in pairs]
    counts = [count for _, count in pairs]
    return _StoreState(indexes, counts, indexes[0], indexes[-1], False)


def _read_uniques_state(uniques):
    """Checks the register count before any register is converted."""
    precision = _read(uniques, "precision", _as_integer, *_U8)
    registers = _as_sequence(uniques["registers"])
    if len(registers) != 2**precision:
        raise ValueError("HyperLogLog register count mismatch")
    largest = 65 - precision
    if _plain_ints_within(registers, 0, largest):
        return precision, list(registers)
    values = []
    for register in registers:
        value = _cast(_as_integer, register, *_I32)
        if not 0 <= value <= largest:
            raise ValueError("HyperLogLog register value out of range")
        values.append(value)
    return precision, values


def _read_events_state(events, width, depth):
    """Checks the row count, and each row's length before that row's counters are converted."""
    restored_width = _read(events, "width", _as_integer, *_U64)
    restored_depth = _read(events, "depth", _as_integer, *_U64)
    total = _read(events, "total", _as_integer, *_I64)
    table = _as_sequence(events["table"])
    if len(table) != depth:
        raise ValueError("CountMinSketch row count mismatch")
    cells = []
    for row in table:
        row = _as_sequence(row)
        if len(row) != width:
            raise ValueError("CountMinSketch column count mismatch")
        if _plain_ints_within(row, *_I64):
            cells.extend(row)
        else:
            cells.extend(_cast(_as_integer, counter, *_I64) for counter in row)
    return restored_width, restored_depth, total, cells
