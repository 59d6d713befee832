/*
 * Turns sketches and stream logs into a compact byte string and rebuilds them from one. A writer
 * starts with a four-byte header (two magic bytes, a class tag, a format version) and appends
 * fields in a fixed order; the fields carry no names, so each reading method must take them in
 * exactly the order its writing counterpart put them. Runs of integers are stored as zigzag
 * varints behind their length in bytes. The functions that rebuild an object read every field and
 * check that nothing is left over before they construct it, and then restore its state through the
 * object's own methods.
 */
#include "state_bytes.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "messages.hpp"
#include "state_dict.hpp"

namespace py = pybind11;

namespace tallyloom::bindings {
namespace {

constexpr std::string_view kMagic = "TL";
constexpr unsigned char kFormatVersion = 1;
// Searched both ways: by owner when writing or checking a header, and by tag when naming the class
// that some bytes belong to. Each tag must therefore stay unique, and changing one makes bytes
// already written unreadable.
constexpr struct {
    std::string_view owner;
    char tag;
} kTags[] = {{"DDSketch", 'D'}, {"HyperLogLog", 'H'}, {"CountMinSketch", 'C'}, {"StreamLog", 'S'},
             {"TopK", 'K'},     {"Timeline", 'T'},    {"LogSummary", 'L'}};

char tag_of(std::string_view owner) {
    for (const auto& entry : kTags) {
        if (entry.owner == owner) return entry.tag;
    }
    throw std::logic_error("no binary state tag for this class");
}

// Interleaves the signs so that values near zero stay small whatever their sign: 0, -1, 1, -2
// become 0, 1, 2, 3. The right shift copies the sign, giving all ones for a negative value, which
// flips the bits of the doubled one.
std::uint64_t zigzag(std::int64_t value) {
    return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

// Eight bytes as a little-endian word.
std::uint64_t load_word(const unsigned char* at) {
    // Built by shifts, so the first byte in memory is the lowest on any host; packed() relies on
    // that to find the first long byte by counting trailing zeros.
    std::uint64_t word = 0;
    for (unsigned i = 0; i < 8; ++i) word |= std::uint64_t{at[i]} << (8 * i);
    return word;
}

// The low bit holds the sign: 3 gives 1 ^ -1 = -2, and 2 gives 1 ^ 0 = 1.
std::int64_t unzigzag(std::uint64_t value) {
    return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

}  // namespace

// Throws in every case: TypeError for an argument of the wrong kind, and otherwise
// invalid_argument, which pybind11 raises as ValueError.
void refuse_bytes(const char* owner, const char* text, const std::string& detail) {
    const auto message = messages::fill(text, {{"owner", owner}, {"detail", detail}});
    if (text == messages::kBytesNotBytesLike) throw py::type_error(message);
    throw std::invalid_argument(message);
}

// --- Writing ------------------------------------------------------------------------------

ByteWriter::ByteWriter(const char* owner) {
    raw(kMagic);
    put(tag_of(owner));
    put(kFormatVersion);
}

// Makes room for `size` more bytes, counts them as written and returns their start, uninitialised.
// The pointer holds only until the next call, which may move the buffer.
unsigned char* ByteWriter::extend(std::size_t size) {
    if (size > capacity_ - size_) {
        // At least doubling keeps repeated small writes cheap: with 250 of 256 bytes used, asking
        // for 10 more gives 512, not 260.
        const std::size_t capacity = std::max({size_ + size, 2 * capacity_, std::size_t{256}});
        auto grown = std::make_unique_for_overwrite<unsigned char[]>(capacity);
        if (size_ != 0) std::memcpy(grown.get(), out_.get(), size_);
        out_ = std::move(grown);
        capacity_ = capacity;
    }
    unsigned char* const at = out_.get() + size_;
    size_ += size;
    return at;
}

void ByteWriter::raw(std::string_view data) {
    // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!data.empty()) std::memcpy(extend(data.size()), data.data(), data.size());
}

void ByteWriter::sized(std::string_view data) {
    put(static_cast<std::uint16_t>(data.size()));
    raw(data);
}

// Each value is zigzagged, then cut into groups of seven bits, lowest first, with the high bit set
// on every byte but the last. 300 maps to 600, written as D8 04: 0x58 with the high bit set, then
// 600 >> 7 = 4. The longest value takes 5 bytes for int32 and 10 for int64.
template <typename T>
void ByteWriter::packed_values(std::span<const T> values) {
    // Written once, into room for the longest values, and the length put in front after.
    constexpr std::size_t kLongest = (8 * sizeof(T) + 6) / 7;
    // Kept as an offset, since the second extend() below may move the buffer and leave a pointer
    // to the length dangling.
    const std::size_t length_at = size_;
    extend(sizeof(std::uint32_t));
    unsigned char* const start = extend(kLongest * values.size());
    unsigned char* at = start;
    for (const T value : values) {
        std::uint64_t mapped = zigzag(value);
        while (mapped >= 0x80) {
            *at++ = static_cast<unsigned char>((mapped & 0x7fU) | 0x80U);
            mapped >>= 7;
        }
        *at++ = static_cast<unsigned char>(mapped);
    }
    // Gives back the room the values did not need, so the next field follows the last byte
    // written. The length stored next counts bytes, not values.
    size_ = static_cast<std::size_t>(at - out_.get());
    store(out_.get() + length_at, static_cast<std::uint32_t>(at - start));
}

void ByteWriter::packed(std::span<const std::int64_t> values) { packed_values(values); }
void ByteWriter::packed(std::span<const std::int32_t> values) { packed_values(values); }

void ByteWriter::sketch_core(const DDSketchState& state) {
    // An empty sketch writes 0.0 for both extremes, whatever its state holds there, and
    // SketchFields::state ignores them when the count is 0.
    const bool has_values = state.count != 0;
    put(state.zero_count);
    put(state.count);
    put(has_values ? state.min : 0.0);
    put(has_values ? state.max : 0.0);
    for (const StoreState* store : {&state.positive, &state.negative}) {
        // Only bins that hold values, as the state dictionary lists them: a sketch's own
        // snapshot holds no other, and is written as it is.
        const auto holds_values = [](std::int64_t count) { return count > 0; };
        // Also true of a store without bins, which becomes a size of 0 and two empty runs.
        if (std::ranges::all_of(store->counts, holds_values)) {
            put(static_cast<std::uint32_t>(store->counts.size()));
            packed(std::span<const std::int32_t>(store->indexes));
            packed(std::span<const std::int64_t>(store->counts));
            continue;
        }
        // Indexes and counts are filtered together to stay paired: indexes 3, 4, 5 with counts 2,
        // 0, 7 leave 3, 5 and 2, 7.
        std::vector<std::int32_t> indexes;
        std::vector<std::int64_t> counts;
        for (std::size_t i = 0; i < store->counts.size(); ++i) {
            if (!holds_values(store->counts[i])) continue;
            indexes.push_back(store->indexes[i]);
            counts.push_back(store->counts[i]);
        }
        put(static_cast<std::uint32_t>(indexes.size()));
        packed(std::span<const std::int32_t>(indexes));
        packed(std::span<const std::int64_t>(counts));
    }
}

void ByteWriter::sketch(const DDSketchState& state, std::size_t bin_limit) {
    put(state.alpha);
    put(static_cast<std::uint32_t>(bin_limit));
    sketch_core(state);
}

void ByteWriter::uniques(const HyperLogLogState& state) {
    // The registers follow without a length: the reader derives their number, 2^precision, from
    // this field.
    put(state.precision);
    raw(std::string_view(reinterpret_cast<const char*>(state.registers.data()),
                         state.registers.size()));
}

void ByteWriter::events(const CountMinSketch& sketch) {
    put(sketch.width());
    put(sketch.depth());
    put(sketch.total_count());
    // The number of cells is not written; the reader expects width times depth of them.
    packed(sketch.table());
}

py::bytes ByteWriter::done() const {
    // Copies the bytes into a new Python object, so the result does not depend on the writer's
    // buffer.
    return py::bytes(reinterpret_cast<const char*>(out_.get()), size_);
}

// --- Reading ------------------------------------------------------------------------------

ByteReader::ByteReader(const char* owner, py::handle data) : owner_(owner) {
    // An object without a buffer and one that cannot give a contiguous buffer are refused alike;
    // the Python error of the failed request is cleared because refuse() raises its own.
    if (!PyObject_CheckBuffer(data.ptr()) ||
        PyObject_GetBuffer(data.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) {
        PyErr_Clear();
        view_.obj = nullptr;
        refuse(messages::kBytesNotBytesLike);
    }
    data_ = static_cast<const unsigned char*>(view_.buf);
    size_ = static_cast<std::size_t>(view_.len);
    // The length comes first, as the checks below read the tag and version at offsets 2 and 3.
    if (size_ < 4 || std::string_view(reinterpret_cast<const char*>(data_), 2) != kMagic) {
        refuse(messages::kBytesNotAState);
    }
    const auto tag = static_cast<char>(data_[2]);
    // An unknown tag means the bytes are no state at all, while a known tag of another class lets
    // the message name that class.
    const auto* known = std::ranges::find(kTags, tag, [](const auto& entry) { return entry.tag; });
    if (known == std::end(kTags)) refuse(messages::kBytesNotAState);
    if (tag != tag_of(owner)) refuse(messages::kBytesOtherClass, std::string(known->owner));
    if (data_[3] != kFormatVersion)
        refuse(messages::kBytesUnknownVersion, std::to_string(data_[3]));
    at_ = 4;
}

ByteReader::~ByteReader() {
    // Until this release the exporter's memory stays pinned, a bytearray cannot be resized, and
    // the views handed out by raw() remain valid.
    if (view_.obj != nullptr) PyBuffer_Release(&view_);
}

const unsigned char* ByteReader::need(std::uint64_t size) {
    // Compared with what is left rather than by adding to at_, because a size near 2^64 read from
    // the data would wrap the sum around. at_ never passes size_, so the subtraction cannot wrap.
    if (size > size_ - at_) refuse(messages::kBytesTruncated);
    const unsigned char* start = data_ + at_;
    at_ += static_cast<std::size_t>(size);
    return start;
}

std::string_view ByteReader::raw(std::uint64_t size) {
    return {reinterpret_cast<const char*>(need(size)), static_cast<std::size_t>(size)};
}

bool ByteReader::flag() {
    const auto value = take<std::uint8_t>();
    if (value > 1) refuse(messages::kBytesBadFlag);
    return value == 1;
}

std::vector<std::int64_t> ByteReader::packed(std::uint64_t count, bool int32) {
    // This length counts bytes; the number of values comes from the caller. Comparing the two
    // before allocating keeps a false count from asking for more than eight bytes of memory per
    // byte of input.
    const std::string_view run = raw(take<std::uint32_t>());
    if (count > run.size()) refuse(messages::kBytesBadPackedRun);  // a value takes a byte at least
    std::vector<std::int64_t> values(static_cast<std::size_t>(count));
    const auto* at = reinterpret_cast<const unsigned char*>(run.data());
    const unsigned char* const end = at + run.size();
    // A byte for each value, the common run of small counts: all of them at once.
    if (run.size() == count && std::ranges::all_of(run, [](char byte) {
            return static_cast<unsigned char>(byte) < 0x80;
        })) {
        std::ranges::transform(at, end, values.begin(),
                               [](unsigned char byte) { return unzigzag(byte); });
        // One byte decodes to a value from -64 to 63, so the int32 check further down is not
        // needed here.
        return values;
    }
    std::size_t filled = 0;
    while (at != end && filled != values.size()) {
        // The values of a byte each among the next eight bytes, up to the first longer one,
        // at once.
        if (*at < 0x80 && end - at >= 8 && values.size() - filled >= 8) {
            // Keeps the high bit of each byte, which marks a value that goes on. For 02 04 D8 04
            // and so on, the lowest bit left is bit 23, and 23 / 8 gives 2 single-byte values.
            // With no bit left, countr_zero gives 64, hence all 8.
            const std::uint64_t long_bytes = load_word(at) & 0x8080808080808080U;
            const auto singles = static_cast<std::size_t>(std::countr_zero(long_bytes) / 8);
            for (std::size_t i = 0; i < singles; ++i) values[filled + i] = unzigzag(at[i]);
            filled += singles;
            at += singles;
            // With eight values done, the loop condition must be tested again. Otherwise `at` is
            // on a long byte within the eight and at most seven places were filled, so the
            // decoding below has both a byte to read and a place to fill.
            if (long_bytes == 0) continue;
        }
        std::uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            // Past 64 bits: a tenth byte beyond 1, or an eleventh.
            if (at == end || (shift == 63 && *at > 1)) refuse(messages::kBytesBadPackedRun);
            // D8 04 gives 0x58 + (4 << 7) = 88 + 512 = 600, which unzigzags to 300. The check
            // above lets only 0 or 1 through at shift 63, so the loop ends there at the latest.
            value |= static_cast<std::uint64_t>(*at & 0x7fU) << shift;
            if (*at++ < 0x80) break;
        }
        values[filled++] = unzigzag(value);
    }
    // Bytes and values must run out together: bytes left over or values missing both mean that the
    // count and the run disagree.
    if (at != end || filled != values.size()) refuse(messages::kBytesBadPackedRun);
    if (int32 && !values.empty()) {
        // minmax needs at least one value, hence the test for an empty vector above.
        const auto [lowest, highest] = std::ranges::minmax(values);
        if (lowest < std::numeric_limits<std::int32_t>::min() ||
            highest > std::numeric_limits<std::int32_t>::max()) {
            refuse(messages::kBytesBadPackedRun);
        }
    }
    return values;
}

SketchFields ByteReader::sketch_core(double alpha, std::uint64_t bin_limit) {
    SketchFields fields;
    fields.alpha = alpha;
    fields.bin_limit = bin_limit;
    fields.zero_count = take<std::int64_t>();
    fields.count = take<std::uint64_t>();
    fields.min = take<double>();
    fields.max = take<double>();
    // Store 0 is the positive one and store 1 the negative one, as written and as
    // SketchFields::state maps them. One size governs both runs, so every index has its count.
    for (int store = 0; store < 2; ++store) {
        const auto size = take<std::uint32_t>();
        fields.indexes[store] = packed(size, true);
        fields.counts[store] = packed(size);
    }
    return fields;
}

SketchFields ByteReader::sketch() {
    // Read in separate statements because C++ does not fix the order in which a call's arguments
    // are evaluated.
    const auto alpha = take<double>();
    const auto bin_limit = take<std::uint32_t>();
    return sketch_core(alpha, bin_limit);
}

HyperLogLogState ByteReader::uniques() {
    HyperLogLogState state;
    state.precision = take<std::uint8_t>();
    // Checked before the shift below, which is undefined from 64 on; no buffer could hold 2^63
    // registers, so the data counts as cut short. A precision of 14 reads 16384 bytes.
    if (state.precision >= 63) refuse(messages::kBytesTruncated);
    const std::string_view registers = raw(std::uint64_t{1} << state.precision);
    state.registers.assign(registers.begin(), registers.end());
    return state;
}

CountMinSketchState ByteReader::events() {
    CountMinSketchState state;
    state.width = take<std::uint64_t>();
    state.depth = take<std::uint64_t>();
    state.total_count = take<std::int64_t>();
    // A product past 64 bits is more than any run holds, as is its saturated value.
    const std::uint64_t cells = state.depth != 0 && state.width > UINT64_MAX / state.depth
                                    ? UINT64_MAX
                                    : state.width * state.depth;
    // A run's length is a 32-bit field, so the saturated product always exceeds it and is refused
    // before anything is allocated.
    state.table = packed(cells);
    return state;
}

void ByteReader::end() const {
    // To be called after the last field; leftover bytes mean the data is not what the writer made.
    if (at_ != size_) refuse(messages::kBytesTrailing);
}

DDSketchState SketchFields::state(std::uint64_t limit) const {
    DDSketchState state;
    state.alpha = alpha;
    state.zero_count = zero_count;
    state.count = count;
    if (count != 0) {
        state.min = min;
        state.max = max;
    }
    for (int side = 0; side < 2; ++side) {
        const std::vector<std::int64_t>& given = indexes[side];
        // Checked before the store is copied into the state.
        check_store_size(given.size(), limit);
        StoreState& store = side == 0 ? state.positive : state.negative;
        store.empty = given.empty();
        store.indexes.assign(given.begin(), given.end());  // each read within 32 bits
        store.counts = counts[side];
        if (!given.empty()) {
            // The ends of the list stand for the lowest and highest index, which relies on
            // ascending order.
            store.min_index = store.indexes.front();
            store.max_index = store.indexes.back();
        }
    }
    return state;
}

// --- The classes of this module -------------------------------------------------------------

py::bytes ddsketch_to_bytes(const DDSketch& sketch) {
    ByteWriter writer("DDSketch");
    writer.sketch(sketch.export_state(), sketch.bin_limit());
    return writer.done();
}

py::bytes hyperloglog_to_bytes(const HyperLogLog& sketch) {
    ByteWriter writer("HyperLogLog");
    writer.uniques(sketch.export_state());
    return writer.done();
}

py::bytes count_min_sketch_to_bytes(const CountMinSketch& sketch) {
    ByteWriter writer("CountMinSketch");
    writer.events(sketch);
    return writer.done();
}

py::bytes stream_log_to_bytes(const StreamLog& log) {
    ByteWriter writer("StreamLog");
    // From here on the fields follow the order in which stream_log_from_bytes takes them.
    writer.put(std::uint8_t{0});  // never deterministic: only the Python engine is
    writer.put(log.total_events());
    writer.sketch(log.latency().export_state(), log.latency().bin_limit());
    writer.uniques(log.uniques().export_state());
    writer.events(log.events());
    return writer.done();
}

namespace {

void check_registers(const HyperLogLogState& uniques) {
    std::uint8_t highest = 0;
    // The bound is an upper one, so the highest register answers for all of them. With precision
    // 14 it is 65 - 14 = 51.
    for (const std::uint8_t value : uniques.registers) highest = std::max(highest, value);
    check_register(highest, 65 - static_cast<std::int64_t>(uniques.precision));
}

}  // namespace

DDSketch ddsketch_from_bytes(py::handle data) {
    ByteReader reader("DDSketch", data);
    const SketchFields fields = reader.sketch();
    reader.end();
    // Alpha and the bin limit belong to construction; the counts and bins are restored into the
    // finished sketch.
    DDSketch sketch(fields.alpha, fields.bin_limit);
    sketch.restore_state(fields.state(fields.bin_limit));
    return sketch;
}

HyperLogLog hyperloglog_from_bytes(py::handle data) {
    ByteReader reader("HyperLogLog", data);
    const HyperLogLogState uniques = reader.uniques();
    reader.end();
    HyperLogLog sketch(uniques.precision);
    check_registers(uniques);
    sketch.restore_state(uniques.precision, uniques.registers);
    return sketch;
}

CountMinSketch count_min_sketch_from_bytes(py::handle data) {
    ByteReader reader("CountMinSketch", data);
    CountMinSketchState events = reader.events();
    reader.end();
    // Comes before the constructor, which is given the same dimensions, so that they are checked
    // before a sketch of that size is made.
    check_restored_cells(events.width, events.depth);
    CountMinSketch sketch(events.width, events.depth);
    sketch.restore_state(events.width, events.depth, events.total_count, std::move(events.table));
    return sketch;
}

StreamLog stream_log_from_bytes(py::handle data) {
    ByteReader reader("StreamLog", data);
    const bool deterministic = reader.flag();
    const auto total = reader.take<std::uint64_t>();
    const SketchFields latency = reader.sketch();
    const HyperLogLogState uniques = reader.uniques();
    const CountMinSketchState events = reader.events();
    reader.end();
    // Tested only after the whole state has been read, so damaged bytes are reported as damaged
    // first.
    if (deterministic) {
        throw std::invalid_argument(messages::kDeterministicStateNeedsPython);
    }
    check_restored_cells(events.width, events.depth);
    // The parameters come from all three parts, so each part must be read before the log can be
    // made; its contents are then restored part by part.
    StreamLog log(latency.alpha, uniques.precision, events.width, events.depth, latency.bin_limit);
    log.restore_latency(latency.state(latency.bin_limit));
    check_registers(uniques);
    log.restore_uniques(uniques.precision, uniques.registers);
    log.restore_events(events.width, events.depth, events.total_count, events.table);
    log.restore_total_events(total);
    return log;
}

}  // namespace tallyloom::bindings
