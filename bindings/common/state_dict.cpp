/*
 * Turns a StreamLog and its three kinds of sketch into plain Python dictionaries and rebuilds
 * them. Writing takes a snapshot with export_state() and hands it to one helper per section; a
 * lone sketch reuses its section with a version added. Reading first passes the dictionary through
 * the pure-Python class named in normalised(), then converts the result into state structs, builds
 * an object from the stored parameters and restores the structs into it. Table dimensions are
 * checked before that object is built, because they decide how much is allocated. The checks near
 * the end have external linkage, so other readers can apply the same limits.
 */
#include "state_dict.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "messages.hpp"

namespace py = pybind11;

namespace tallyloom::bindings {
namespace {

// Written into each complete state. The readers below do not look at it, since what they read has
// already been through normalised().
constexpr int kStateVersion = 1;

// `indexes` and `counts` run in parallel. Bins without a positive count are dropped, so indexes
// {3, 4, 5} with counts {2, 0, 7} become {"3": 2, "5": 7}. Keys are decimal text, the form
// parse_bucket_key() accepts.
py::dict bins_to_dict(const StoreState& store) {
    py::dict bins;
    for (std::size_t i = 0; i < store.counts.size(); ++i) {
        if (store.counts[i] <= 0) continue;
        bins[py::str(std::to_string(store.indexes[i]))] = py::int_(store.counts[i]);
    }
    return bins;
}

py::dict latency_to_dict(const DDSketchState& latency, std::size_t bin_limit) {
    py::dict section;
    section["alpha"] = py::float_(latency.alpha);
    section["zero_count"] = py::int_(latency.zero_count);
    section["count"] = py::int_(latency.count);
    // With no values there is no smallest or largest, so both are written as None. read_latency()
    // relies on the same rule: it skips the two keys when count is 0 and so does not try to
    // convert None to a double.
    const bool empty = latency.count == 0;
    section["min"] = empty ? py::object(py::none()) : py::float_(latency.min);
    section["max"] = empty ? py::object(py::none()) : py::float_(latency.max);
    section["positive"] = bins_to_dict(latency.positive);
    section["negative"] = bins_to_dict(latency.negative);
    // Only a limit the user chose is written: a default log's state has no bin_limit.
    if (bin_limit != BoundedStore::kDefaultCapacity) section["bin_limit"] = py::int_(bin_limit);
    return section;
}

py::dict uniques_to_dict(const HyperLogLogState& uniques) {
    // Created at full length with its slots unset, so the loop must fill every one before the list
    // is handed on. The table and its rows below are built the same way.
    py::list registers(uniques.registers.size());
    for (std::size_t i = 0; i < uniques.registers.size(); ++i) {
        registers[i] = py::int_(uniques.registers[i]);
    }
    py::dict section;
    section["precision"] = py::int_(uniques.precision);
    section["registers"] = std::move(registers);
    return section;
}

// The flat table is row-major and becomes a list of `depth` rows with `width` counters each. With
// width 4, row 2, column 1 is cell 2 * 4 + 1 = 9. read_table() flattens in the same order.
py::dict events_to_dict(const CountMinSketchState& events) {
    const auto width = static_cast<std::size_t>(events.width);
    const auto depth = static_cast<std::size_t>(events.depth);
    py::list table(depth);
    for (std::size_t row = 0; row < depth; ++row) {
        py::list counters(width);
        for (std::size_t column = 0; column < width; ++column) {
            counters[column] = py::int_(events.table[row * width + column]);
        }
        table[row] = std::move(counters);
    }
    py::dict section;
    section["width"] = py::int_(events.width);
    section["depth"] = py::int_(events.depth);
    section["total"] = py::int_(events.total_count);
    section["table"] = std::move(table);
    return section;
}

// Sections are dicts or anything dict() accepts.
py::dict as_dict(py::handle value) {
    // A dict comes back as the same object, not a copy; other values go through dict() and give a
    // new one.
    if (PyDict_Check(value.ptr())) return py::reinterpret_borrow<py::dict>(value);
    return py::dict(py::reinterpret_borrow<py::object>(value));
}

// A sequence of exactly `expected` items (a list, or any iterable), else `mismatch`. At most
// one item past `expected` is read, so a huge or endless sequence is refused unread.
py::list sized_list(py::handle value, std::size_t expected, const char* mismatch) {
    py::list items;
    if (PyList_Check(value.ptr())) {
        // The caller's own list, borrowed and not copied, so it must not be changed here.
        items = py::reinterpret_borrow<py::list>(value);
    } else {
        for (const py::handle item : py::iter(value)) {
            items.append(item);
            if (items.size() > expected) break;
        }
    }
    if (items.size() != expected) throw std::invalid_argument(mismatch);
    return items;
}

// py::cast<T> of an integer, with a plain int in range read directly: tables of them are the
// usual state, and the binding library's conversion of each costs several times the read.
template <typename T>
T cast_integer(py::handle item) {
    // Exact ints only: subclasses, bool among them, take the general conversion below.
    if (PyLong_CheckExact(item.ptr())) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
        // On overflow the call returns -1, which would pass the range test, so `overflow` has to
        // be tested as well. T is signed at each use here; with an unsigned 64-bit T the
        // comparisons would turn unsigned and let negative values through.
        if (overflow == 0 && value >= std::numeric_limits<T>::min() &&
            value <= std::numeric_limits<T>::max()) {
            return static_cast<T>(value);
        }
    }
    return py::cast<T>(item);  // refused as the binding library refuses it
}

// A missing key raises KeyError, and a value that does not convert to T raises pybind11's cast
// error.
template <typename T>
T read(const py::dict& section, const char* key) {
    return py::cast<T>(section[key]);
}

// Builds the sorted parallel vectors from a bins dictionary in whatever order it iterates: {"5":
// 7, "3": 2} gives indexes {3, 5}, counts {2, 7}, min_index 3 and max_index 5. An empty dictionary
// sets `empty` and leaves both bounds at their defaults.
StoreState read_store(const py::dict& latency, const char* key, std::size_t bin_limit) {
    const py::dict bins = as_dict(latency[key]);
    // Refused before its bins are converted one by one.
    check_store_size(bins.size(), bin_limit);
    std::vector<std::pair<std::int32_t, std::int64_t>> pairs;
    pairs.reserve(bins.size());
    for (const auto [bin_key, bin_count] : bins) {
        // Converted before the key is parsed, so a bin with both wrong is refused for its count.
        const auto count = cast_integer<std::int64_t>(bin_count);
        pairs.emplace_back(parse_bucket_key(bin_key), count);
    }
    // Pairs compare by index first. The bounds below are taken from the two ends, which is right
    // only after this sort.
    std::sort(pairs.begin(), pairs.end());
    StoreState store;
    store.empty = pairs.empty();
    if (!pairs.empty()) {
        store.min_index = pairs.front().first;
        store.max_index = pairs.back().first;
    }
    store.indexes.reserve(pairs.size());
    store.counts.reserve(pairs.size());
    for (const auto& [index, count] : pairs) {
        store.indexes.push_back(index);
        store.counts.push_back(count);
    }
    return store;
}

// `bin_limit` applies to the positive and the negative store separately. A count of 0 leaves min
// and max at the struct's defaults.
DDSketchState read_latency(const py::dict& latency, std::size_t bin_limit) {
    DDSketchState state;
    state.alpha = read<double>(latency, "alpha");
    state.zero_count = read<std::int64_t>(latency, "zero_count");
    state.count = read<std::uint64_t>(latency, "count");
    if (state.count != 0) {
        state.min = read<double>(latency, "min");
        state.max = read<double>(latency, "max");
    }
    state.positive = read_store(latency, "positive", bin_limit);
    state.negative = read_store(latency, "negative", bin_limit);
    return state;
}

std::vector<std::uint8_t> read_registers(const py::dict& uniques, std::uint8_t precision) {
    constexpr const char* kMismatch = messages::kHyperLogLogRegisterCountMismatch;
    // Must come before the shift below: shifting a 64-bit value by 64 or more is undefined.
    if (precision >= 64) throw std::invalid_argument(kMismatch);
    const py::list registers =
        sized_list(uniques["registers"], std::size_t{1} << precision, kMismatch);
    // The greatest rank possible when `precision` of 64 hash bits choose the register. Precision
    // 14 means 16,384 registers, each from 0 to 51.
    const int largest = 65 - precision;
    std::vector<std::uint8_t> values;
    values.reserve(registers.size());
    for (const py::handle item : registers) {
        // Read wider than a register so that check_register() sees the real value. Narrowed first,
        // 300 would become 44 and pass.
        const auto value = cast_integer<std::int32_t>(item);
        check_register(value, largest);
        values.push_back(static_cast<std::uint8_t>(value));
    }
    return values;
}

// What the pure-Python reader of the named class makes of a state: it checks everything, in
// the order this reader reads, and writes the state back in its normal form.
py::dict normalised(const char* python_class, const py::dict& given) {
    // An exception raised by the Python class leaves here as it is, so the caller sees that
    // class's own message.
    const py::object backend =
        py::module_::import("tallyloom.facade").attr(python_class).attr("from_dict")(given);
    return as_dict(backend.attr("to_dict")());
}

// The table's width and depth, bounded before anything is allocated.
std::pair<std::uint64_t, std::uint64_t> bounded_dimensions(const py::dict& events) {
    const auto width = read<std::uint64_t>(events, "width");
    const auto depth = read<std::uint64_t>(events, "depth");
    // Once this passes, width * depth cannot overflow, which read_table() needs when it reserves
    // its cells.
    check_restored_cells(width, depth);
    return {width, depth};
}

// The counterpart of latency_to_dict(), which leaves the entry out when the limit is the default.
std::size_t bin_limit_of(const py::dict& latency) {
    return latency.contains("bin_limit") ? read<std::size_t>(latency, "bin_limit")
                                         : BoundedStore::kDefaultCapacity;
}

// Puts the version first and then copies the section's entries. The copy is shallow: nested
// dictionaries and lists are shared with `section`.
py::dict with_version(const py::dict& section) {
    py::dict state;
    state["version"] = py::int_(kStateVersion);
    for (const auto [key, value] : section) state[key] = value;
    return state;
}

// `width` and `depth` must have passed check_restored_cells(), as the reservation below trusts
// their product. Rows [1, 2, 3] and [4, 5, 6] become 1 to 6 in one run, with row 1 starting at
// cell 3.
std::vector<std::int64_t> read_table(const py::dict& events, std::uint64_t width,
                                     std::uint64_t depth) {
    const py::list table = sized_list(events["table"], static_cast<std::size_t>(depth),
                                      messages::kCountMinSketchRowCountMismatch);
    std::vector<std::int64_t> cells;
    cells.reserve(static_cast<std::size_t>(width * depth));
    for (const py::handle row : table) {
        const py::list counters = sized_list(row, static_cast<std::size_t>(width),
                                             messages::kCountMinSketchColumnCountMismatch);
        for (const py::handle counter : counters)
            cells.push_back(cast_integer<std::int64_t>(counter));
    }
    return cells;
}

}  // namespace

py::dict stream_log_to_dict(const StreamLog& log) {
    // Snapshot everything before the first Python object exists: creating objects can run
    // arbitrary Python code, which must not see a half-written state.
    const DDSketchState latency = log.latency().export_state();
    const HyperLogLogState uniques = log.uniques().export_state();
    const CountMinSketchState events = log.events().export_state();
    const std::uint64_t total_events = log.total_events();
    const std::size_t bin_limit = log.latency().bin_limit();

    py::dict state;
    state["version"] = py::int_(kStateVersion);
    state["total"] = py::int_(total_events);
    // A log written here is marked false; stream_log_from_dict() refuses a state marked true.
    state["deterministic"] = py::bool_(false);
    state["latency"] = latency_to_dict(latency, bin_limit);
    state["uniques"] = uniques_to_dict(uniques);
    state["events"] = events_to_dict(events);
    return state;
}

py::dict ddsketch_to_dict(const DDSketch& sketch) {
    return with_version(latency_to_dict(sketch.export_state(), sketch.bin_limit()));
}

py::dict hyperloglog_to_dict(const HyperLogLog& sketch) {
    return with_version(uniques_to_dict(sketch.export_state()));
}

py::dict count_min_sketch_to_dict(const CountMinSketch& sketch) {
    return with_version(events_to_dict(sketch.export_state()));
}

// Sections are restored into a local log one after another. If any step throws, that log is
// dropped, so the caller never receives a partly restored one.
StreamLog stream_log_from_dict(const py::dict& given) {
    const py::dict state = normalised("_PythonStreamLog", given);

    if (py::cast<bool>(state["deterministic"])) {
        throw std::invalid_argument(messages::kDeterministicStateNeedsPython);
    }
    const py::dict latency = as_dict(state["latency"]);
    const py::dict uniques = as_dict(state["uniques"]);
    const py::dict events = as_dict(state["events"]);

    // Has to precede the constructor, which is given these dimensions.
    const auto [width, depth] = bounded_dimensions(events);
    const auto precision = read<std::uint8_t>(uniques, "precision");
    const auto alpha = read<double>(latency, "alpha");
    const std::size_t bin_limit = bin_limit_of(latency);
    StreamLog log(alpha, precision, width, depth, bin_limit);

    log.restore_latency(read_latency(latency, bin_limit));

    const auto stored_precision = read<std::uint8_t>(uniques, "precision");
    log.restore_uniques(stored_precision, read_registers(uniques, stored_precision));

    const auto stored_width = read<std::uint64_t>(events, "width");
    const auto stored_depth = read<std::uint64_t>(events, "depth");
    const auto event_total = read<std::int64_t>(events, "total");
    log.restore_events(stored_width, stored_depth, event_total, read_table(events, width, depth));

    // The log's own total, stored apart from the latency section's count and the events section's
    // total.
    log.restore_total_events(read<std::uint64_t>(state, "total"));
    return log;
}

// A sketch's state is read as its section of a StreamLog state is, in the same order.

DDSketch ddsketch_from_dict(const py::dict& given) {
    const py::dict state = normalised("_PythonDDSketch", given);
    const auto alpha = read<double>(state, "alpha");
    const std::size_t bin_limit = bin_limit_of(state);
    DDSketch sketch(alpha, bin_limit);
    // A lone sketch's state is flat, so the whole dictionary serves as the latency section; its
    // extra version entry is ignored.
    sketch.restore_state(read_latency(state, bin_limit));
    return sketch;
}

HyperLogLog hyperloglog_from_dict(const py::dict& given) {
    const py::dict state = normalised("_PythonHyperLogLog", given);
    HyperLogLog sketch(read<std::uint8_t>(state, "precision"));
    const auto precision = read<std::uint8_t>(state, "precision");
    sketch.restore_state(precision, read_registers(state, precision));
    return sketch;
}

CountMinSketch count_min_sketch_from_dict(const py::dict& given) {
    const py::dict state = normalised("_PythonCountMinSketch", given);
    const auto [width, depth] = bounded_dimensions(state);
    CountMinSketch sketch(width, depth);
    const auto stored_width = read<std::uint64_t>(state, "width");
    const auto stored_depth = read<std::uint64_t>(state, "depth");
    const auto total = read<std::int64_t>(state, "total");
    sketch.restore_state(stored_width, stored_depth, total, read_table(state, width, depth));
    return sketch;
}

// Divides instead of multiplying because the product can wrap: width 2^63 and depth 2 would give
// 0. Testing depth for 0 first keeps the division defined. With a limit of 1,000,000 and depth 4,
// width 250,000 passes and 250,001 is refused.
void check_restored_cells(std::uint64_t width, std::uint64_t depth) {
    if (depth == 0 || width == 0 || width > kMaxRestoredCells / depth) {
        throw std::invalid_argument(messages::kCountMinSketchDimensionsTooLarge);
    }
}

// Exactly `bin_limit` bins are allowed. Only the size is needed, so a caller can refuse a store
// before converting any bin.
void check_store_size(std::size_t size, std::size_t bin_limit) {
    if (size > bin_limit) throw std::invalid_argument(messages::kDDSketchStoreSizeInvalid);
}

void check_register(std::int64_t value, std::int64_t largest) {
    if (value < 0 || value > largest) {
        throw std::invalid_argument(messages::kHyperLogLogRegisterValueOutRange);
    }
}

std::int32_t parse_bucket_key(py::handle key) {
    // An int outside 32 bits is refused by pybind11's cast, not with one of the bucket key
    // messages.
    if (PyLong_Check(key.ptr())) return py::cast<std::int32_t>(key);
    if (!PyUnicode_Check(key.ptr())) {
        throw std::invalid_argument(messages::kDDSketchBucketKeyType);
    }
    // The usual key, canonical text, read in place; any other is judged step by step below.
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(key.ptr(), &size); utf8 == nullptr) {
        // Text that has no UTF-8 form, such as a lone surrogate, sets a Python error. It is
        // cleared here and the conversion below deals with the key.
        PyErr_Clear();
    } else {
        const std::string_view given(utf8, static_cast<std::size_t>(size));
        std::int32_t index = 0;
        const auto [stop, error] =
            std::from_chars(given.data(), given.data() + given.size(), index);
        // Twelve characters are enough for the longest value, -2147483648, which takes eleven.
        std::array<char, 12> canonical{};
        const char* written = std::to_chars(canonical.begin(), canonical.end(), index).ptr;
        // Parsing alone is too lenient, as "007" reads as 7 and "-0" as 0, so the number is
        // written back and compared with the key. A failed parse leaves index at 0, hence the
        // separate test of `error`.
        if (error == std::errc{} && stop == given.data() + given.size() &&
            std::string_view(canonical.data(), written) == given) {
            return index;
        }
    }
    const auto text = py::cast<std::string>(key);
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    const long long parsed = std::strtoll(begin, &end, 10);
    // No leading number, or one outside 32 bits: "abc" and "3000000000" both end here.
    if (end == begin || errno == ERANGE || parsed < std::numeric_limits<std::int32_t>::min() ||
        parsed > std::numeric_limits<std::int32_t>::max()) {
        throw std::invalid_argument(messages::kDDSketchBucketKeyInvalid);
    }
    const auto index = static_cast<std::int32_t>(parsed);
    // A number was read, but the text is not its plain form: "7x" stops early, while " 7", "+7"
    // and "007" differ when written back. Comparing `end` with the full size also catches an
    // embedded null character, where strtoll stops.
    if (end != begin + text.size() || std::to_string(index) != text) {
        throw std::invalid_argument(messages::kDDSketchBucketKeyNotCanonical);
    }
    return index;
}

// The bare section, without the version entry that ddsketch_to_dict() adds.
py::dict ddsketch_section(const DDSketchState& latency, std::size_t bin_limit) {
    return latency_to_dict(latency, bin_limit);
}

// Reads the section directly, without normalised(). The limit is the caller's argument; a
// bin_limit entry in the section is not consulted.
DDSketchState read_ddsketch_section(const py::dict& section, std::size_t bin_limit) {
    return read_latency(section, bin_limit);
}

}  // namespace tallyloom::bindings
