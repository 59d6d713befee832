// Binary states: the layout tallyloom/_python/state_bytes.py describes, written and read here
// byte for byte as the pure-Python engine does, refusals included. A reader takes the whole
// layout apart first, then its caller checks the values in the order of the state dictionary's
// reader and restores them through the same restore_state.
#pragma once

#include <pybind11/pybind11.h>

#include <bit>
#include <count_min_sketch.hpp>
#include <cstdint>
#include <cstring>
#include <ddsketch.hpp>
#include <hyperloglog.hpp>
#include <memory>
#include <span>
#include <store_state.hpp>
#include <stream_log.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tallyloom::bindings {

// The ValueError of a refused binary state (a TypeError for kBytesNotBytesLike): `text` is one
// of the kBytes texts of messages.hpp, filled with the owner and `detail`.
[[noreturn]] void refuse_bytes(const char* owner, const char* text, const std::string& detail);

class ByteWriter {
public:
    explicit ByteWriter(const char* owner);

    template <typename T>
    void put(T value) {
        if constexpr (std::is_floating_point_v<T>) {
            put(std::bit_cast<std::uint64_t>(value));
        } else {
            store(extend(sizeof(T)), value);
        }
    }
    void raw(std::string_view data);
    // At most 65,535 bytes, as a u16 length and the bytes.
    void sized(std::string_view data);
    // Integers of a run whose length the reader knows.
    void packed(std::span<const std::int64_t> values);
    void packed(std::span<const std::int32_t> values);
    void sketch_core(const DDSketchState& state);
    void sketch(const DDSketchState& state, std::size_t bin_limit);
    void uniques(const HyperLogLogState& state);
    void events(const CountMinSketch& sketch);
    pybind11::bytes done() const;

private:
    template <typename T>
    static void store(unsigned char* at, T value) {
        const auto bits = static_cast<std::make_unsigned_t<T>>(value);
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            at[i] = static_cast<unsigned char>(bits >> (8 * i) & 0xffU);
        }
    }
    template <typename T>
    void packed_values(std::span<const T> values);
    // `size` more bytes at the end, left unwritten for the caller; where they start.
    unsigned char* extend(std::size_t size);

    // Grown without being cleared, so that a run is written once, straight into its room.
    std::unique_ptr<unsigned char[]> out_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// A DDSketch as stored: the store vectors as read, bounded by the bin limit only in state().
struct SketchFields {
    double alpha = 0.0;
    std::uint64_t bin_limit = 0;
    std::int64_t zero_count = 0;
    std::uint64_t count = 0;
    double min = 0.0;
    double max = 0.0;
    std::vector<std::int64_t> indexes[2];  // positive, negative
    std::vector<std::int64_t> counts[2];

    // The snapshot restore_state takes; a store of more bins than `bin_limit` is refused.
    DDSketchState state(std::uint64_t limit) const;
};

class ByteReader {
public:
    // Checks the header: magic, class tag and format version.
    ByteReader(const char* owner, pybind11::handle data);
    ~ByteReader();
    ByteReader(const ByteReader&) = delete;
    ByteReader& operator=(const ByteReader&) = delete;

    template <typename T>
    T take() {
        if constexpr (std::is_floating_point_v<T>) {
            return std::bit_cast<T>(take<std::uint64_t>());
        } else {
            const unsigned char* at = need(sizeof(T));
            std::make_unsigned_t<T> bits = 0;
            for (std::size_t i = 0; i < sizeof(T); ++i) {
                bits |= static_cast<std::make_unsigned_t<T>>(
                    static_cast<std::make_unsigned_t<T>>(at[i]) << (8 * i));
            }
            return static_cast<T>(bits);
        }
    }
    std::string_view raw(std::uint64_t size);
    std::string_view sized() { return raw(take<std::uint16_t>()); }
    bool flag();
    // `count` integers of a packed run, each within 32 bits where `int32` says so.
    std::vector<std::int64_t> packed(std::uint64_t count, bool int32 = false);
    SketchFields sketch_core(double alpha, std::uint64_t bin_limit);
    SketchFields sketch();
    HyperLogLogState uniques();
    CountMinSketchState events();
    void end() const;
    [[noreturn]] void refuse(const char* text, const std::string& detail = {}) const {
        refuse_bytes(owner_, text, detail);
    }

private:
    const unsigned char* need(std::uint64_t size);

    const char* owner_;
    Py_buffer view_{};
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t at_ = 0;
};

pybind11::bytes stream_log_to_bytes(const StreamLog& log);
pybind11::bytes ddsketch_to_bytes(const DDSketch& sketch);
pybind11::bytes hyperloglog_to_bytes(const HyperLogLog& sketch);
pybind11::bytes count_min_sketch_to_bytes(const CountMinSketch& sketch);

StreamLog stream_log_from_bytes(pybind11::handle data);
DDSketch ddsketch_from_bytes(pybind11::handle data);
HyperLogLog hyperloglog_from_bytes(pybind11::handle data);
CountMinSketch count_min_sketch_from_bytes(pybind11::handle data);

}  // namespace tallyloom::bindings
