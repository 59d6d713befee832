#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "store_state.hpp"

namespace tallyloom {

// Counts per logarithmic key for one sign of a DDSketch, capped at a fixed number of bins.
//
// A few thousand bins at most, so flat sorted arrays searched without branches beat a
// node-based map.
// Each bin also keeps the value its key stands for: it depends only on the key (for a given
// accuracy), so the sketch computes it once per bin, not once per add.
class BoundedStore {
public:
    static constexpr std::size_t kDefaultCapacity = 1024;
    // Positions must fit the 16 bits RecentKeys keeps for them.
    static constexpr std::size_t kMaxCapacity = 65536;
    static constexpr std::int64_t kMaxBinCount = std::numeric_limits<std::int64_t>::max();

    // The capacity is checked by the sketch, which owns the message.
    explicit BoundedStore(std::size_t capacity) noexcept : capacity_(capacity) {}

    // Where a key's bin is, or would be inserted.
    struct Slot {
        std::size_t position;
        bool exists;
    };

    std::size_t size() const noexcept { return keys_.size(); }
    std::size_t capacity() const noexcept { return capacity_; }
    // Parallel arrays in ascending key order; walk them backwards for descending order.
    std::span<const std::int32_t> keys() const noexcept { return keys_; }
    std::span<const std::int64_t> counts() const noexcept { return counts_; }
    std::span<const double> representatives() const noexcept { return representatives_; }

    Slot locate(std::int32_t key) const noexcept {
        const std::size_t n = keys_.size();
        // Occupied keys are usually one unbroken run, where the offset is the position.
        if (n != 0) {
            const std::int32_t lowest = keys_.front();
            const std::int32_t highest = keys_.back();
            if (static_cast<std::int64_t>(highest) - lowest + 1 == static_cast<std::int64_t>(n)) {
                if (key < lowest) return {0, false};
                if (key > highest) return {n, false};
                return {static_cast<std::size_t>(static_cast<std::int64_t>(key) - lowest), true};
            }
        }
        const std::size_t position = lower_bound(key);
        return {position, position < n && keys_[position] == key};
    }

    // Adds n >= 1 to the key's bin, at the slot that locate(key) gave since the last change,
    // creating it with the given representative if absent. A new bin past the capacity is
    // refused with `full_message`, which says what the caller was doing; nothing changes then.
    void add_count(Slot slot, std::int32_t key, std::int64_t n, double representative,
                   const char* full_message) {
        if (!slot.exists && keys_.size() >= capacity_) throw std::invalid_argument(full_message);
        if (slot.exists && kMaxBinCount - counts_[slot.position] < n) {
            throw std::overflow_error("DDSketch: bin count overflow");
        }
        if (!slot.exists) insert(slot.position, key, representative);
        counts_[slot.position] += n;
    }

    // Stops at the first failing bin, leaving earlier ones added: callers merge into a copy.
    void merge_from(const BoundedStore& source) {
        for (std::size_t i = 0; i < source.size(); ++i) {
            const std::int32_t key = source.keys_[i];
            add_count(locate(key), key, source.counts_[i], source.representatives_[i],
                      "DDSketch: occupied bucket count exceeds bounded sparse-store capacity");
        }
    }

    void clear() noexcept {
        keys_.clear();
        counts_.clear();
        representatives_.clear();
    }

    // Every bin holds a positive count, so the occupied keys are exactly the stored ones.
    StoreState export_state() const {
        if (keys_.empty()) return StoreState{};
        return StoreState{keys_, counts_, keys_.front(), keys_.back(), false};
    }

    // Checks a snapshot against this store's capacity without touching any store; returns the
    // sum of its counts.
    std::uint64_t validate(const StoreState& state) const {
        if (state.empty) {
            if (!state.indexes.empty() || !state.counts.empty()) {
                throw std::invalid_argument("Empty DDSketch store must not contain bins");
            }
            return 0;
        }
        if (state.counts.empty() || state.counts.size() != state.indexes.size() ||
            state.counts.size() > capacity_) {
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
                throw std::invalid_argument(
                    "DDSketch restored indexes must be strictly increasing");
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
        std::vector<double> representatives;
        representatives.reserve(state.indexes.size());
        for (const std::int32_t key : state.indexes)
            representatives.push_back(representative_of(key));
        std::vector<std::int32_t> keys = state.indexes;
        std::vector<std::int64_t> counts = state.counts;
        keys_ = std::move(keys);
        counts_ = std::move(counts);
        representatives_ = std::move(representatives);
    }

private:
    // Branch-free, since the probes of a stream of values are unpredictable.
    std::size_t lower_bound(std::int32_t key) const noexcept {
        const std::int32_t* base = keys_.data();
        std::size_t n = keys_.size();
        if (n == 0) return 0;
        while (n > 1) {
            const std::size_t half = n / 2;
            base = base[half - 1] < key ? base + half : base;
            n -= half;
        }
        return static_cast<std::size_t>(base - keys_.data()) + (*base < key ? 1 : 0);
    }

    // Grows all three arrays before touching any, so a failed allocation changes nothing.
    void insert(std::size_t position, std::int32_t key, double representative) {
        if (keys_.size() == keys_.capacity() || counts_.size() == counts_.capacity() ||
            representatives_.size() == representatives_.capacity()) {
            const std::size_t capacity =
                std::min(capacity_, std::max<std::size_t>(8, 2 * keys_.size()));
            keys_.reserve(capacity);
            counts_.reserve(capacity);
            representatives_.reserve(capacity);
        }
        const auto at = static_cast<std::ptrdiff_t>(position);
        keys_.insert(keys_.begin() + at, key);
        counts_.insert(counts_.begin() + at, 0);
        representatives_.insert(representatives_.begin() + at, representative);
    }

    std::size_t capacity_;
    std::vector<std::int32_t> keys_;
    std::vector<std::int64_t> counts_;
    std::vector<double> representatives_;
};

// Remembers where recently seen keys sit in a store, for a run of lookups during which the
// store only grows. A new bin shifts positions, so then it forgets everything; after the first
// values of a stream new bins are rare, and a batch then finds most keys here in one probe.
class RecentKeys {
public:
    explicit RecentKeys(const BoundedStore& store) noexcept : store_(store) { forget(); }

    BoundedStore::Slot locate(std::int32_t key) noexcept {
        if (store_.size() != size_seen_) forget();
        Entry& entry = entries_[static_cast<std::uint32_t>(key) % kEntries];
        if (entry.known && entry.key == key) return {entry.position, true};
        const BoundedStore::Slot slot = store_.locate(key);
        if (slot.exists) entry = Entry{key, static_cast<std::uint16_t>(slot.position), true};
        return slot;
    }

private:
    // Consecutive keys fill distinct entries, so a run of up to this many keys never collides.
    static constexpr std::size_t kEntries = 256;
    struct Entry {
        std::int32_t key;
        std::uint16_t position;
        bool known;
    };

    void forget() noexcept {
        entries_.fill(Entry{0, 0, false});
        size_seen_ = store_.size();
    }

    const BoundedStore& store_;
    std::size_t size_seen_ = 0;
    std::array<Entry, kEntries> entries_;
};

}  // namespace tallyloom
