// HyperLogLog distinct-count estimator with 2^p one-byte registers fixed at construction.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "error_bounds.hpp"
#include "hash.hpp"
#include "messages.hpp"

namespace tallyloom {

struct HyperLogLogState {
    std::uint8_t precision;
    std::vector<std::uint8_t> registers;
};

namespace detail {

// A hash's register (the top `precision` bits) above its rank (the leading zeros of the rest,
// plus one) in the low byte. A rest of zeros counts 64 leading zeros, so its rank is capped at
// 65 - precision, which no other rest reaches.
[[gnu::always_inline]] inline std::uint64_t slot_of(std::uint64_t hash,
                                                    unsigned precision) noexcept {
    const auto rank = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(std::countl_zero(hash << precision)) + 1, 65 - precision);
    return (hash >> (64 - precision)) << 8 | rank;
}

[[gnu::always_inline]] inline void hash_slots(const std::uint64_t* hashes, std::uint64_t* slots,
                                              std::size_t n, unsigned precision) noexcept {
    for (std::size_t i = 0; i < n; ++i) slots[i] = slot_of(hashes[i], precision);
}

[[gnu::always_inline]] inline void id_slots(const std::uint64_t* ids, std::uint64_t* slots,
                                            std::size_t n, unsigned precision) noexcept {
    for (std::size_t i = 0; i < n; ++i) slots[i] = slot_of(item_hash(ids[i]), precision);
}

}  // namespace detail

class HyperLogLog {
public:
    static constexpr std::uint8_t kMinPrecision = 4;
    static constexpr std::uint8_t kMaxPrecision = 18;

    explicit HyperLogLog(std::uint8_t precision)
        : precision_(checked_precision(precision)), registers_(std::size_t{1} << precision) {}

    void add_string(std::string_view item) { add_hash(item_hash(item)); }

    void add_int(std::uint64_t id) { add_hash(item_hash(id)); }

    // As add_int for each id, and as add_hash for each hash.
    void add_ints(std::span<const std::uint64_t> ids) noexcept {
        add_in_blocks<&detail::id_slots>(ids);
    }
    void add_hashes(std::span<const std::uint64_t> hashes) noexcept {
        add_in_blocks<&detail::hash_slots>(hashes);
    }

    void add_hash(std::uint64_t hash) {
        raise(registers_.data(), detail::slot_of(hash, precision_));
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

    // Ertl's improved estimator ("New cardinality estimation algorithms for HyperLogLog
    // sketches", 2017): the histogram of the registers through his series tau and sigma, which
    // take the place of the switch to linear counting and of its bias just past the switch, with
    // no empirical tables. His constant 1/(2 ln 2) is the limit for many registers and overcounts
    // by about 1.08/m (+7 % at m = 16), so the raw estimate's alpha of m takes its place.
    // Infinite only when every register holds the largest rank.
    double estimate_unbiased() const { return unbiased_estimate(register_histogram()); }

    // An interval that holds the number of distinct items added with at least the given
    // probability. n / estimate_unbiased() - 1 has the standard error 1.04 / sqrt(m); with few
    // registers its distribution is skewed and heavy-tailed (excess kurtosis near 10 / m), so the
    // normal z is widened by z^3 / (2m), the Cornish-Fisher term of that kurtosis and more. In
    // the small range the estimate moves an item at a time as registers collide, so each end
    // gets one item of slack, and no fewer items were added than there are registers set.
    std::pair<double, double> estimate_bounds(double confidence) const {
        const double z = two_sided_z(confidence);
        const Histogram histogram = register_histogram();
        const auto occupied = static_cast<double>(registers_.size() - histogram[0]);
        if (occupied == 0.0) return {0.0, 0.0};
        const auto m = static_cast<double>(registers_.size());
        const double width = (z + z * z * z / (2.0 * m)) * (1.04 / std::sqrt(m));
        const double estimate = unbiased_estimate(histogram);
        const double shrink = 1.0 - width;
        const double low = shrink > 0.0 ? estimate * shrink - 1.0 : 0.0;
        return {low < occupied ? occupied : low, estimate * (1.0 + width) + 1.0};
    }

    std::uint8_t precision() const { return precision_; }

    std::uint64_t memory_bytes() const { return registers_.size(); }

    void merge(const HyperLogLog& other) {
        check_merge(other);
        apply_merge(other);
    }

    // Throws what merge would throw, changing nothing.
    void check_merge(const HyperLogLog& other) const {
        if (other.precision_ != precision_) {
            throw std::invalid_argument(messages::kHyperLogLogMergePrecisionMismatch);
        }
    }

    // A merge that check_merge accepted; `other` may be this sketch itself.
    void apply_merge(const HyperLogLog& other) noexcept {
        std::transform(registers_.begin(), registers_.end(), other.registers_.begin(),
                       registers_.begin(),
                       [](std::uint8_t own, std::uint8_t theirs) { return std::max(own, theirs); });
    }

    void reset() { std::fill(registers_.begin(), registers_.end(), std::uint8_t{0}); }

    HyperLogLogState export_state() const { return {precision_, registers_}; }

    void restore_state(std::uint8_t precision, std::span<const std::uint8_t> registers) {
        if (precision != precision_) {
            throw std::invalid_argument(messages::kRestoreMismatchedPrecision);
        }
        if (registers.size() != registers_.size()) {
            throw std::invalid_argument(messages::kRestoreMismatchedRegisterCount);
        }
        if (std::any_of(registers.begin(), registers.end(),
                        [this](std::uint8_t value) { return value > max_rank(); })) {
            throw std::invalid_argument(messages::kRestoreInvalidRegisterValues);
        }
        std::copy(registers.begin(), registers.end(), registers_.begin());
    }

    static std::uint8_t checked_precision(std::uint8_t precision) {
        if (precision < kMinPrecision || precision > kMaxPrecision) {
            throw std::invalid_argument(messages::kHyperLogLogPrecisionRange);
        }
        return precision;
    }

    bool operator==(const HyperLogLog& other) const {
        return precision_ == other.precision_ && registers_ == other.registers_;
    }

    // A non-negative estimate as a count, truncated; saturating past the 64-bit range, which
    // only a sketch whose registers nearly all hold the largest rank reaches.
    static std::uint64_t as_count(double estimate) noexcept {
        constexpr double kBeyondRange = 18446744073709551616.0;  // 2^64
        if (estimate >= kBeyondRange) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(estimate);
    }

private:
    // How many registers hold each rank.
    using Histogram = std::array<std::uint64_t, 66>;

    Histogram register_histogram() const {
        Histogram histogram{};
        for (const std::uint8_t value : registers_) ++histogram[value];
        return histogram;
    }

    double unbiased_estimate(const Histogram& histogram) const {
        const auto m = static_cast<double>(registers_.size());
        const auto top = static_cast<std::size_t>(max_rank());
        double z = m * ertl_tau(1.0 - static_cast<double>(histogram[top]) / m);
        for (std::size_t rank = top - 1; rank >= 1; --rank) {
            z = 0.5 * (z + static_cast<double>(histogram[rank]));
        }
        z += m * ertl_sigma(static_cast<double>(histogram[0]) / m);
        return alpha() * m * m / z;
    }

    // sigma(x) = x + sum over k >= 1 of x^(2^k) 2^(k-1), x the share of empty registers.
    static double ertl_sigma(double x) {
        if (x == 1.0) return std::numeric_limits<double>::infinity();
        double y = 1.0;
        double z = x;
        double previous = 0.0;
        do {
            x *= x;
            previous = z;
            z += x * y;
            y += y;
        } while (z != previous);
        return z;
    }

    // tau(x) = (1 - x - sum over k >= 1 of (1 - x^(2^-k))^2 2^-k) / 3, x the share of registers
    // below the largest rank.
    static double ertl_tau(double x) {
        if (x == 0.0 || x == 1.0) return 0.0;
        double y = 1.0;
        double z = 1.0 - x;
        double previous = 0.0;
        do {
            x = std::sqrt(x);
            previous = z;
            y *= 0.5;
            const double gap = 1.0 - x;
            z -= gap * gap * y;
        } while (z != previous);
        return z / 3.0;
    }

    // Register and rank a block at a time, worked out where they can be several at once, then
    // each register raised in turn.
    template <auto Slots>
    void add_in_blocks(std::span<const std::uint64_t> items) noexcept {
        std::array<std::uint64_t, 256> slots;
        for (std::size_t start = 0; start < items.size(); start += slots.size()) {
            const std::size_t n = std::min(slots.size(), items.size() - start);
            run_kernel<Slots>(items.data() + start, slots.data(), n, unsigned{precision_});
            // Stores through the registers' bytes could alias anything, so their address is
            // read once here rather than after each one.
            std::uint8_t* const registers = registers_.data();
            for (std::size_t i = 0; i < n; ++i) raise(registers, slots[i]);
        }
    }

    static void raise(std::uint8_t* registers, std::uint64_t slot) noexcept {
        std::uint8_t& value = registers[slot >> 8];
        value = std::max(value, static_cast<std::uint8_t>(slot));
    }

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
