"""tallyloom C++ core — constant-memory streaming analytics engine.

Four sketches: `DDSketch` (quantiles within a relative accuracy), `HyperLogLog` (distinct
counts), `CountMinSketch` (frequencies that never undercount) and `StreamLog`, the three
together. Every failing call raises before it changes anything, so the object is left as it
was. Each object pickles, copies deeply and compares with `==` through its state dictionary
(`to_dict()` / `from_dict()`), which the pure-Python engine of `tallyloom._python` reads and
writes alike.
"""

from collections.abc import Iterable
from typing import Any, ClassVar, Self, SupportsFloat, SupportsIndex, TypeAlias, overload

from typing_extensions import Buffer

# A real number: float, int, bool, or anything with __float__ or __index__.
_Float: TypeAlias = SupportsFloat | SupportsIndex
# A text item: a str is hashed as its UTF-8 bytes, so "a" and b"a" are the same item.
_Bytes: TypeAlias = str | bytes | bytearray
# A batch of items or keys: a NumPy integer array or an iterable of text items and ints.
_Items: TypeAlias = Iterable[_Bytes | SupportsIndex] | Any
# A batch's counts: an integer array, an iterable of ints, or None for 1 each.
_Counts: TypeAlias = Iterable[SupportsIndex] | Any | None

class DDSketch:
    """Logarithmic quantile sketch: any quantile within a relative accuracy, in bounded memory.

    Values are counted in bins whose bounds grow by the factor (1 + α) / (1 - α), α being
    `relative_accuracy`, so `quantile(q)` answers within α of the value of that rank.
    Positive and negative values occupy at most `bin_limit` bins each (zeros have a counter
    of their own), 120 bytes plus 40 per occupied bin. NaN and infinities are skipped.

    Args:
        relative_accuracy: α, in [1e-6, 1.0).
        bin_limit: The most bins per sign, in [1, 65536] (keyword only); a value that would
            need one more is refused.

    Raises:
        ValueError: `relative_accuracy` or `bin_limit` is out of its range.
        TypeError: An argument is not a number, or `bin_limit` is not an int in [0, 2**64).

    Example:
        >>> sketch = DDSketch(relative_accuracy=0.01)
        >>> sketch.add_batch([12.5, 3.0, 40.0, 7.25])
        >>> sketch
        DDSketch(relative_accuracy=0.01, count=4, bins=4)
        >>> round(sketch.quantile(0.5), 2)
        7.32
    """

    def __init__(
        self, relative_accuracy: _Float = 0.01, *, bin_limit: SupportsIndex = 1024
    ) -> None: ...
    def add(self, value: _Float) -> None:
        """Add a single observation.

        Args:
            value: The value; NaN and infinities are skipped.

        Raises:
            TypeError: `value` is not a real number.
            ValueError: Its sign already occupies `bin_limit` bins and the value needs another,
                or its magnitude is too small (below about 1e-308) for the accuracy.
            OverflowError: A count would pass its 64-bit limit.

        Example:
            >>> sketch = DDSketch()
            >>> sketch.add(12.5)
            >>> sketch.add(float("nan"))
            >>> sketch.count()
            1
        """

    def add_batch(self, values: Iterable[_Float] | Any) -> None:
        """Bulk-add values from an iterable (fast path for numpy arrays).

        Equal to `add` for each value, all or nothing. A one-dimensional contiguous float64
        array is read in place; other NumPy arrays of booleans, integers or floats, text arrays
        NumPy casts to float64, object arrays of numbers and other buffers of numbers
        (bytearray, array.array, memoryview) are converted, and a masked array's masked values
        are left out.

        Args:
            values: A NumPy array, a buffer of numbers or any iterable of real numbers.

        Raises:
            TypeError: `values` is not iterable.
            ValueError: An array that is not one-dimensional (a bytes object is a 0-D array of
                one byte string), one that does not convert to float64 (complex, dates,
                durations, records, text that is no number, objects that are no real
                numbers), or a value `add` refuses.
            RuntimeError: An item of an iterable is not a number.
            OverflowError: A count would pass its 64-bit limit.

        Example:
            >>> sketch = DDSketch()
            >>> sketch.add_batch(range(1, 101))
            >>> sketch.count(), sketch.min(), sketch.max()
            (100, 1.0, 100.0)
        """

    def quantile(self, q: _Float) -> float:
        """The value of rank ceil(q * count()), within the relative accuracy.

        The answer is the representative of the bin that value falls in. q <= 0 gives `min()`
        and q >= 1 gives `max()`, both exact.

        Args:
            q: The quantile, normally in [0, 1].

        Returns:
            The estimate, or 0.0 while the sketch is empty.

        Raises:
            ValueError: `q` is NaN or infinite.
            TypeError: `q` is not a real number.

        Example:
            >>> sketch = DDSketch(0.01)
            >>> sketch.add_batch(range(1, 101))
            >>> round(sketch.quantile(0.99), 1)
            98.5
            >>> sketch.quantile(1.0)
            100.0
        """

    def min(self) -> float:
        """The smallest value added, exactly.

        Returns:
            The minimum, or 0.0 while the sketch is empty.

        Example:
            >>> sketch = DDSketch()
            >>> sketch.add_batch([4.0, -2.5])
            >>> sketch.min()
            -2.5
        """

    def max(self) -> float:
        """The largest value added, exactly.

        Returns:
            The maximum, or 0.0 while the sketch is empty.

        Example:
            >>> sketch = DDSketch()
            >>> sketch.add_batch([4.0, -2.5])
            >>> sketch.max()
            4.0
        """

    def count(self) -> int:
        """The number of values added (NaN and infinities are not counted).

        Returns:
            The count.

        Example:
            >>> DDSketch().count()
            0
        """

    def memory_bytes(self) -> int:
        """The memory the sketch holds: 120 bytes plus 40 per occupied bin.

        Returns:
            The size in bytes.

        Example:
            >>> sketch = DDSketch()
            >>> sketch.add_batch([1.0, 1.0, 50.0])
            >>> sketch.memory_bytes()
            200
        """

    def merge(self, other: DDSketch) -> None:
        """Add another sketch's values into this one, all or nothing.

        The result equals one sketch fed both streams. `other` is unchanged; its bin_limit may
        differ, as long as the union fits this sketch's.

        Args:
            other: A sketch of the same relative accuracy.

        Raises:
            TypeError: `other` is not a DDSketch.
            ValueError: The relative accuracies differ, or the union needs more bins than
                this sketch's `bin_limit`.
            OverflowError: A count would pass its 64-bit limit.

        Example:
            >>> a, b = DDSketch(), DDSketch()
            >>> a.add(1.0)
            >>> b.add_batch([2.0, 3.0])
            >>> a.merge(b)
            >>> a.count()
            3
        """

    def reset(self) -> None:
        """Forget every value; the configuration stays.

        Example:
            >>> sketch = DDSketch()
            >>> sketch.add(3.0)
            >>> sketch.reset()
            >>> sketch.count()
            0
        """

    def to_dict(self) -> dict[str, Any]:
        """The sketch's state as plain data, for from_dict(), JSON or any store.

        A StreamLog state's "latency" section with a "version" entry: "alpha", "zero_count",
        "count", "min" and "max" (None while empty), "positive" and "negative" (bin index as
        a decimal string -> count) and, when not the default, "bin_limit". Each call returns
        new objects.

        Returns:
            The state, JSON-ready.

        Example:
            >>> sketch = DDSketch()
            >>> sketch.add(1.0)
            >>> state = sketch.to_dict()
            >>> state["count"], state["positive"]
            (1, {'0': 1})
        """

    @classmethod
    def from_dict(cls, state: dict[str, Any], /) -> Self:
        """Rebuild a sketch from to_dict()'s dictionary, or a StreamLog state's "latency" section.

        Every field is checked before anything is built; the object is of the class the
        method is called on.

        Args:
            state: The dictionary.

        Returns:
            The sketch, equal to the one that wrote the state.

        Raises:
            TypeError: `state` is not a dict, or a section that dict() or list() refuses.
            KeyError: A field is missing.
            RuntimeError: A value does not convert to its type.
            ValueError: The values are inconsistent (counts, bins, extrema), or a state
                marked "deterministic", which only the pure-Python engine reads.

        Example:
            >>> sketch = DDSketch()
            >>> sketch.add(2.0)
            >>> DDSketch.from_dict(sketch.to_dict()) == sketch
            True
        """

    def to_bytes(self) -> bytes:
        """The state as compact bytes, for from_bytes(), files and pickles.

        Versioned and little-endian; equal objects give equal bytes on either engine, and
        pickles carry them.

        Returns:
            A new bytes object, no larger than a pickle of to_dict().

        Example:
            >>> made = DDSketch()
            >>> DDSketch.from_bytes(made.to_bytes()) == made
            True
        """

    @classmethod
    def from_bytes(cls, data: Buffer, /) -> Self:
        """Rebuild an object from to_bytes()'s bytes, as an object of the class it is called on.

        The values are checked as from_dict() checks them, with its messages, before anything
        is built.

        Args:
            data: The bytes, or any bytes-like object.

        Returns:
            The object, equal to the one that wrote the bytes.

        Raises:
            TypeError: `data` is not bytes-like.
            ValueError: The bytes are not a state of this class and format version, are cut
                short or run on, or hold an inconsistent state.

        Example:
            >>> data = DDSketch().to_bytes()
            >>> DDSketch.from_bytes(bytearray(data)) == DDSketch.from_bytes(data)
            True
        """

    def quantile_bounds(self, q: _Float) -> tuple[float, float]:
        """The interval (low, high) the true value of rank ceil(q * count()) lies in.

        `quantile(q)` estimates that value from its bin's representative r; every value lies
        within the relative accuracy α of r, so the true one lies in [r / (1 + α),
        r / (1 - α)], cut to [min(), max()]. It always holds. At q <= 0, q >= 1, for zeros
        and on an empty sketch (0.0) the answer is exact.

        The estimate `quantile(q)` is within α of the true value but, being its bin's
        representative, may lie just outside these bounds, and outside [min(), max()].

        Args:
            q: The quantile, as for `quantile`.

        Returns:
            The bounds (low, high), low <= the true value <= high.

        Raises:
            ValueError: `q` is NaN or infinite.
            TypeError: `q` is not a real number.

        Example:
            >>> sketch = DDSketch(0.01)
            >>> sketch.add_batch(range(1, 101))
            >>> low, high = sketch.quantile_bounds(0.5)
            >>> low <= 50 <= high
            True
        """
    __hash__: ClassVar[None]  # type: ignore[assignment]

class HyperLogLog:
    """Probabilistic cardinality estimator: the number of distinct items, in 2**precision bytes.

    Items are str, bytes or bytearray (hashed as their bytes, a str as UTF-8) or ints in
    [0, 2**64) (hashed as their value, so 7 and "7" are different items). The standard error
    is 1.04 / sqrt(2**precision): 0.81 % at the default 14.

    Args:
        precision: log2 of the number of registers, in [4, 18].

    Raises:
        ValueError: `precision` is outside [4, 18].
        TypeError: `precision` is not an int in [0, 255].

    Example:
        >>> users = HyperLogLog(precision=12)
        >>> users.add_batch(range(1000))
        >>> users.add_string("user-42")
        >>> round(users.estimate_unbiased())
        1000
    """

    def __init__(self, precision: SupportsIndex = 14) -> None: ...
    def add_string(self, item: _Bytes) -> None:
        """Add a string item.

        Args:
            item: A str (hashed as UTF-8), bytes or bytearray.

        Raises:
            TypeError: `item` is not a str, bytes or bytearray.

        Example:
            >>> sketch = HyperLogLog(10)
            >>> sketch.add_string("a")
            >>> sketch.add_string(b"a")
            >>> round(sketch.estimate())
            1
        """

    def add_int(self, id: SupportsIndex) -> None:
        """Add a uint64 item.

        Args:
            id: An int in [0, 2**64).

        Raises:
            TypeError: `id` is not an int, or is outside [0, 2**64).

        Example:
            >>> sketch = HyperLogLog(10)
            >>> for user in (7, 42, 7):
            ...     sketch.add_int(user)
            >>> round(sketch.estimate())
            2
        """

    def estimate(self) -> float:
        """The number of distinct items added, by the classic estimator.

        Linear counting below 2.5 * 2**precision items, the harmonic mean of the registers
        above; just past the switch it overcounts by a few standard errors, where
        `estimate_unbiased()` does not.

        Returns:
            The estimate, 0.0 while empty.

        Example:
            >>> sketch = HyperLogLog(14)
            >>> sketch.add_batch(range(5000))
            >>> abs(sketch.estimate() - 5000) < 100
            True
        """

    def memory_bytes(self) -> int:
        """The memory the registers take: 2**precision bytes.

        Returns:
            The size in bytes.

        Example:
            >>> HyperLogLog(10).memory_bytes()
            1024
        """

    def precision(self) -> int:
        """The precision the sketch was made with.

        Returns:
            log2 of the number of registers.

        Example:
            >>> HyperLogLog().precision()
            14
        """

    def merge(self, other: HyperLogLog) -> None:
        """Add another sketch's items into this one: the union of both streams.

        Args:
            other: A sketch of the same precision; it is unchanged.

        Raises:
            TypeError: `other` is not a HyperLogLog.
            ValueError: The precisions differ.

        Example:
            >>> a, b = HyperLogLog(10), HyperLogLog(10)
            >>> a.add_batch([1, 2, 3])
            >>> b.add_batch([3, 4])
            >>> a.merge(b)
            >>> round(a.estimate())
            4
        """

    def reset(self) -> None:
        """Forget every item; the precision stays.

        Example:
            >>> sketch = HyperLogLog(10)
            >>> sketch.add_int(1)
            >>> sketch.reset()
            >>> sketch.estimate()
            0.0
        """

    def to_dict(self) -> dict[str, Any]:
        """The sketch's state as plain data, for from_dict(), JSON or any store.

        A StreamLog state's "uniques" section with a "version" entry: "precision" and
        "registers", a list of 2**precision ints. Each call returns new objects.

        Returns:
            The state, JSON-ready.

        Example:
            >>> state = HyperLogLog(4).to_dict()
            >>> state["precision"], len(state["registers"])
            (4, 16)
        """

    @classmethod
    def from_dict(cls, state: dict[str, Any], /) -> Self:
        """Rebuild a sketch from to_dict()'s dictionary, or a StreamLog state's "uniques" section.

        Every field is checked before anything is built; the object is of the class the
        method is called on.

        Args:
            state: The dictionary.

        Returns:
            The sketch, equal to the one that wrote the state.

        Raises:
            TypeError: `state` is not a dict, or a section that dict() or list() refuses.
            KeyError: A field is missing.
            RuntimeError: A value does not convert to its type.
            ValueError: Inconsistent values: a precision out of range, a register list of
                the wrong length, or a register above its largest rank.

        Example:
            >>> sketch = HyperLogLog(10)
            >>> sketch.add_string("x")
            >>> HyperLogLog.from_dict(sketch.to_dict()) == sketch
            True
        """

    def to_bytes(self) -> bytes:
        """The state as compact bytes, for from_bytes(), files and pickles.

        Versioned and little-endian; equal objects give equal bytes on either engine, and
        pickles carry them.

        Returns:
            A new bytes object, no larger than a pickle of to_dict().

        Example:
            >>> made = HyperLogLog()
            >>> HyperLogLog.from_bytes(made.to_bytes()) == made
            True
        """

    @classmethod
    def from_bytes(cls, data: Buffer, /) -> Self:
        """Rebuild an object from to_bytes()'s bytes, as an object of the class it is called on.

        The values are checked as from_dict() checks them, with its messages, before anything
        is built.

        Args:
            data: The bytes, or any bytes-like object.

        Returns:
            The object, equal to the one that wrote the bytes.

        Raises:
            TypeError: `data` is not bytes-like.
            ValueError: The bytes are not a state of this class and format version, are cut
                short or run on, or hold an inconsistent state.

        Example:
            >>> data = HyperLogLog().to_bytes()
            >>> HyperLogLog.from_bytes(bytearray(data)) == HyperLogLog.from_bytes(data)
            True
        """

    def estimate_unbiased(self) -> float:
        """The number of distinct items, by Ertl's improved estimator (2017).

        Unlike `estimate()`, which switches from linear counting at 2.5 * 2**precision items
        and overestimates by a few standard errors just past that, it has no bias there, and
        needs no empirical tables. With the raw estimate's constant for m = 2**precision
        registers in place of its limit for many, its mean stays within a fifth of a standard
        error (1.04 / sqrt(m)) of the truth at every precision and count.

        Returns:
            The estimate; infinite only when every register holds the largest rank.

        Example:
            >>> sketch = HyperLogLog(10)
            >>> sketch.add_batch(range(2600))
            >>> abs(sketch.estimate_unbiased() - 2600) < 2 * 2600 * 1.04 / 32
            True
        """

    def estimate_bounds(self, confidence: _Float = 0.95) -> tuple[float, float]:
        """An interval holding the number of distinct items added, with the given probability.

        From `estimate_unbiased()` and its standard error 1.04 / sqrt(m), m = 2**precision:
        the normal z widened by z**3 / (2m) for few registers, one item of slack at each end
        for the small range, and never fewer items than registers set.

        Args:
            confidence: The probability, in (0, 1).

        Returns:
            The bounds (low, high).

        Raises:
            ValueError: `confidence` is not in (0, 1).
            TypeError: `confidence` is not a real number.

        Example:
            >>> sketch = HyperLogLog(12)
            >>> sketch.add_batch(range(25_000))
            >>> low, high = sketch.estimate_bounds(0.99)
            >>> low < 25_000 < high
            True
        """

    def add_batch(self, items: _Items) -> None:
        """Add many items at once: as add_string for each text item and add_int for each int.

        A NumPy integer array is read in place when int64 or uint64. All or nothing: a
        refused item raises before anything is added.

        Args:
            items: A NumPy integer array or any iterable of str, bytes, bytearray or int
                items, ints in [0, 2**64).

        Raises:
            TypeError: `items` is not iterable, or an item is not a str, bytes, bytearray or
                int.
            ValueError: An int item outside [0, 2**64), or an array that is not
                one-dimensional.

        Example:
            >>> sketch = HyperLogLog(10)
            >>> sketch.add_batch(["a", b"b", 7, 7])
            >>> round(sketch.estimate())
            3
        """
    __hash__: ClassVar[None]  # type: ignore[assignment]

class CountMinSketch:
    """Probabilistic frequency estimator. Never underestimates.

    `depth` rows of `width` 64-bit counters, 8 bytes each. A key's estimate is the least of
    its counters: never below its true count, and above it by at most `error_bound()`.
    Keys are str, bytes or bytearray (hashed as their bytes) or ints in [0, 2**64).

    Args:
        width: Counters per row, at least 1; more of them make the error smaller.
        depth: Rows, at least 1; more of them make a large error rarer.

    Raises:
        ValueError: `width` or `depth` is 0.
        TypeError: `width` or `depth` is not an int in [0, 2**64).
        MemoryError: The table is more than the machine can allocate.

    Example:
        >>> events = CountMinSketch(width=512, depth=4)
        >>> events.add_string("login", 3)
        >>> events.add_int(404)
        >>> events.estimate_string("login"), events.total_count()
        (3, 4)
    """

    def __init__(self, width: SupportsIndex = 2048, depth: SupportsIndex = 5) -> None: ...
    def add_string(self, item: _Bytes, count: SupportsIndex = 1) -> None:
        """Count a text key.

        Args:
            item: A str (hashed as UTF-8), bytes or bytearray.
            count: How many times, in [1, 2**63).

        Raises:
            TypeError: `item` is not a str, bytes or bytearray, or `count` not an int of 64
                bits.
            ValueError: `count` is below 1.
            OverflowError: `total_count()` would pass 2**64 - 1.

        Example:
            >>> sketch = CountMinSketch(64, 3)
            >>> sketch.add_string("GET /", 2)
            >>> sketch.estimate_string("GET /")
            2
        """

    def add_int(self, key: SupportsIndex, count: SupportsIndex = 1) -> None:
        """Count an integer key.

        Args:
            key: An int in [0, 2**64).
            count: How many times, in [1, 2**63).

        Raises:
            TypeError: `key` or `count` is not an int in its range.
            ValueError: `count` is below 1.
            OverflowError: `total_count()` would pass 2**64 - 1.

        Example:
            >>> sketch = CountMinSketch(64, 3)
            >>> sketch.add_int(404, count=5)
            >>> sketch.estimate_int(404)
            5
        """

    def estimate_string(self, item: _Bytes) -> int:
        """A text key's count: never below the truth.

        Args:
            item: A str, bytes or bytearray, as `add_string` takes it.

        Returns:
            The estimate.

        Raises:
            TypeError: `item` is not a str, bytes or bytearray.

        Example:
            >>> CountMinSketch(64, 3).estimate_string("never seen")
            0
        """

    def estimate_int(self, key: SupportsIndex) -> int:
        """An integer key's count: never below the truth.

        Args:
            key: An int in [0, 2**64).

        Returns:
            The estimate.

        Raises:
            TypeError: `key` is not an int in [0, 2**64).

        Example:
            >>> sketch = CountMinSketch(64, 3)
            >>> sketch.add_int(7)
            >>> sketch.estimate_int(7)
            1
        """

    def total_count(self) -> int:
        """The sum of all counts added, merges included.

        Returns:
            The total.

        Example:
            >>> sketch = CountMinSketch(64, 3)
            >>> sketch.add_batch(["a", "b"], counts=[2, 3])
            >>> sketch.total_count()
            5
        """

    def width(self) -> int:
        """The number of counters per row.

        Returns:
            The width.

        Example:
            >>> CountMinSketch(64, 3).width()
            64
        """

    def depth(self) -> int:
        """The number of rows.

        Returns:
            The depth.

        Example:
            >>> CountMinSketch(64, 3).depth()
            3
        """

    def memory_bytes(self) -> int:
        """The memory the sketch holds: 8 bytes per counter, and its row seeds.

        Returns:
            The size in bytes.

        Example:
            >>> CountMinSketch(64, 3).memory_bytes()
            1632
        """

    def merge(self, other: CountMinSketch) -> None:
        """Add another sketch's counts into this one, all or nothing.

        Args:
            other: A sketch of the same width and depth; it is unchanged.

        Raises:
            TypeError: `other` is not a CountMinSketch.
            ValueError: The widths or depths differ.
            OverflowError: `total_count()` would pass 2**64 - 1.

        Example:
            >>> a, b = CountMinSketch(64, 3), CountMinSketch(64, 3)
            >>> a.add_string("x")
            >>> b.add_string("x", 2)
            >>> a.merge(b)
            >>> a.estimate_string("x")
            3
        """

    def reset(self) -> None:
        """Zero every counter and the total; width and depth stay.

        Example:
            >>> sketch = CountMinSketch(64, 3)
            >>> sketch.add_int(1)
            >>> sketch.reset()
            >>> sketch.total_count()
            0
        """

    def to_dict(self) -> dict[str, Any]:
        """The sketch's state as plain data, for from_dict(), JSON or any store.

        A StreamLog state's "events" section with a "version" entry: "width", "depth",
        "total" and "table", depth lists of width counters. Each call returns new objects.

        Returns:
            The state, JSON-ready.

        Example:
            >>> state = CountMinSketch(4, 2).to_dict()
            >>> state["width"], state["depth"], state["table"]
            (4, 2, [[0, 0, 0, 0], [0, 0, 0, 0]])
        """

    @classmethod
    def from_dict(cls, state: dict[str, Any], /) -> Self:
        """Rebuild a sketch from to_dict()'s dictionary, or a StreamLog state's "events" section.

        Every field is checked before anything is built; the object is of the class the
        method is called on.

        Args:
            state: The dictionary.

        Returns:
            The sketch, equal to the one that wrote the state.

        Raises:
            TypeError: `state` is not a dict, or a section that dict() or list() refuses.
            KeyError: A field is missing.
            RuntimeError: A value does not convert to its type.
            ValueError: Inconsistent values: a table of other dimensions, or rows whose sums
                differ from the total.

        Example:
            >>> sketch = CountMinSketch(64, 3)
            >>> sketch.add_string("x")
            >>> CountMinSketch.from_dict(sketch.to_dict()) == sketch
            True
        """

    def to_bytes(self) -> bytes:
        """The state as compact bytes, for from_bytes(), files and pickles.

        Versioned and little-endian; equal objects give equal bytes on either engine, and
        pickles carry them.

        Returns:
            A new bytes object, no larger than a pickle of to_dict().

        Example:
            >>> made = CountMinSketch()
            >>> CountMinSketch.from_bytes(made.to_bytes()) == made
            True
        """

    @classmethod
    def from_bytes(cls, data: Buffer, /) -> Self:
        """Rebuild an object from to_bytes()'s bytes, as an object of the class it is called on.

        The values are checked as from_dict() checks them, with its messages, before anything
        is built.

        Args:
            data: The bytes, or any bytes-like object.

        Returns:
            The object, equal to the one that wrote the bytes.

        Raises:
            TypeError: `data` is not bytes-like.
            ValueError: The bytes are not a state of this class and format version, are cut
                short or run on, or hold an inconsistent state.

        Example:
            >>> data = CountMinSketch().to_bytes()
            >>> CountMinSketch.from_bytes(bytearray(data)) == CountMinSketch.from_bytes(data)
            True
        """

    def error_bound(self, confidence: _Float = 0.95) -> float:
        """How far an estimate may exceed the true count, with at least the given probability.

        total_count() / width() * (1 - confidence) ** (-1 / depth()): a row overcounts a key
        by total / width on average at most, so by Markov's inequality by k times that with
        probability 1/k at most, and all depth rows, independent, with k**-depth. At
        confidence 1 - e**-depth this is the classic ε * total_count() with ε = e / width.

        Args:
            confidence: The probability, in (0, 1).

        Returns:
            The bound, in counts.

        Raises:
            ValueError: `confidence` is not in (0, 1).
            TypeError: `confidence` is not a real number.

        Example:
            >>> sketch = CountMinSketch(100, 1)
            >>> sketch.add_int(1, 1000)
            >>> round(sketch.error_bound(0.5), 6)
            20.0
        """

    @overload
    def count_bounds(self, item: _Bytes, confidence: _Float = 0.95) -> tuple[int, int]:
        """The counts (low, high) a key may truly have, with at least the given probability.

        high is the estimate, which never undercounts; low is the estimate less
        `error_bound(confidence)`, and at least 0.

        Args:
            item: A text key (str, bytes or bytearray), as for `estimate_string`.
            key: An integer key in [0, 2**64), as for `estimate_int`.
            confidence: The probability, in (0, 1).

        Returns:
            The bounds (low, high).

        Raises:
            ValueError: `confidence` is not in (0, 1).
            TypeError: The key is neither text nor an int in [0, 2**64).

        Example:
            >>> sketch = CountMinSketch(512, 4)
            >>> sketch.add_string("login", 30)
            >>> sketch.count_bounds("login")
            (30, 30)
        """

    @overload
    def count_bounds(self, key: SupportsIndex, confidence: _Float = 0.95) -> tuple[int, int]: ...
    def add_batch(self, keys: _Items, counts: _Counts = None) -> None:
        """Add many keys at once, each with its count: as add_string or add_int does.

        A NumPy integer array is read in place when int64 or uint64. All or nothing: a
        refused key or count raises before anything is added.

        Args:
            keys: A NumPy integer array or any iterable of str, bytes, bytearray or int keys,
                ints in [0, 2**64).
            counts: None for 1 each, or as many int counts as keys (an integer array or any
                iterable), each strictly positive.

        Raises:
            TypeError: `keys` is not iterable, or a key is not a str, bytes, bytearray or int.
            ValueError: An int key outside [0, 2**64), a count below 1, counts and keys of
                different lengths, or an array that is not one-dimensional.
            OverflowError: `total_count()` would pass 2**64 - 1.

        Example:
            >>> sketch = CountMinSketch(64, 3)
            >>> sketch.add_batch(["GET /", "POST /", 404], counts=[3, 1, 2])
            >>> sketch.estimate_int(404), sketch.total_count()
            (2, 6)
        """
    __hash__: ClassVar[None]  # type: ignore[assignment]

class StreamLog:
    """Streaming approximate analytics engine in constant memory.

    Latency percentiles (a DDSketch), event frequencies (a CountMinSketch) and distinct
    identifiers (a HyperLogLog) of one stream, with one state dictionary: about 81 KB with
    the defaults. Logs of the same configuration merge all or nothing.

    Args:
        relative_accuracy: The latency sketch's α, in [1e-6, 1.0).
        hll_precision: The distinct counter's precision, in [4, 18].
        cms_width: The event counters per row, at least 1.
        cms_depth: The event rows, at least 1.
        bin_limit: The latency sketch's most bins per sign, in [1, 65536] (keyword only).

    Raises:
        ValueError: A setting is out of its range.
        TypeError: A setting is not a number of its kind and range.
        MemoryError: The event table is more than the machine can allocate.

    Example:
        >>> log = StreamLog()
        >>> log.add_latency(12.5)
        >>> log.add_event("GET /api/items")
        >>> log.add_unique("user-42")
        >>> log
        StreamLog(events=2, memory=81.260 KB)
    """

    def __init__(
        self,
        relative_accuracy: _Float = 0.01,
        hll_precision: SupportsIndex = 10,
        cms_width: SupportsIndex = 2048,
        cms_depth: SupportsIndex = 5,
        *,
        bin_limit: SupportsIndex = 1024,
    ) -> None: ...
    def add_latency(self, value: _Float) -> None:
        """Add a latency measurement.

        It counts among `total_events()`; NaN and infinities are skipped.

        Args:
            value: The latency, in any unit.

        Raises:
            TypeError: `value` is not a real number.
            ValueError: A value the latency sketch refuses (see `DDSketch.add`).
            OverflowError: `total_events()` would pass 2**64 - 1.

        Example:
            >>> log = StreamLog()
            >>> log.add_latency(0.25)
            >>> log.latency_count()
            1
        """

    def add_batch(self, values: Iterable[_Float] | Any) -> None:
        """Bulk-add latency values from an iterable (fast path for numpy arrays).

        As `DDSketch.add_batch`, all or nothing; the finite values count among
        `total_events()`.

        Args:
            values: A NumPy array, a buffer of numbers or any iterable of real numbers.

        Raises:
            TypeError: `values` is not iterable.
            ValueError: An array that is not one-dimensional, one that does not convert to
                float64 (as for `DDSketch.add_batch`), or a value the latency sketch refuses.
            RuntimeError: An item of an iterable is not a number.
            OverflowError: `total_events()` would pass 2**64 - 1.

        Example:
            >>> log = StreamLog()
            >>> log.add_batch([1.0, 2.0, float("inf")])
            >>> log.latency_count()
            2
        """

    def percentile(self, q: _Float) -> float:
        """The latency of rank ceil(q * latency_count()), as `DDSketch.quantile` answers.

        Args:
            q: The quantile, normally in [0, 1] (0.99 for the 99th percentile).

        Returns:
            The estimate, or 0.0 without latencies.

        Raises:
            ValueError: `q` is NaN or infinite.
            TypeError: `q` is not a real number.

        Example:
            >>> log = StreamLog()
            >>> log.add_batch(range(1, 101))
            >>> round(log.percentile(0.9), 1)
            89.1
        """

    def p50(self) -> float:
        """The median latency: `percentile(0.5)`.

        Returns:
            The estimate, or 0.0 without latencies.

        Example:
            >>> StreamLog().p50()
            0.0
        """

    def p95(self) -> float:
        """The 95th percentile latency: `percentile(0.95)`.

        Returns:
            The estimate, or 0.0 without latencies.

        Example:
            >>> log = StreamLog()
            >>> log.add_batch([10.0] * 95 + [500.0] * 5)  # 5 % slow requests
            >>> round(log.p95(), 1), round(log.p99(), 1)
            (10.1, 497.8)
        """

    def p99(self) -> float:
        """The 99th percentile latency: `percentile(0.99)`.

        Returns:
            The estimate, or 0.0 without latencies.

        Example:
            >>> log = StreamLog()
            >>> log.add_latency(3.5)
            >>> log.p99() == log.percentile(0.99)
            True
        """

    def p999(self) -> float:
        """The 99.9th percentile latency: `percentile(0.999)`.

        Returns:
            The estimate, or 0.0 without latencies.

        Example:
            >>> log = StreamLog()
            >>> log.add_batch(range(1, 1001))
            >>> round(log.p999())
            1002
        """

    def count_greater_than(self, threshold: _Float) -> int:
        """About how many latencies exceed a threshold, counted in whole bins.

        The threshold's own bin counts as greater, so the answer may include values within
        the relative accuracy below it. NaN counts like a threshold below every value.

        Args:
            threshold: The latency to compare with.

        Returns:
            The count: 0 at or above `max`, every latency below the minimum.

        Raises:
            TypeError: `threshold` is not a real number.

        Example:
            >>> log = StreamLog()
            >>> log.add_batch([1.0, 2.0, 3.0, 4.0])
            >>> log.count_greater_than(2.5)
            2
        """

    @overload
    def add_event(self, name: _Bytes, count: SupportsIndex = 1) -> None:
        """Count an event: a name, or an integer key.

        It adds `count` to `total_events()`. Names are hashed as their bytes (a str as
        UTF-8); an int key as its value, so 7 and "7" are different events.

        Args:
            name: A str, bytes or bytearray.
            key: An int in [0, 2**64).
            count: How many times, in [1, 2**63).

        Raises:
            TypeError: The event is neither text nor an int in [0, 2**64), or `count` is not
                an int of 64 bits.
            ValueError: `count` is below 1.
            OverflowError: `total_events()` or the event total would pass 2**64 - 1.

        Example:
            >>> log = StreamLog()
            >>> log.add_event("GET /api/items")
            >>> log.add_event(404, count=3)
            >>> log.event_count(404), log.total_events()
            (3, 4)
        """

    @overload
    def add_event(self, key: SupportsIndex, count: SupportsIndex = 1) -> None: ...
    @overload
    def event_count(self, name: _Bytes) -> int:
        """An event's count, never below the truth (`CountMinSketch` estimate).

        Args:
            name: A str, bytes or bytearray, as `add_event` takes it.
            key: An int in [0, 2**64).

        Returns:
            The estimate.

        Raises:
            TypeError: The event is neither text nor an int in [0, 2**64).

        Example:
            >>> log = StreamLog()
            >>> log.add_event("login", 2)
            >>> log.event_count("login"), log.event_count("logout")
            (2, 0)
        """

    @overload
    def event_count(self, key: SupportsIndex) -> int: ...
    @overload
    def add_unique(self, item: _Bytes) -> None:
        """Add an identifier to the distinct count.

        Args:
            item: A str (hashed as UTF-8), bytes or bytearray.
            id: An int in [0, 2**64).

        Raises:
            TypeError: The identifier is neither text nor an int in [0, 2**64).

        Example:
            >>> log = StreamLog()
            >>> log.add_unique("user-42")
            >>> log.add_unique(42)
            >>> log.unique_count()
            2
        """

    @overload
    def add_unique(self, id: SupportsIndex) -> None: ...
    def unique_count(self) -> int:
        """The distinct identifiers added: `HyperLogLog.estimate` rounded half up.

        Returns:
            The estimate.

        Example:
            >>> StreamLog().unique_count()
            0
        """

    def total_events(self) -> int:
        """The finite latencies added plus the events' counts, merges included.

        Returns:
            The total.

        Example:
            >>> log = StreamLog()
            >>> log.add_latency(1.0)
            >>> log.add_event("x", 2)
            >>> log.total_events()
            3
        """

    def latency_count(self) -> int:
        """The number of latencies added (NaN and infinities are not counted).

        Returns:
            The count.

        Example:
            >>> StreamLog().latency_count()
            0
        """

    def memory_bytes(self) -> int:
        """The memory the three sketches hold.

        Returns:
            The size in bytes: `memory_breakdown()["total"]`.

        Example:
            >>> StreamLog().memory_bytes()
            83176
        """

    def memory_kb(self) -> float:
        """The memory the three sketches hold, in KiB.

        Returns:
            `memory_bytes()` / 1024.

        Example:
            >>> StreamLog().memory_kb()
            81.2265625
        """

    def reset(self) -> None:
        """Forget everything added; the configuration stays.

        Example:
            >>> log = StreamLog()
            >>> log.add_event("x")
            >>> log.reset()
            >>> log.total_events()
            0
        """

    def merge(self, other: StreamLog) -> None:
        """Add another log into this one, all or nothing.

        The result equals one log fed both streams; `other` is unchanged.

        Args:
            other: A log of the same configuration (its bin_limit may differ as long as the
                union fits this log's).

        Raises:
            TypeError: `other` is not a StreamLog.
            ValueError: The configurations differ, or the latencies need more bins than
                this log's `bin_limit`.
            OverflowError: A total would pass 2**64 - 1.

        Example:
            >>> a, b = StreamLog(), StreamLog()
            >>> a.add_event("x")
            >>> b.add_event("x", 2)
            >>> a.merge(b)
            >>> a.event_count("x")
            3
        """

    def stats(self) -> tuple[int, int, float, float, float, float, int]:
        """The main figures at once.

        Returns:
            (total_events(), memory_bytes(), memory_kb(), p50(), p99(), p999(),
            unique_count()).

        Example:
            >>> log = StreamLog()
            >>> log.add_event("x")
            >>> log.stats()
            (1, 83176, 81.2265625, 0.0, 0.0, 0.0, 0)
        """

    def memory_breakdown(self) -> dict[str, int]:
        """The memory of each sketch and their sum, in bytes.

        Returns:
            {"latency": ..., "events": ..., "uniques": ..., "total": ...}.

        Example:
            >>> StreamLog().memory_breakdown()
            {'latency': 120, 'events': 82032, 'uniques': 1024, 'total': 83176}
        """

    def to_dict(self) -> dict[str, Any]:
        """The log's state as plain data, for from_dict(), JSON or any store.

        "version", the configuration, "total_events", and one section per sketch:
        "latency", "events" and "uniques", as each sketch's `to_dict` writes it. Each call
        returns new objects.

        Returns:
            The state, JSON-ready.

        Example:
            >>> state = StreamLog().to_dict()
            >>> sorted(key for key in state if key in ("latency", "events", "uniques"))
            ['events', 'latency', 'uniques']
        """

    @classmethod
    def from_dict(cls, state: dict[str, Any], /) -> Self:
        """Rebuild a log from to_dict()'s dictionary.

        Every field is checked before anything is built; the object is of the class the
        method is called on.

        Args:
            state: The dictionary.

        Returns:
            The log, equal to the one that wrote the state.

        Raises:
            TypeError: `state` is not a dict, or a section that dict() or list() refuses.
            KeyError: A field is missing.
            RuntimeError: A value does not convert to its type.
            ValueError: Inconsistent values (totals, registers, bins, extrema, dimensions),
                or a state marked "deterministic", which only the pure-Python engine reads.

        Example:
            >>> import json
            >>> log = StreamLog()
            >>> log.add_event("x")
            >>> StreamLog.from_dict(json.loads(json.dumps(log.to_dict()))) == log
            True
        """

    def to_bytes(self) -> bytes:
        """The state as compact bytes, for from_bytes(), files and pickles.

        Versioned and little-endian; equal objects give equal bytes on either engine, and
        pickles carry them.

        Returns:
            A new bytes object, no larger than a pickle of to_dict().

        Example:
            >>> made = StreamLog()
            >>> StreamLog.from_bytes(made.to_bytes()) == made
            True
        """

    @classmethod
    def from_bytes(cls, data: Buffer, /) -> Self:
        """Rebuild an object from to_bytes()'s bytes, as an object of the class it is called on.

        The values are checked as from_dict() checks them, with its messages, before anything
        is built.

        Args:
            data: The bytes, or any bytes-like object.

        Returns:
            The object, equal to the one that wrote the bytes.

        Raises:
            TypeError: `data` is not bytes-like.
            ValueError: The bytes are not a state of this class and format version, are cut
                short or run on, or hold an inconsistent state.

        Example:
            >>> data = StreamLog().to_bytes()
            >>> StreamLog.from_bytes(bytearray(data)) == StreamLog.from_bytes(data)
            True
        """

    def unique_count_unbiased(self) -> int:
        """The distinct identifiers added, by Ertl's improved estimator (2017).

        Unlike `unique_count()`, which switches from linear counting at
        2.5 * 2**hll_precision identifiers and overcounts by a few standard errors just past
        that, it has no bias there.

        Returns:
            `HyperLogLog.estimate_unbiased` rounded half up.

        Example:
            >>> log = StreamLog()
            >>> log.add_uniques(range(100))
            >>> log.unique_count_unbiased()
            102
        """

    def unique_count_bounds(self, confidence: _Float = 0.95) -> tuple[int, int]:
        """The distinct identifiers added, at least and at most, with the given probability.

        `HyperLogLog.estimate_bounds` rounded inwards.

        Args:
            confidence: The probability, in (0, 1).

        Returns:
            The bounds (low, high).

        Raises:
            ValueError: `confidence` is not in (0, 1).
            TypeError: `confidence` is not a real number.

        Example:
            >>> log = StreamLog()
            >>> log.add_uniques(range(5000))
            >>> low, high = log.unique_count_bounds(0.99)
            >>> low <= 5000 <= high
            True
        """

    @overload
    def event_count_bounds(self, name: _Bytes, confidence: _Float = 0.95) -> tuple[int, int]:
        """The counts (low, high) an event may truly have, with the given probability.

        `CountMinSketch.count_bounds`: high is `event_count()`, which never undercounts.

        Args:
            name: A str, bytes or bytearray, as `add_event` takes it.
            key: An int in [0, 2**64).
            confidence: The probability, in (0, 1).

        Returns:
            The bounds (low, high).

        Raises:
            ValueError: `confidence` is not in (0, 1).
            TypeError: The event is neither text nor an int in [0, 2**64).

        Example:
            >>> log = StreamLog()
            >>> log.add_event("login", 5)
            >>> log.event_count_bounds("login")
            (5, 5)
        """

    @overload
    def event_count_bounds(
        self, key: SupportsIndex, confidence: _Float = 0.95
    ) -> tuple[int, int]: ...
    def percentile_bounds(self, q: _Float) -> tuple[float, float]:
        """The interval (low, high) the true latency of rank ceil(q * latency_count()) lies in.

        `DDSketch.quantile_bounds`, given the relative accuracy. It always holds. The estimate
        `percentile(q)` is within the relative accuracy of the true latency but may lie just
        outside these bounds, and outside the smallest and largest latency.

        Args:
            q: The quantile, as for `percentile`.

        Returns:
            The bounds (low, high), low <= the true latency <= high.

        Raises:
            ValueError: `q` is NaN or infinite.
            TypeError: `q` is not a real number.

        Example:
            >>> log = StreamLog()
            >>> log.add_batch(range(1, 101))
            >>> low, high = log.percentile_bounds(0.99)
            >>> low <= 99 <= high
            True
        """

    def add_events(self, keys: _Items, counts: _Counts = None) -> None:
        """Add many events at once: as add_event for each key with its count.

        A NumPy integer array is read in place when int64 or uint64. All or nothing: a
        refused key or count raises before anything is added.

        Args:
            keys: A NumPy integer array or any iterable of str, bytes, bytearray or int keys,
                ints in [0, 2**64).
            counts: None for 1 each, or as many int counts as keys (an integer array or any
                iterable), each strictly positive.

        Raises:
            TypeError: `keys` is not iterable, or a key is not a str, bytes, bytearray or int.
            ValueError: An int key outside [0, 2**64), a count below 1, counts and keys of
                different lengths, or an array that is not one-dimensional.
            OverflowError: `total_events()` or the event total would pass 2**64 - 1.

        Example:
            >>> log = StreamLog()
            >>> log.add_events(["GET /", "POST /", "GET /"], counts=[3, 1, 2])
            >>> log.event_count("GET /")
            5
        """

    def add_uniques(self, ids: _Items) -> None:
        """Add many identifiers at once: as add_unique for each.

        A NumPy integer array is read in place when int64 or uint64. All or nothing: a
        refused identifier raises before anything is added.

        Args:
            ids: A NumPy integer array or any iterable of str, bytes, bytearray or int
                identifiers, ints in [0, 2**64).

        Raises:
            TypeError: `ids` is not iterable, or an identifier is not a str, bytes, bytearray
                or int.
            ValueError: An int identifier outside [0, 2**64), or an array that is not
                one-dimensional.

        Example:
            >>> log = StreamLog()
            >>> log.add_uniques([7, 42, 7, "user-1"])
            >>> log.unique_count()
            3
        """
    __hash__: ClassVar[None]  # type: ignore[assignment]
