#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <vector>

#include "store_state.hpp"

namespace tallyloom {

// Counts per logarithmic key for one sign of a DDSketch, capped at a fixed number of bins.
//
// At most 1,024 bins, so a flat sorted array with binary search is both smaller and faster
// than a node-based map. Each bin also carries the value its key stands for: it depends only
// on the key (for a given accuracy), so the sketch computes it once per bin, not once per add.
class BoundedStore {
public:
    static constexpr std::size_t kCapacity = 1024;
    static constexpr std::int64_t kMaxBinCount = std::numeric_limits<std::int64_t>::max();

    struct Bin {
        std::int32_t key;
        std::int64_t count;
        double representative;
    };

    bool empty() const noexcept { return empty_; }
    std::int32_t min_index() const noexcept { return min_index_; }
    std::int32_t max_index() const noexcept { return max_index_; }
    std::size_t size() const noexcept { return bins_.size(); }
    // Ascending key order; walk it backwards for descending order.
    std::span<const Bin> bins() const noexcept { return bins_; }

    // The bin holding the key, or nullptr.
    const Bin* find(std::int32_t key) const noexcept {
        const auto position = lower_bound(key);
        return holds(position, key) ? &bins_[position] : nullptr;
    }

    bool has_capacity_for(std::int32_t key) const noexcept {
        return find(key) != nullptr || bins_.size() < kCapacity;
    }

    bool can_increment(std::int32_t key) const noexcept {
        const Bin* bin = find(key);
        return bin == nullptr || bin->count < kMaxBinCount;
    }

    // Adds n >= 1 to the key's bin, creating it with the given representative if absent.
    std::int64_t add_count(std::int32_t key, std::int64_t n, double representative) {
        const auto position = lower_bound(key);
        const bool exists = holds(position, key);
        if (!exists && bins_.size() >= kCapacity) {
            throw std::invalid_argument(
                "DDSketch: occupied bucket count exceeds bounded sparse-store capacity");
        }
        if (exists && kMaxBinCount - bins_[position].count < n) {
            throw std::overflow_error("DDSketch: bin count overflow");
        }
        if (!exists) {
            // Inserting first keeps the store unchanged if the allocation fails.
            bins_.insert(bins_.begin() + static_cast<std::ptrdiff_t>(position),
                         Bin{key, 0, representative});
        }
        Bin& bin = bins_[position];
        bin.count += n;
        if (empty_) {
            min_index_ = max_index_ = key;
            empty_ = false;
        } else {
            min_index_ = std::min(min_index_, key);
            max_index_ = std::max(max_index_, key);
        }
        return bin.count;
    }

    // Stops at the first failing bin, leaving earlier ones added: callers merge into a copy.
    void merge_from(const BoundedStore& source) {
        for (const Bin& bin : source.bins_) add_count(bin.key, bin.count, bin.representative);
    }

    void clear() noexcept {
        bins_.clear();
        min_index_ = max_index_ = 0;
        empty_ = true;
    }

    StoreState export_state() const {
        StoreState state;
        state.indexes.reserve(bins_.size());
        state.counts.reserve(bins_.size());
        for (const Bin& bin : bins_) {
            state.indexes.push_back(bin.key);
            state.counts.push_back(bin.count);
        }
        state.min_index = min_index_;
        state.max_index = max_index_;
        state.empty = empty_;
        return state;
    }

    // Checks a snapshot without touching any store; returns the sum of its counts.
    static std::uint64_t validate(const StoreState& state) {
        if (state.empty) {
            if (!state.indexes.empty() || !state.counts.empty()) {
                throw std::invalid_argument("Empty DDSketch store must not contain bins");
            }
            return 0;
        }
        if (state.counts.empty() || state.counts.size() != state.indexes.size() ||
            state.counts.size() > kCapacity) {
            throw std::invalid_argument("DDSketch store has an invalid bounded size");
        }
        if (state.min_index > state.max_index) {
            throw std::invalid_argument("Cannot restore state with min_index > max_index");
        }
        if (state.min_index != state.indexes.front() || state.max_index != state.indexes.back()) {
            throw std::invalid_argument("DDSketch min/max indexes must reference positive bins");
        }
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < state.counts.size(); ++i) {
            if (i > 0 && state.indexes[i - 1] >= state.indexes[i]) {
                throw std::invalid_argument("DDSketch restored indexes must be strictly increasing");
            }
            if (state.counts[i] <= 0) {
                throw std::invalid_argument("DDSketch restored bin counts must be positive");
            }
            const auto count = static_cast<std::uint64_t>(state.counts[i]);
            if (std::numeric_limits<std::uint64_t>::max() - sum < count) {
                throw std::invalid_argument("DDSketch bin totals overflow");
            }
            sum += count;
        }
        return sum;
    }

    // Replaces the bins by a snapshot that validate() accepted.
    template <typename RepresentativeOf>
    void restore(const StoreState& state, RepresentativeOf representative_of) {
        std::vector<Bin> bins;
        bins.reserve(state.indexes.size());
        for (std::size_t i = 0; i < state.indexes.size(); ++i) {
            bins.push_back(Bin{state.indexes[i], state.counts[i], representative_of(state.indexes[i])});
        }
        bins_ = std::move(bins);
        min_index_ = state.min_index;
        max_index_ = state.max_index;
        empty_ = state.empty;
    }

private:
    std::size_t lower_bound(std::int32_t key) const noexcept {
        const auto it = std::lower_bound(bins_.begin(), bins_.end(), key,
                                         [](const Bin& bin, std::int32_t k) { return bin.key < k; });
        return static_cast<std::size_t>(it - bins_.begin());
    }
    bool holds(std::size_t position, std::int32_t key) const noexcept {
        return position < bins_.size() && bins_[position].key == key;
    }

    std::vector<Bin> bins_;
    std::int32_t min_index_ = 0;
    std::int32_t max_index_ = 0;
    bool empty_ = true;
};

}  // namespace tallyloom
