// HyperLogLog distinct-count estimator with 2^p one-byte registers fixed at construction.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "hash.hpp"

namespace tallyloom {

struct HyperLogLogState {
    std::uint8_t precision;
    std::vector<std::uint8_t> registers;
};

class HyperLogLog {
public:
    static constexpr std::uint8_t kMinPrecision = 4;
    static constexpr std::uint8_t kMaxPrecision = 18;

    explicit HyperLogLog(std::uint8_t precision)
        : precision_(checked_precision(precision)), registers_(std::size_t{1} << precision) {}

    void add_string(std::string_view item) { add_hash(item_hash(item)); }

    void add_int(std::uint64_t id) { add_hash(item_hash(id)); }

    void add_hash(std::uint64_t hash) {
        const std::uint64_t index = hash >> (64 - precision_);
        const std::uint64_t rest = hash << precision_;
        const auto rank =
            static_cast<std::uint8_t>(rest == 0 ? max_rank() : std::countl_zero(rest) + 1);
        std::uint8_t& slot = registers_[index];
        slot = std::max(slot, rank);
    }

    double estimate() const {
        const auto m = static_cast<double>(registers_.size());
        double inverse_sum = 0.0;
        std::size_t zero_registers = 0;
        for (const std::uint8_t value : registers_) {
            inverse_sum += std::ldexp(1.0, -value);
            zero_registers += value == 0 ? 1 : 0;
        }
        const double raw = alpha() * m * m / inverse_sum;
        if (raw <= 2.5 * m && zero_registers > 0) {
            return m * std::log(m / static_cast<double>(zero_registers));
        }
        return raw;
    }

    std::uint8_t precision() const { return precision_; }

    std::uint64_t memory_bytes() const { return registers_.size(); }

    void merge(const HyperLogLog& other) {
        if (other.precision_ != precision_) {
            throw std::invalid_argument("HyperLogLog::merge: precision mismatch");
        }
        std::transform(registers_.begin(), registers_.end(), other.registers_.begin(),
                       registers_.begin(),
                       [](std::uint8_t own, std::uint8_t theirs) { return std::max(own, theirs); });
    }

    void reset() { std::fill(registers_.begin(), registers_.end(), std::uint8_t{0}); }

    HyperLogLogState export_state() const { return {precision_, registers_}; }

    void restore_state(std::uint8_t precision, std::span<const std::uint8_t> registers) {
        if (precision != precision_) {
            throw std::invalid_argument("Cannot restore state with mismatched precision");
        }
        if (registers.size() != registers_.size()) {
            throw std::invalid_argument("Cannot restore state with mismatched register count");
        }
        if (std::any_of(registers.begin(), registers.end(),
                        [this](std::uint8_t value) { return value > max_rank(); })) {
            throw std::invalid_argument("Cannot restore state with invalid register values");
        }
        std::copy(registers.begin(), registers.end(), registers_.begin());
    }

    static std::uint8_t checked_precision(std::uint8_t precision) {
        if (precision < kMinPrecision || precision > kMaxPrecision) {
            throw std::invalid_argument("HyperLogLog: precision must be in [4, 18]");
        }
        return precision;
    }

private:
    // The rank of a hash whose remaining 64 - p bits are all zero.
    int max_rank() const { return 65 - precision_; }

    // Bias correction of the raw estimate; the small register counts have tabulated values.
    double alpha() const {
        switch (registers_.size()) {
            case 16:
                return 0.673;
            case 32:
                return 0.697;
            case 64:
                return 0.709;
            default:
                return 0.7213 / (1.0 + 1.079 / static_cast<double>(registers_.size()));
        }
    }

    std::uint8_t precision_;
    std::vector<std::uint8_t> registers_;
};

}  // namespace tallyloom
