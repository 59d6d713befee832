// What a DDSketch batch adds, counted by key before the sketch changes: for each sign, a window
// of counts by key, and a table of the keys of the narrow ranges of magnitudes the batch met.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bounded_store.hpp"

namespace tallyloom {

// Counts by key within a batch, densely while the keys stay close together, each with its
// key's representative (0.0 until set).
class KeyWindow {
public:
    // Makes room for the key; false when the window would have to span more than `widest` keys.
    bool include(std::int32_t key, std::size_t widest) {
        return slot(key) < counts_.size() || widen(key, widest);
    }

    // Of an included key.
    std::int64_t& count(std::int32_t key) noexcept { return counts_[slot(key)]; }
    double& representative(std::int32_t key) noexcept { return representatives_[slot(key)]; }

    // Turns the counts into bins once the counting is over.
    void finish() {
        std::size_t kept = 0;
        for (const std::int64_t count : counts_) kept += count != 0 ? 1 : 0;
        keys_.reserve(kept);
        kept = 0;
        for (std::size_t at = 0; at < counts_.size(); ++at) {
            if (counts_[at] == 0) continue;
            keys_.push_back(static_cast<std::int32_t>(lowest_ + static_cast<std::int64_t>(at)));
            counts_[kept] = counts_[at];
            representatives_[kept] = representatives_[at];
            ++kept;
        }
        counts_.resize(kept);
        representatives_.resize(kept);
    }

    // In place of counting and finish(), how a window is filled from the counts of another:
    // `fill(keys, counts, representatives)` writes at most `most` bins there and says how many.
    template <typename Fill>
    void fill(std::size_t most, Fill&& fill) {
        keys_.resize(most);
        counts_.resize(most);
        representatives_.resize(most);
        const std::size_t kept = fill(keys_.data(), counts_.data(), representatives_.data());
        keys_.resize(kept);
        counts_.resize(kept);
        representatives_.resize(kept);
    }

    BoundedStore::Bins bins() const noexcept { return {keys_, counts_, representatives_}; }

private:
    // Past the end for a key outside the window.
    std::size_t slot(std::int32_t key) const noexcept {
        return static_cast<std::size_t>(std::int64_t{key} - lowest_);
    }

    // Room to spare on the side that grew, so a batch drifting one way widens rarely.
    bool widen(std::int32_t key, std::size_t widest) {
        const auto size = static_cast<std::int64_t>(counts_.size());
        const std::int64_t low = size == 0 ? key : std::min<std::int64_t>(lowest_, key);
        const std::int64_t high = size == 0 ? key : std::max<std::int64_t>(lowest_ + size - 1, key);
        const std::int64_t needed = high - low + 1;
        if (needed > static_cast<std::int64_t>(widest)) return false;
        const std::int64_t wider =
            std::min(static_cast<std::int64_t>(widest), std::max(needed, 2 * size) + 16);
        const std::int64_t lowest = size == 0       ? key - (wider - 1) / 2
                                    : key < lowest_ ? high - wider + 1
                                                    : lowest_;
        std::vector<std::int64_t> counts(static_cast<std::size_t>(wider));
        std::vector<double> representatives(static_cast<std::size_t>(wider));
        const auto shift = static_cast<std::ptrdiff_t>(lowest_ - lowest);
        std::copy(counts_.begin(), counts_.end(), counts.begin() + shift);
        std::copy(representatives_.begin(), representatives_.end(),
                  representatives.begin() + shift);
        counts_ = std::move(counts);
        representatives_ = std::move(representatives);
        lowest_ = lowest;
        return true;
    }

    std::int64_t lowest_ = 0;
    std::vector<std::int64_t> counts_;
    std::vector<double> representatives_;
    std::vector<std::int32_t> keys_;  // filled by finish()
};

// The magnitudes sharing their exponent and first mantissa bits, whose key the table gives
// without a logarithm: `key`, or key + 1 for magnitudes whose bits are above `threshold`.
struct KeyBucket {
    enum class State : std::uint8_t { kUnbuilt, kClean, kExact };
    std::uint64_t threshold = 0;
    std::int32_t key = 0;
    // kClean: the key is right, and the representative accurate enough, for every magnitude of
    // the bucket more than kZone steps from the threshold. kExact: work each one out.
    State state = State::kUnbuilt;
};

// A key boundary, exp(k / multiplier), is computed with a relative error within 1e-13 (the
// quotient rounds once, exp errs by an ulp), and the key of a magnitude m, worked out as
// ceil(log(m) * multiplier), can differ from the exact one only within 3.4e-16 |log m| < 2.6e-13
// of a boundary: under 2,400 steps of the double's bits. This many steps either side of a
// boundary leave room for both several times over.
inline constexpr std::uint64_t kZone = std::uint64_t{1} << 16;

// The buckets of one sign, over whole octaves of normal magnitudes.
class KeyTable {
public:
    static constexpr std::size_t kMostBuckets = std::size_t{1} << 16;

    // Buckets share `bits` leading mantissa bits; no bucket is ever made for 0 bits.
    void start(unsigned bits) noexcept { bits_ = bits; }

    const KeyBucket* find(std::uint64_t magnitude) const noexcept {
        const std::uint64_t index = (magnitude >> (52 - bits_)) - first_;
        return index < buckets_.size() ? &buckets_[index] : nullptr;
    }

    // The bucket of a normal magnitude, made room for with its whole octave; nullptr for a
    // magnitude that is not normal or when the table would outgrow kMostBuckets.
    KeyBucket* cover(std::uint64_t magnitude) {
        const std::uint64_t exponent = magnitude >> 52;
        if (bits_ == 0 || exponent == 0 || exponent >= 0x7ff) return nullptr;
        const std::uint64_t octave_first = exponent << bits_;
        const std::uint64_t octave_end = (exponent + 1) << bits_;
        const std::uint64_t first =
            buckets_.empty() ? octave_first : std::min(first_, octave_first);
        const std::uint64_t end =
            buckets_.empty() ? octave_end : std::max(first_ + buckets_.size(), octave_end);
        if (end - first > kMostBuckets) return nullptr;
        if (first != first_ || end - first != buckets_.size()) {
            std::vector<KeyBucket> buckets(end - first);
            std::copy(buckets_.begin(), buckets_.end(),
                      buckets.begin() + static_cast<std::ptrdiff_t>(first_ - first));
            buckets_ = std::move(buckets);
            first_ = first;
        }
        return &buckets_[(magnitude >> (52 - bits_)) - first_];
    }

    // The bits of the lowest and the highest magnitude in a bucket of this table.
    std::uint64_t lowest(const KeyBucket& bucket) const noexcept {
        return (first_ + static_cast<std::uint64_t>(&bucket - buckets_.data())) << (52 - bits_);
    }
    std::uint64_t highest(const KeyBucket& bucket) const noexcept {
        return lowest(bucket) + ((std::uint64_t{1} << (52 - bits_)) - 1);
    }

private:
    unsigned bits_ = 0;
    std::uint64_t first_ = 0;  // the index of buckets_[0]: magnitude >> (52 - bits_)
    std::vector<KeyBucket> buckets_;
};

}  // namespace tallyloom
