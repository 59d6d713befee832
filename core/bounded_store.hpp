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

#include "messages.hpp"
#include "store_state.hpp"

namespace tallyloom {

// Counts per logarithmic key for one sign of a DDSketch, capped at a fixed number of bins.
//
// A few thousand bins at most, so flat sorted arrays beat a node-based map. Most values of a
// stream land in one unbroken run of consecutive keys, found by subtraction; the store keeps
// the longest such run, and searches without branches for keys outside it.
// Each bin also keeps the value its key stands for: it depends only on the key (for a given
// accuracy), so the sketch computes it once per bin, not once per add.
class BoundedStore {
public:
    static constexpr std::size_t kDefaultCapacity = 1024;
    // Positions in the store must fit the 16 bits the run keeps for them.
    static constexpr std::size_t kMaxCapacity = 65536;
    static constexpr std::int64_t kMaxBinCount = std::numeric_limits<std::int64_t>::max();

    // The capacity is checked by the sketch, which owns the message.
    explicit BoundedStore(std::size_t capacity) noexcept
        : capacity_(static_cast<std::uint32_t>(capacity)) {}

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
        if (!keys_.empty()) {
            const std::int64_t offset = std::int64_t{key} - keys_[run_first_];
            if (offset >= 0 && offset <= run_extent_) {
                return {run_first_ + static_cast<std::size_t>(offset), true};
            }
        }
        const std::size_t position = lower_bound(key);
        return {position, position < keys_.size() && keys_[position] == key};
    }

    // Adds n >= 1 to the key's bin, at the slot that locate(key) gave since the last change,
    // creating it with the given representative if absent. A new bin past the capacity is
    // refused with `full_message`, which says what the caller was doing; nothing changes then.
    void add_count(Slot slot, std::int32_t key, std::int64_t n, double representative,
                   const char* full_message) {
        if (!slot.exists && keys_.size() >= capacity_) throw std::invalid_argument(full_message);
        if (slot.exists && kMaxBinCount - counts_[slot.position] < n) throw bin_overflow();
        if (!slot.exists) insert(slot.position, key, representative);
        counts_[slot.position] += n;
    }

    // Bins as parallel arrays in ascending key order, every count positive.
    struct Bins {
        std::span<const std::int32_t> keys;
        std::span<const std::int64_t> counts;
        std::span<const double> representatives;
    };
    Bins bins() const noexcept { return {keys_, counts_, representatives_}; }

    // What adding some bins would do, found without changing anything.
    struct Addition {
        enum class Refusal { kNone, kFull, kBinOverflow };
        std::size_t new_keys = 0;
        // Why adding the bins one by one in key order would stop, if it would.
        Refusal refusal = Refusal::kNone;
    };

    Addition plan(const Bins& added) const noexcept {
        Addition addition;
        if (keys_.empty()) {
            addition.new_keys = std::min<std::size_t>(added.keys.size(), capacity_);
            if (added.keys.size() > capacity_) addition.refusal = Addition::Refusal::kFull;
            return addition;
        }
        visit_slots(added.keys, [&](std::size_t i, Slot slot) {
            if (slot.exists) {
                if (kMaxBinCount - counts_[slot.position] < added.counts[i]) {
                    addition.refusal = Addition::Refusal::kBinOverflow;
                }
            } else if (keys_.size() + addition.new_keys >= capacity_) {
                addition.refusal = Addition::Refusal::kFull;
            } else {
                ++addition.new_keys;
            }
            return addition.refusal == Addition::Refusal::kNone;
        });
        return addition;
    }

    // Throws what adding the planned bins one by one would throw first, if anything.
    static void refuse(const Addition& addition, const char* full_message) {
        if (addition.refusal == Addition::Refusal::kFull) throw std::invalid_argument(full_message);
        if (addition.refusal == Addition::Refusal::kBinOverflow) throw bin_overflow();
    }

    // Makes room for an accepted addition; the bins stay as they are even if allocating fails.
    void reserve(const Addition& addition) {
        const std::size_t needed = keys_.size() + addition.new_keys;
        if (needed > keys_.capacity() || needed > counts_.capacity() ||
            needed > representatives_.capacity()) {
            grow_to(std::max(needed, std::min<std::size_t>(capacity_, 2 * keys_.size())));
        }
    }

    // Adds bins that plan() accepted into the room reserve() made. `added` may be this store's
    // own bins, which then are all present and only doubled.
    void add(const Bins& added, const Addition& addition) noexcept {
        if (addition.new_keys == 0) {
            visit_slots(added.keys, [&](std::size_t i, Slot slot) {
                counts_[slot.position] += added.counts[i];
                return true;
            });
            return;
        }
        if (keys_.empty()) {
            keys_.assign(added.keys.begin(), added.keys.end());
            counts_.assign(added.counts.begin(), added.counts.end());
            representatives_.assign(added.representatives.begin(), added.representatives.end());
            find_longest_run();
            return;
        }
        // Merged from the back, so every bin moves once, into room that is already there.
        std::size_t mine = keys_.size();
        std::size_t theirs = added.keys.size();
        std::size_t to = mine + addition.new_keys;
        keys_.resize(to);
        counts_.resize(to);
        representatives_.resize(to);
        while (theirs > 0) {
            --to;
            const std::int32_t key = added.keys[theirs - 1];
            if (mine > 0 && keys_[mine - 1] >= key) {
                --mine;
                const bool shared = keys_[mine] == key;
                keys_[to] = keys_[mine];
                counts_[to] = counts_[mine] + (shared ? added.counts[theirs - 1] : 0);
                representatives_[to] = representatives_[mine];
                if (shared) --theirs;
            } else {
                --theirs;
                keys_[to] = key;
                counts_[to] = added.counts[theirs];
                representatives_[to] = added.representatives[theirs];
            }
        }
        find_longest_run();
    }

    void clear() noexcept {
        keys_.clear();
        counts_.clear();
        representatives_.clear();
        run_first_ = run_extent_ = 0;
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
                throw std::invalid_argument(messages::kDDSketchEmptyStoreHasBins);
            }
            return 0;
        }
        if (state.counts.empty() || state.counts.size() != state.indexes.size() ||
            state.counts.size() > capacity_) {
            throw std::invalid_argument(messages::kDDSketchStoreSizeInvalid);
        }
        if (state.min_index > state.max_index) {
            throw std::invalid_argument(messages::kRestoreMinIndexAboveMax);
        }
        if (state.min_index != state.indexes.front() || state.max_index != state.indexes.back()) {
            throw std::invalid_argument(messages::kDDSketchExtremaIndexesNotBins);
        }
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < state.counts.size(); ++i) {
            if (i > 0 && state.indexes[i - 1] >= state.indexes[i]) {
                throw std::invalid_argument(messages::kDDSketchRestoredIndexesStrictlyIncreasing);
            }
            if (state.counts[i] <= 0) {
                throw std::invalid_argument(messages::kDDSketchRestoredBinCountsPositive);
            }
            const auto count = static_cast<std::uint64_t>(state.counts[i]);
            if (std::numeric_limits<std::uint64_t>::max() - sum < count) {
                throw std::invalid_argument(messages::kDDSketchBinTotalsOverflow);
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
        find_longest_run();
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

    // Calls visit(i, slot of keys[i]) for ascending keys while it returns true: by one walk
    // through the store when the keys are many, else by a search for each.
    template <typename Visit>
    void visit_slots(std::span<const std::int32_t> keys, Visit&& visit) const noexcept {
        const bool walk = keys.size() * 16 >= keys_.size();
        std::size_t position = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            Slot slot;
            if (walk) {
                while (position < keys_.size() && keys_[position] < keys[i]) ++position;
                slot = {position, position < keys_.size() && keys_[position] == keys[i]};
            } else {
                slot = locate(keys[i]);
            }
            if (!visit(i, slot)) return;
        }
    }

    static std::overflow_error bin_overflow() {
        return std::overflow_error(messages::kDDSketchBinCountOverflow);
    }

    // Grows all three arrays before touching any, so a failed allocation changes nothing.
    void grow_to(std::size_t capacity) {
        keys_.reserve(capacity);
        counts_.reserve(capacity);
        representatives_.reserve(capacity);
    }

    void insert(std::size_t position, std::int32_t key, double representative) {
        if (keys_.size() == keys_.capacity() || counts_.size() == counts_.capacity() ||
            representatives_.size() == representatives_.capacity()) {
            grow_to(std::min<std::size_t>(capacity_, std::max<std::size_t>(8, 2 * keys_.size())));
        }
        const auto at = static_cast<std::ptrdiff_t>(position);
        keys_.insert(keys_.begin() + at, key);
        counts_.insert(counts_.begin() + at, 0);
        representatives_.insert(representatives_.begin() + at, representative);
        track_run_after_insert(position);
    }

    bool consecutive(std::size_t position) const noexcept {
        return std::int64_t{keys_[position]} + 1 == keys_[position + 1];
    }

    // The run through `position`: scans outward, stepping over the kept run at once.
    std::pair<std::size_t, std::size_t> run_through(std::size_t position) const noexcept {
        const std::size_t kept_last = std::size_t{run_first_} + run_extent_;
        std::size_t first = position;
        while (first > 0 && consecutive(first - 1))
            first = first - 1 == kept_last ? run_first_ : first - 1;
        std::size_t last = position;
        while (last + 1 < keys_.size() && consecutive(last))
            last = last + 1 == run_first_ ? kept_last : last + 1;
        return {first, last};
    }

    // Only the run through a new key can outgrow the kept one, which is a longest run.
    void track_run_after_insert(std::size_t position) noexcept {
        if (keys_.size() == 1) {
            run_first_ = run_extent_ = 0;
            return;
        }
        if (position <= run_first_) ++run_first_;
        const auto [first, last] = run_through(position);
        if (last - first > run_extent_) keep_run(first, last);
    }

    // Without a branch on where runs break, which restored keys make unpredictable.
    void find_longest_run() noexcept {
        std::size_t best_first = 0;
        std::size_t best_extent = 0;
        std::size_t first = 0;
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            const bool ends = i + 1 == keys_.size() || !consecutive(i);
            const bool longer = ends && i - first > best_extent;
            best_first = longer ? first : best_first;
            best_extent = longer ? i - first : best_extent;
            first = ends ? i + 1 : first;
        }
        keep_run(best_first, best_first + best_extent);
    }

    void keep_run(std::size_t first, std::size_t last) noexcept {
        run_first_ = static_cast<std::uint16_t>(first);
        run_extent_ = static_cast<std::uint16_t>(last - first);
    }

    std::vector<std::int32_t> keys_;
    std::vector<std::int64_t> counts_;
    std::vector<double> representatives_;
    std::uint32_t capacity_;
    // The longest run of consecutive keys: positions run_first_ to run_first_ + run_extent_.
    std::uint16_t run_first_ = 0;
    std::uint16_t run_extent_ = 0;
};

}  // namespace tallyloom
