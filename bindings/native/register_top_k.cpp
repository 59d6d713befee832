/*
 * Binds TopK to Python, converting keys and counts on the way in, and entries to objects, a
 * dictionary or bytes on the way out. A key reaches the summary as a kind and a view of bytes, so
 * whatever holds those bytes must live until the call ends: local buffers for one key, a KeyBatch
 * for many. Batches are converted in full before the summary is called. Both state readers collect
 * all entries first, then build an empty TopK and pass them to restore_state(). A single add goes
 * through a hand-written method descriptor, without pybind11's dispatch.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <top_k.hpp>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "messages.hpp"
#include "native_registration.hpp"
#include "state_bytes.hpp"
#include "state_fields.hpp"
#include "state_protocol.hpp"

namespace py = pybind11;

namespace tallyloom::ext {
namespace {

// top_k_from_dict passes this as both the lower and the upper bound, so no other version is read.
constexpr int kStateVersion = 1;
// A digit's position is its value: hex_of indexes the string and bytes_of_hex searches it. With no
// capitals in it, the search refuses 'A' to 'F'.
constexpr std::string_view kHexDigits = "0123456789abcdef";

// --- Keys and counts from Python ---------------------------------------------------------

// The UTF-8 form the str object caches; a str that has none (a lone surrogate) raises.
std::string_view utf8_of(PyObject* text) {
    // The returned view points into the str object, so the caller has to keep that object alive
    // for as long as it uses the view.
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

// Takes the key's bytes in place for str and bytes; an int's bytes go to `integer`, a
// bytearray's (which may change under us) to `copy`.
KeyView to_key(py::handle item, char (&integer)[8], std::string& copy) {
    PyObject* object = item.ptr();
    if (PyUnicode_Check(object)) return {KeyKind::text, utf8_of(object)};
    if (PyBytes_Check(object)) {
        // The length comes from the object and not from a terminator, so zero bytes inside a key
        // count.
        return {KeyKind::bytes,
                std::string_view(PyBytes_AS_STRING(object),
                                 static_cast<std::size_t>(PyBytes_GET_SIZE(object)))};
    }
    if (PyByteArray_Check(object)) {
        copy.assign(PyByteArray_AS_STRING(object),
                    static_cast<std::size_t>(PyByteArray_GET_SIZE(object)));
        return {KeyKind::bytes, copy};
    }
    // Accepts whatever has __index__: ints, NumPy integers and also bools, so True is the key 1. A
    // float such as 1.0 has none and is refused.
    const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(object));
    if (!index) {
        // Only a TypeError gets this module's message; any other exception raised by an object's
        // own __index__ passes through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error(messages::kTopKKeyType);
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
    // The error value is also the valid key 2**64 - 1, so PyErr_Occurred() has to tell them apart.
    // -1 and 2**64 both fail the conversion and end in the same ValueError.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::value_error(messages::kTopKIntKeyRange);
    }
    return integer_key(value, integer);
}

// A count as the summary takes it. A count below the 64-bit range becomes the lowest 64-bit
// value, which the summary refuses as not positive; one above it could never fit the total.
std::int64_t to_count(py::handle item) {
    const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
    if (!index) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error(messages::kTopKCountsNotIntegers);
    }
    int overflow = 0;
    // `index` is an int by now, so being out of range is the one failure left and `overflow`
    // reports it; a plain -1 needs no separate error check.
    const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow > 0) throw std::overflow_error(messages::kTopKTotalOverflow);
    if (overflow < 0) return std::numeric_limits<std::int64_t>::min();
    return value;
}

// A one-dimensional buffer of native integers is read in place; `read(value)` sees each item
// as its own C type.
template <typename T, typename Read>
void read_items(const Py_buffer& view, Read& read) {
    const auto* base = static_cast<const char*>(view.buf);
    // Strides are in bytes and need not equal the item size: every second item of an int32 array
    // has stride 8, and a reversed one has stride -4 with buf at its last stored item. Without
    // strides the items lie side by side.
    const Py_ssize_t stride = view.strides != nullptr ? view.strides[0] : view.itemsize;
    for (Py_ssize_t i = 0; i < view.shape[0]; ++i) {
        T value;
        // An exported buffer need not be aligned for T, so the item is copied out and not read
        // through a cast pointer.
        std::memcpy(&value, base + i * stride, sizeof value);
        read(value);
    }
}

// The integer item formats of the buffer protocol, each with the C type it names.
template <char Code, typename T>
struct Format {
    static constexpr char code = Code;
    using type = T;
};
using IntegerFormats =
    std::tuple<Format<'b', signed char>, Format<'B', unsigned char>, Format<'h', short>,
               Format<'H', unsigned short>, Format<'i', int>, Format<'I', unsigned int>,
               Format<'l', long>, Format<'L', unsigned long>, Format<'q', long long>,
               Format<'Q', unsigned long long>, Format<'n', Py_ssize_t>, Format<'N', std::size_t>>;

// Chooses the C type at run time by folding over the formats with ||: the one whose code matches
// reads the whole buffer and yields true, which ends the search. Code 'h', for example, runs
// read_items<short>. The tuple pointer carries nothing but the list of types and is not
// dereferenced, so the caller passes null.
template <typename Read, typename... Formats>
void read_as_format(char code, const Py_buffer& view, Read& read, std::tuple<Formats...>*) {
    (void)((code == Formats::code && (read_items<typename Formats::type>(view, read), true)) ||
           ...);
}

// Whether the object exports integers; if so, `read` has seen every one of them.
template <typename Read>
bool read_integer_buffer(py::handle values, Read read) {
    if (!PyObject_CheckBuffer(values.ptr())) return false;
    Py_buffer view;
    // Asks for format, shape and strides but not for write access, so read-only arrays are
    // accepted.
    if (PyObject_GetBuffer(values.ptr(), &view, PyBUF_FULL_RO) != 0) throw py::error_already_set();
    const py::buffer_info owner(&view, false);  // releases the view, whatever happens
    // In the buffer protocol a null format means unsigned bytes.
    std::string_view format = view.format != nullptr ? view.format : "B";
    // '@' spells out native size and order, the same as no prefix. Other prefixes, such as '>',
    // stay and fail the one-character test below, so those arrays are left to the caller's
    // item-by-item route.
    if (format.starts_with('@')) format.remove_prefix(1);
    // False means that `read` has seen nothing and the caller must iterate. A float64 array ('d')
    // leaves here, and its items are then refused one by one for having no __index__.
    if (format.size() != 1 ||
        std::string_view("bBhHiIlLqQnN").find(format[0]) == std::string_view::npos) {
        return false;
    }
    // Tested after the format, so this error is for integer arrays alone. It also stops
    // zero-dimensional arrays, for which read_items could not use shape[0].
    if (view.ndim != 1) throw py::value_error(messages::kTopKArrayNotOneDimensional);
    read_as_format(format[0], view, read, static_cast<IntegerFormats*>(nullptr));
    return true;
}

// Every item, from a snapshot that keeps them alive and unchanged while their bytes are read.
template <typename Read>
void read_each(py::handle values, Read read) {
    const auto items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(values.ptr()));
    if (!items) throw py::error_already_set();
    for (const py::handle item : items) read(item);
}

// The converted keys of a batch; str and bytes keys point into `snapshot`, the rest into `arena`.
class KeyBatch {
public:
    explicit KeyBatch(py::handle keys) {
        // These are iterable themselves: without this test 'abc' would be counted as the keys 'a',
        // 'b' and 'c', and b'abc' as three small integers.
        if (PyUnicode_Check(keys.ptr()) || PyBytes_Check(keys.ptr()) ||
            PyByteArray_Check(keys.ptr())) {
            throw py::type_error(messages::kTopKBatchOfOneKey);
        }
        const bool array = read_integer_buffer(keys, [this](auto value) {
            // The cast below would turn -1 into 2**64 - 1, a valid key, so negative items have to
            // be stopped first. Unsigned types skip the test because it could not fail for them.
            if constexpr (std::is_signed_v<decltype(value)>) {
                if (value < 0) throw py::value_error(messages::kTopKIntKeyRange);
            }
            char integer[8];
            // `integer` ends with this call, so keep() copies its bytes into the arena.
            keep(integer_key(static_cast<std::uint64_t>(value), integer));
        });
        if (array) return;
        // The tuple fixes the items before any is converted: an __index__ method run by to_key may
        // change the caller's list, and the views below need their str and bytes objects alive. It
        // also lets a generator be read once and sized.
        snapshot_ = py::reinterpret_steal<py::tuple>(PySequence_Tuple(keys.ptr()));
        if (!snapshot_) throw py::error_already_set();
        views_.reserve(snapshot_.size());
        char integer[8];
        std::string copy;
        for (const py::handle item : snapshot_) {
            const KeyView key = to_key(item, integer, copy);
            // The pointer tells where to_key put the bytes. Those in one of the two scratch
            // buffers are overwritten by a later item and must be copied; the others lie in an
            // object held by snapshot_ and can be viewed in place.
            if (key.bytes.data() == integer || key.bytes.data() == copy.data()) {
                keep(key);
            } else {
                views_.push_back(key);
            }
        }
    }

    // Fills in the views left empty by keep(). This waits until now because each append may have
    // moved the arena: after the keys 7 and bytearray(b'ab') it holds 10 bytes, cut as (0, 8) and
    // (8, 2). With kept_ cleared, a second call returns the same views. The span points into this
    // object, which therefore has to outlive its use.
    std::span<const KeyView> views() {
        for (const Kept& kept : kept_) {
            views_[kept.position].bytes = std::string_view(arena_).substr(kept.offset, kept.size);
        }
        kept_.clear();
        return views_;
    }

private:
    // One copied key: its index in views_ and its place in the arena. Offsets stay right when the
    // arena moves, where pointers would not.
    struct Kept {
        std::size_t position;
        std::size_t offset;
        std::size_t size;
    };

    // Copies bytes that would not outlive the conversion; views() points at them once the
    // arena has stopped growing.
    void keep(KeyView key) {
        // Both sizes are read before anything is appended, so they name the slot and the offset
        // that this key is about to take.
        kept_.push_back({views_.size(), arena_.size(), key.bytes.size()});
        arena_.append(key.bytes);
        views_.push_back({key.kind, {}});
    }

    // Owns the references behind the views that point into Python objects; an integer array leaves
    // it empty, as its keys are all in the arena.
    py::tuple snapshot_;
    std::vector<KeyView> views_;
    std::vector<Kept> kept_;
    std::string arena_;
};

std::vector<std::int64_t> to_counts(py::handle counts) {
    std::vector<std::int64_t> result;
    const bool array = read_integer_buffer(counts, [&result](auto value) {
        if constexpr (std::is_unsigned_v<decltype(value)>) {
            // Without this test 2**63 would turn negative in the cast below and be refused as not
            // positive; it gets the same overflow error as in to_count. Narrow types such as
            // unsigned char pass it with every value.
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw std::overflow_error(messages::kTopKTotalOverflow);
            }
        }
        result.push_back(static_cast<std::int64_t>(value));
    });
    // read_integer_buffer returns false before it reads any item, so `result` is still empty when
    // the iteration starts.
    if (!array) read_each(counts, [&result](py::handle item) { result.push_back(to_count(item)); });
    return result;
}

// Converts all keys, then all counts, and calls the summary last, so an item that cannot be
// converted leaves the summary as it was.
void add_batch(TopK& self, py::handle keys, py::handle counts) {
    KeyBatch batch(keys);
    if (counts.is_none()) {
        // The null pointer stands for a count of one per key.
        self.add_batch(batch.views(), nullptr);
        return;
    }
    const std::vector<std::int64_t> weights = to_counts(counts);
    const std::span<const KeyView> views = batch.views();
    // The summary gets the counts as a bare pointer and cannot see how many there are, so 3 keys
    // with 2 counts have to be stopped here.
    if (weights.size() != views.size()) {
        throw py::value_error(messages::kTopKBatchLengths);
    }
    self.add_batch(views, weights.data());
}

// add() is called once per key, in a loop, where the binding library's general dispatch would
// cost several times the update itself: it is a plain fast-call method of the class instead,
// taking (key, count=1) by position or keyword, with errors translated as for every method.
PyObject* add_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* names) {
    try {
        // Slot 0 is the key and slot 1 the count, both borrowed from the caller's arguments; null
        // means not given.
        PyObject* given[2] = {nullptr, nullptr};
        if (nargs > 2) throw py::type_error("add(): incompatible function arguments");
        for (Py_ssize_t i = 0; i < nargs; ++i) given[i] = args[i];
        // In this calling convention keyword values follow the positional ones in `args`, with
        // `names` in the same order: add('a', count=3) arrives with nargs 1, names ('count',) and
        // the 3 in args[1].
        const Py_ssize_t named = names == nullptr ? 0 : PyTuple_GET_SIZE(names);
        for (Py_ssize_t i = 0; i < named; ++i) {
            const std::string_view name = utf8_of(PyTuple_GET_ITEM(names, i));
            const int position = name == "key" ? 0 : name == "count" ? 1 : -1;
            // Catches an unknown name and also a slot already filled, as in add('a', key='b').
            if (position < 0 || given[position] != nullptr) {
                throw py::type_error("add(): incompatible function arguments");
            }
            given[position] = args[nargs + i];
        }
        if (given[0] == nullptr) throw py::type_error("add(): incompatible function arguments");
        TopK& summary = py::cast<TopK&>(py::handle(self));
        // The key's view may point into either of these, so both have to stay in scope until
        // summary.add() returns.
        char integer[8];
        std::string copy;
        const KeyView key = to_key(given[0], integer, copy);
        summary.add(key, given[1] == nullptr ? 1 : to_count(given[1]));
        Py_RETURN_NONE;
    } catch (...) {
        // A C++ exception must not unwind into the interpreter, which is C code. The translator
        // sets the matching Python error, and the null result reports it.
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

// --- Answers and state ----------------------------------------------------------------------

constexpr const char* kind_name(KeyKind kind) {
    switch (kind) {
        case KeyKind::integer:
            return "int";
        case KeyKind::bytes:
            return "bytes";
        default:
            return "str";
    }
}

// Rebuilds the Python key from its stored bytes: integer_of undoes integer_key, and the bytes and
// str objects hold copies, so the result does not depend on the entry's lifetime. The default
// branch is the text kind.
py::object key_object(const TopKEntry& entry) {
    switch (entry.kind) {
        case KeyKind::integer:
            return py::int_(integer_of(entry.bytes));
        case KeyKind::bytes:
            return py::bytes(entry.bytes);
        default:
            return py::str(entry.bytes);
    }
}

py::list entries_list(const std::vector<TopKEntry>& entries) {
    py::list result(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        result[i] = py::make_tuple(key_object(entries[i]), entries[i].count, entries[i].error);
    }
    return result;
}

std::string hex_of(std::string_view bytes) {
    std::string text;
    text.reserve(2 * bytes.size());
    for (const char byte : bytes) {
        // Where char is signed, a byte of 128 or more would be negative and give a wrong index. As
        // unsigned, 175 splits into 10 and 15, written 'af'.
        const auto value = static_cast<unsigned char>(byte);
        text.push_back(kHexDigits[value >> 4]);
        text.push_back(kHexDigits[value & 0xfU]);
    }
    return text;
}

py::dict top_k_to_dict(const TopK& self) {
    // Asking for size() entries yields all of them, in the order of top().
    const std::vector<TopKEntry> entries = self.top(self.size());
    py::list rows(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TopKEntry& entry = entries[i];
        py::list row;
        row.append(kind_name(entry.kind));
        // JSON has no type for bytes, so these keys go out as hex text and the kind written before
        // them tells '01ff' the bytes from '01ff' the str.
        row.append(entry.kind == KeyKind::bytes ? py::str(hex_of(entry.bytes)) : key_object(entry));
        row.append(entry.count);
        row.append(entry.error);
        rows[i] = std::move(row);
    }
    py::dict state;
    state["version"] = kStateVersion;
    state["capacity"] = self.capacity();
    state["total"] = self.total();
    state["entries"] = std::move(rows);
    return state;
}

// Undoes hex_of and accepts exactly what it writes: 'af' is read, while 'AF', 'a' and 'a f' are
// refused, so a key has a single spelling.
std::string bytes_of_hex(py::handle key) {
    constexpr const char* kMessage = messages::kTopKStateBytesKeyLowercaseHex;
    // For ASCII text one byte is one character, and utf8_of cannot meet a lone surrogate.
    if (!PyUnicode_CheckExact(key.ptr()) || !PyUnicode_IS_ASCII(key.ptr())) {
        throw std::invalid_argument(kMessage);
    }
    const std::string_view text = utf8_of(key.ptr());
    // The loop reads text[i + 1] without a test of its own, so an odd length has to be refused
    // first.
    if (text.size() % 2 != 0) throw std::invalid_argument(kMessage);
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const std::size_t high = kHexDigits.find(text[i]);
        const std::size_t low = kHexDigits.find(text[i + 1]);
        if (high == std::string_view::npos || low == std::string_view::npos)
            throw std::invalid_argument(kMessage);
        // For 'af' high is 10 and low is 15, giving 160 | 15 = 175.
        bytes.push_back(static_cast<char>(high << 4 | low));
    }
    return bytes;
}

TopKEntry read_entry(py::handle row) {
    constexpr const char* kShape = messages::kTopKStateEntryShape;
    // A four-character str is a sequence of length 4 as well, so the type is tested before the
    // length.
    if (!PyList_Check(row.ptr()) && !PyTuple_Check(row.ptr())) throw std::invalid_argument(kShape);
    const auto items = py::reinterpret_borrow<py::sequence>(row);
    if (items.size() != 4) throw std::invalid_argument(kShape);
    // `kind` below is a view into this object, so the object needs a name that lives as long as
    // the view.
    const py::object kind_object = items[0];
    const py::object key = items[1];
    const std::string_view kind =
        PyUnicode_CheckExact(kind_object.ptr()) ? utf8_of(kind_object.ptr()) : "";
    TopKEntry entry;
    if (kind == "int") {
        char integer[8];
        const std::uint64_t value = unsigned_field(
            key, 0, std::numeric_limits<std::uint64_t>::max(), messages::kTopKStateIntKeyInteger);
        entry.kind = KeyKind::integer;
        // `integer` ends with this block, so the assignment relies on TopKEntry::bytes owning its
        // characters.
        entry.bytes = integer_key(value, integer).bytes;
    } else if (kind == "bytes") {
        entry.kind = KeyKind::bytes;
        entry.bytes = bytes_of_hex(key);
    } else if (kind == "str") {
        if (!PyUnicode_CheckExact(key.ptr())) {
            throw std::invalid_argument(messages::kTopKStateStrKeyStr);
        }
        entry.kind = KeyKind::text;
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
        // The Python error is cleared and replaced, so that this key is refused with
        // invalid_argument like the other malformed entries; utf8_of would let Python's own error
        // through.
        if (data == nullptr) {
            PyErr_Clear();
            throw std::invalid_argument(messages::kTopKStateStrKeyLoneSurrogate);
        }
        entry.bytes = std::string_view(data, static_cast<std::size_t>(size));
    } else {
        throw std::invalid_argument(messages::kTopKStateEntryKind);
    }
    constexpr const char* kCounts = messages::kTopKStateEntryCountType;
    // The whole 64-bit range is let through: this function sees one entry and does not judge
    // whether its count and error fit the total.
    constexpr auto kLowest = std::numeric_limits<std::int64_t>::min();
    constexpr auto kHighest = std::numeric_limits<std::int64_t>::max();
    entry.count = signed_field(items[2], kLowest, kHighest, kCounts);
    entry.error = signed_field(items[3], kLowest, kHighest, kCounts);
    return entry;
}

// Reads the header and every entry before it builds the summary, so a malformed field is reported
// while no TopK exists yet. restore_state() then gets the total and all entries together.
TopK top_k_from_dict(const py::dict& state) {
    const std::string owner = "TopK";
    // The value itself is not needed: the call is there to throw for any version but the current
    // one.
    signed_field(field(state, owner, "version"), kStateVersion, kStateVersion,
                 messages::kTopKStateUnsupportedVersion);
    const std::uint64_t capacity =
        unsigned_field(field(state, owner, "capacity"), 1, TopK::kMaxCapacity,
                       messages::kTopKStateCapacityInteger);
    const std::int64_t total = signed_field(field(state, owner, "total"), 0, TopK::kMaxTotal,
                                            messages::kTopKStateTotalInteger);
    // The capacity is the longest list accepted, so with capacity 2 a third entry is refused
    // before reserve() and read_entry().
    const py::list rows =
        list_field(field(state, owner, "entries"), capacity, messages::kTopKStateEntriesList,
                   messages::kTopKStateMoreEntriesCapacity);
    std::vector<TopKEntry> entries;
    entries.reserve(rows.size());
    for (const py::handle row : rows) entries.push_back(read_entry(row));
    TopK top_k(capacity);
    top_k.restore_state(total, std::move(entries));
    return top_k;
}

// The layout of tallyloom/_python/top_k.py: capacity, total and the entry count, then every
// entry's kind, every key, and the counts and errors packed.
py::bytes top_k_to_bytes(const TopK& self) {
    const std::vector<TopKEntry> entries = self.top(self.size());
    bindings::ByteWriter writer("TopK");
    writer.put(static_cast<std::uint32_t>(self.capacity()));
    writer.put(self.total());
    writer.put(static_cast<std::uint32_t>(entries.size()));
    std::vector<std::int64_t> counts;
    std::vector<std::int64_t> errors;
    // All kinds come ahead of the keys, so the reader knows how to take each key when it reaches
    // it.
    for (const TopKEntry& entry : entries) writer.put(static_cast<std::uint8_t>(entry.kind));
    for (const TopKEntry& entry : entries) {
        // An int key is 8 bytes long, so it needs no length; bytes and text keys vary and go
        // through sized().
        if (entry.kind == KeyKind::integer) {
            writer.put(integer_of(entry.bytes));
        } else {
            writer.sized(entry.bytes);
        }
        counts.push_back(entry.count);
        errors.push_back(entry.error);
    }
    // Counts and errors were gathered in the order of the keys, so position i belongs to key i in
    // both runs.
    writer.packed(std::span<const std::int64_t>(counts));
    writer.packed(std::span<const std::int64_t>(errors));
    return writer.done();
}

TopK top_k_from_bytes(py::handle data) {
    bindings::ByteReader reader("TopK", data);
    const auto capacity = reader.take<std::uint32_t>();
    const auto total = reader.take<std::int64_t>();
    const auto size = reader.take<std::uint32_t>();
    const std::string_view kinds = reader.raw(size);
    // Sized from the kinds that raw() delivered, so the entries are allocated after the input has
    // shown that it holds that many bytes.
    std::vector<TopKEntry> entries(kinds.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto kind = static_cast<unsigned char>(kinds[i]);
        // Tested before the cast, so that no value outside KeyKind is made. It relies on text
        // having the highest number among the kinds.
        if (kind > static_cast<unsigned char>(KeyKind::text))
            throw std::invalid_argument(messages::kTopKStateEntryKind);
        entries[i].kind = static_cast<KeyKind>(kind);
        if (entries[i].kind == KeyKind::integer) {
            char integer[8];
            entries[i].bytes = integer_key(reader.take<std::uint64_t>(), integer).bytes;
        } else {
            entries[i].bytes = reader.sized();
        }
    }
    // `size` is passed again because both runs must have one number per key; the loop below
    // indexes them by entry.
    const std::vector<std::int64_t> counts = reader.packed(size);
    const std::vector<std::int64_t> errors = reader.packed(size);
    reader.end();
    // The reader returns raw numbers, so the bounds that top_k_from_dict gives to its field
    // readers are tested here by hand, before the constructor is called.
    if (capacity < 1 || capacity > TopK::kMaxCapacity)
        throw std::invalid_argument(messages::kTopKStateCapacityInteger);
    if (total < 0) throw std::invalid_argument(messages::kTopKStateTotalInteger);
    if (size > capacity) throw std::invalid_argument(messages::kTopKStateMoreEntriesCapacity);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        TopKEntry& entry = entries[i];
        // The decoded text itself is dropped; what matters is whether decoding succeeds. Bytes
        // keys may hold anything and are not tested.
        if (entry.kind == KeyKind::text) {
            // Python's own decoder, so that both engines refuse the same keys.
            const auto text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
                entry.bytes.data(), static_cast<Py_ssize_t>(entry.bytes.size()), nullptr));
            if (!text) {
                PyErr_Clear();
                reader.refuse(messages::kBytesKeyNotUtf8);
            }
        }
        entry.count = counts[i];
        entry.error = errors[i];
    }
    TopK top_k(capacity);
    top_k.restore_state(total, std::move(entries));
    return top_k;
}

std::string top_k_repr(const TopK& self) {
    return "TopK(capacity=" + std::to_string(self.capacity()) +
           ", size=" + std::to_string(self.size()) + ", total=" + std::to_string(self.total()) +
           ")";
}

}  // namespace

void register_top_k(py::module_& module) {
    py::class_<TopK> top_k(
        module, "TopK",
        "Heavy hitters: the keys seen most often, with weights, in fixed memory.\n\n"
        "A Space-Saving summary of `capacity` counters over str, bytes and int keys (three\n"
        "kinds of key: 'a', b'a' and 97 are different keys; an int key is in [0, 2**64)).\n"
        "For a stream of total weight N: every key whose true count exceeds N / capacity is\n"
        "listed by top(); each listed count is at least the true count and at most the true\n"
        "count plus its error; every error is at most N / capacity. Summaries of the same\n"
        "capacity merge, and a merge of summaries of parts keeps these guarantees for the "
        "whole.\n\n"
        "Keys are stored as their bytes (a str as UTF-8, an int as 8 bytes), at most 1,024\n"
        "bytes each, so memory_bytes() stays under 144 + capacity * 1,140; a longer key is\n"
        "refused with ValueError. top() lists equal counts by key: ints first, then bytes,\n"
        "then str, each by value (bytes and str by their bytes). Among equal counts the key\n"
        "with the smallest fixed hash of its bytes is evicted first, so equal streams give\n"
        "equal summaries.");
    top_k
        .def(py::init<std::uint64_t>(), py::arg("capacity") = 1024,
             "Create an empty summary of `capacity` counters, in [1, 1048576].")
        .def(
            "add_batch",
            [](TopK& self, py::handle keys, py::handle counts) { add_batch(self, keys, counts); },
            py::arg("keys"), py::arg("counts") = py::none(),
            "Count many keys at once, all or nothing.\n\n"
            "`keys` is a one-dimensional array of integers (NumPy or any buffer, read in place)\n"
            "or an iterable of str, bytes and int keys; `counts` is None (one each) or integers\n"
            "of the same length, as an array or an iterable. Every key and count is checked\n"
            "before any is counted: on any error the summary is unchanged.")
        .def(
            "top",
            [](const TopK& self, std::optional<std::uint64_t> n) {
                // With n=None the size is asked for, which is every entry.
                return entries_list(self.top(n.value_or(self.size())));
            },
            py::arg("n") = py::none(),
            "The `n` keys with the largest counts (all when n is None), as a list of\n"
            "(key, count, error) sorted by count descending, then by key. The true count of\n"
            "each key lies in [count - error, count].")
        .def(
            "estimate",
            [](const TopK& self, py::handle key) {
                // Scratch space for the key's view, which estimate() reads while both are still in
                // scope.
                char integer[8];
                std::string copy;
                return self.estimate(to_key(key, integer, copy));
            },
            py::arg("key"),
            "An upper bound of the key's true count: its counter if the key is monitored,\n"
            "otherwise the most any key that is not monitored can have occurred (0 until the\n"
            "summary is full, then its smallest count).")
        .def("total", &TopK::total, "The sum of all counts added, merges included.")
        .def("capacity", &TopK::capacity, "The number of counters.")
        .def("size", &TopK::size, "The number of keys monitored, at most capacity().")
        .def("memory_bytes", &TopK::memory_bytes,
             "The bytes the summary holds: 144, plus 8 per slot of its table (the power of two\n"
             "at or above 2 * capacity), plus per key monitored 84 and the key's bytes.")
        .def("merge", &TopK::merge, py::arg("other"),
             "Add another summary of the same capacity into this one, all or nothing.\n\n"
             "The result keeps the guarantees for the union of both streams.")
        .def("reset", &TopK::reset, "Forget every key and the total.")
        .def("to_dict", &top_k_to_dict,
             "The state as a plain dictionary of ints, strs and lists (JSON-ready):\n"
             "version, capacity, total and entries, each [kind, key, count, error] with kind\n"
             "'int', 'bytes' (key as lowercase hex) or 'str', in top() order.")

        .def("__repr__", &top_k_repr);
    bindings::call_once_per_object(top_k, "__init__");
    bindings::def_from_dict(
        top_k, &top_k_from_dict,
        py::doc("Rebuild a summary from to_dict()'s dictionary. Every field is checked first;\n"
                "a state no sequence of adds and merges could produce is refused with\n"
                "ValueError, and nothing is built."));
    bindings::def_travel(top_k, bindings::Travel<TopK>{&top_k_to_dict, &top_k_from_dict,
                                                       &top_k_to_bytes, &top_k_from_bytes});
    // Static because the descriptor keeps a pointer to this struct and makes no copy; a plain
    // local would be gone once registration returns. The casts are needed because PyCFunction has
    // two parameters and add_fast four; the flags tell the interpreter which signature to call.
    static PyMethodDef add_method = {
        "add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&add_fast)),
        METH_FASTCALL | METH_KEYWORDS,
        "add($self, /, key, count=1)\n--\n\n"
        "Count `key` (str, bytes, bytearray or int) `count` times; `count` must be positive.\n\n"
        "Raises ValueError for a key over 1,024 bytes or a count below 1, OverflowError\n"
        "when the total would pass 2**63 - 1; the summary is then unchanged."};
    // A method descriptor checks that `self` is an instance of its type before it calls add_fast,
    // and it binds like any built-in method.
    const auto add = py::reinterpret_steal<py::object>(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(top_k.ptr()), &add_method));
    if (!add) throw py::error_already_set();
    // No other add is defined on this class, so add_fast has to handle every valid call by itself,
    // keywords included.
    py::setattr(top_k, "add", add);
}

}  // namespace tallyloom::ext
