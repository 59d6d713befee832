// Heavy hitters: the Space-Saving summary (Metwally, Agrawal and El Abbadi) with weights, merged
// by the mergeable-summaries rule (Agarwal et al.), over keys that are byte strings of three kinds.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hash.hpp"

namespace tallyloom {

// Keys of different kinds never compare equal; across kinds, integers come first, then bytes,
// then text. An integer key is its eight big-endian bytes, so byte order is numeric order.
enum class KeyKind : std::uint8_t { integer = 0, bytes = 1, text = 2 };

struct KeyView {
    KeyKind kind;
    std::string_view bytes;

    friend auto operator<=>(const KeyView&, const KeyView&) = default;
    friend bool operator==(const KeyView&, const KeyView&) = default;
};

struct TopKEntry {
    KeyKind kind;
    std::string bytes;
    std::int64_t count;
    std::int64_t error;

    KeyView key() const noexcept { return {kind, bytes}; }
};

// The big-endian form of an integer key; the caller keeps the buffer alive.
inline KeyView integer_key(std::uint64_t value, char (&buffer)[8]) noexcept {
    for (int i = 7; i >= 0; --i) {
        buffer[i] = static_cast<char>(value & 0xffU);
        value >>= 8;
    }
    return {KeyKind::integer, std::string_view(buffer, 8)};
}

inline std::uint64_t integer_of(std::string_view bytes) noexcept {
    std::uint64_t value = 0;
    for (const char byte : bytes) value = (value << 8) | static_cast<unsigned char>(byte);
    return value;
}

// Every counter is an upper bound of its key's true count, and count - error a lower bound.
// A key that is not monitored occurred at most floor() times, and floor() <= total / capacity, so
// every key above that share is monitored. All of it holds after merges too, because no merge
// raises the sum of the counts above the total.
class TopK {
public:
    static constexpr std::int64_t kMaxTotal = std::numeric_limits<std::int64_t>::max();
    static constexpr std::size_t kMaxCapacity = std::size_t{1} << 20;
    static constexpr std::size_t kMaxKeyBytes = 1024;

    explicit TopK(std::uint64_t capacity = 1024)
        : capacity_(checked_capacity(capacity)),
          slots_(std::bit_ceil(2 * capacity_), 0),
          slot_mask_(slots_.size() - 1) {}

    void add(KeyView key, std::int64_t count) {
        check_key(key);
        check_count(count);
        if (kMaxTotal - total_ < count) throw std::overflow_error("TopK: total overflow");
        count_in(key, count);
        total_ += count;
    }

    // All or nothing: every key and count is checked before the first is counted. `counts` is
    // null, for a count of one each, or holds one count per key.
    void add_batch(std::span<const KeyView> keys, const std::int64_t* counts) {
        std::int64_t added = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            check_key(keys[i]);
            const std::int64_t count = counts == nullptr ? 1 : counts[i];
            check_count(count);
            if (kMaxTotal - total_ - added < count) {
                throw std::overflow_error("TopK: total overflow");
            }
            added += count;
        }
        for (std::size_t i = 0; i < keys.size(); ++i) {
            count_in(keys[i], counts == nullptr ? 1 : counts[i]);
        }
        total_ += added;
    }

    // Upper bound of the key's count: its counter, or floor() for a key not monitored.
    std::int64_t estimate(KeyView key) const {
        check_key(key);
        const std::size_t slot = find(key, hash_of(key));
        return slots_[slot] == 0 ? floor() : counters_[counter_at(slot)].count;
    }

    // At most n entries, by count descending, then by key.
    std::vector<TopKEntry> top(std::size_t n) const {
        std::vector<std::uint32_t> order(counters_.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        const auto first = [this](std::uint32_t a, std::uint32_t b) {
            const Counter& x = counters_[a];
            const Counter& y = counters_[b];
            return x.count != y.count ? x.count > y.count : x.key() < y.key();
        };
        const std::size_t shown = std::min(n, order.size());
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown),
                          order.end(), first);
        std::vector<TopKEntry> entries;
        entries.reserve(shown);
        for (std::size_t i = 0; i < shown; ++i) entries.push_back(counters_[order[i]].entry());
        return entries;
    }

    // All or nothing; `other` may be this summary itself.
    void merge(const TopK& other) {
        if (capacity_ != other.capacity_) {
            throw std::invalid_argument("TopK::merge: capacity mismatch");
        }
        if (kMaxTotal - total_ < other.total_) {
            throw std::overflow_error("TopK: total overflow during merge");
        }
        // A key missing from one side occurred there at most that side's floor times.
        const std::int64_t own_floor = floor();
        const std::int64_t other_floor = other.floor();
        std::vector<TopKEntry> merged;
        merged.reserve(counters_.size() + other.counters_.size());
        for (const Counter& counter : counters_) {
            const KeyView key = counter.key();
            const std::size_t slot = other.find(key, counter.hash);
            const bool shared = other.slots_[slot] != 0;
            const Counter* twin = shared ? &other.counters_[other.counter_at(slot)] : nullptr;
            merged.push_back({counter.kind, counter.bytes,
                              counter.count + (shared ? twin->count : other_floor),
                              counter.error + (shared ? twin->error : other_floor)});
        }
        for (const Counter& counter : other.counters_) {
            if (slots_[find(counter.key(), counter.hash)] != 0) continue;
            merged.push_back({counter.kind, counter.bytes, counter.count + own_floor,
                              counter.error + own_floor});
        }
        TopK result(capacity_);
        result.replace(keep_largest(std::move(merged)), total_ + other.total_);
        *this = std::move(result);
    }

    void reset() noexcept {
        counters_.clear();
        heap_.clear();
        std::fill(slots_.begin(), slots_.end(), 0);
        total_ = 0;
    }

    // The counters in no particular order; top(size()) orders them.
    std::vector<TopKEntry> export_entries() const {
        std::vector<TopKEntry> entries;
        entries.reserve(counters_.size());
        for (const Counter& counter : counters_) entries.push_back(counter.entry());
        return entries;
    }

    // Validates the whole snapshot before replacing anything: only a state some sequence of
    // adds and merges could reach is taken, so the guarantees hold for what it answers next.
    void restore_state(std::int64_t total, std::vector<TopKEntry> entries) {
        // The reader bounds the entries before reading them; this guards the table.
        if (entries.size() > capacity_) {
            throw std::invalid_argument("TopK state: more entries than the capacity");
        }
        std::int64_t sum = 0;
        std::int64_t smallest = kMaxTotal;
        std::int64_t largest_error = 0;
        for (const TopKEntry& entry : entries) {
            check_key(entry.key());
            if (entry.count < 1 || entry.error < 0 || entry.error >= entry.count) {
                throw std::invalid_argument("TopK state: each entry needs 0 <= error < count");
            }
            if (total - sum < entry.count) {
                throw std::invalid_argument("TopK state: counts exceed the total");
            }
            sum += entry.count;
            smallest = std::min(smallest, entry.count);
            largest_error = std::max(largest_error, entry.error);
        }
        // Below capacity nothing was ever evicted: the counts are exact and add up.
        const bool full = entries.size() == capacity_;
        if (!full && sum != total) {
            throw std::invalid_argument("TopK state: counts do not add up to the total");
        }
        if (largest_error > (full ? smallest : 0)) {
            throw std::invalid_argument("TopK state: an error exceeds the smallest count");
        }
        const std::size_t given = entries.size();
        TopK restored(capacity_);
        restored.replace(std::move(entries), total);
        if (restored.counters_.size() != given) {
            throw std::invalid_argument("TopK state: a key appears twice");
        }
        *this = std::move(restored);
    }

    std::uint64_t capacity() const noexcept { return capacity_; }
    std::uint64_t size() const noexcept { return counters_.size(); }
    std::int64_t total() const noexcept { return total_; }

    // The most any key that is not monitored can have occurred.
    std::int64_t floor() const noexcept {
        return counters_.size() == capacity_ ? counters_[heap_.front()].count : 0;
    }

    friend bool operator==(const TopK& a, const TopK& b) {
        if (a.capacity_ != b.capacity_ || a.total_ != b.total_ ||
            a.counters_.size() != b.counters_.size()) {
            return false;
        }
        return std::all_of(a.counters_.begin(), a.counters_.end(), [&b](const Counter& counter) {
            const std::size_t slot = b.find(counter.key(), counter.hash);
            if (b.slots_[slot] == 0) return false;
            const Counter& twin = b.counters_[b.counter_at(slot)];
            return twin.count == counter.count && twin.error == counter.error;
        });
    }

private:
    struct Counter {
        KeyKind kind;
        std::string bytes;
        std::uint64_t hash;
        std::int64_t count;
        std::int64_t error;
        std::uint32_t heap_position;

        KeyView key() const noexcept { return {kind, bytes}; }
        TopKEntry entry() const { return {kind, bytes, count, error}; }
    };

    static std::size_t checked_capacity(std::uint64_t capacity) {
        if (capacity == 0 || capacity > kMaxCapacity) {
            throw std::invalid_argument("TopK: capacity must be in [1, 1048576]");
        }
        return static_cast<std::size_t>(capacity);
    }

    static void check_key(KeyView key) {
        if (key.bytes.size() > kMaxKeyBytes) {
            throw std::invalid_argument("TopK: keys are limited to 1024 bytes");
        }
    }

    static void check_count(std::int64_t count) {
        if (count < 1) throw std::invalid_argument("TopK: count must be strictly positive");
    }

    // Word at a time, then the shared finalizer: the table needs speed and spread, not a stable
    // or portable value, since nothing a caller sees depends on it.
    static std::uint64_t hash_of(KeyView key) noexcept {
        std::uint64_t hash = (static_cast<std::uint64_t>(key.kind) << 56) ^ key.bytes.size();
        const char* data = key.bytes.data();
        std::size_t left = key.bytes.size();
        for (; left >= 8; left -= 8, data += 8) {
            std::uint64_t word;
            std::memcpy(&word, data, 8);
            hash = (hash ^ word) * 0x9e3779b97f4a7c15ULL;
            hash ^= hash >> 29;
        }
        std::uint64_t tail = 0;
        std::memcpy(&tail, data, left);
        return fmix64(hash ^ tail);
    }

    // Slots hold the counter's position + 1 in the low half and the hash's high half above it,
    // so a probe reads a counter only when the high halves agree.
    static std::uint64_t tag_of(std::uint64_t hash) noexcept { return hash & ~0xffffffffULL; }
    static std::uint32_t counter_at_slot(std::uint64_t slot) noexcept {
        return static_cast<std::uint32_t>(slot & 0xffffffffU) - 1;
    }
    std::uint32_t counter_at(std::size_t slot) const noexcept {
        return counter_at_slot(slots_[slot]);
    }

    // The key's slot, or the empty slot where it would go. At most half the slots are used.
    std::size_t find(KeyView key, std::uint64_t hash) const noexcept {
        const std::uint64_t tag = tag_of(hash);
        for (std::size_t slot = hash & slot_mask_;; slot = (slot + 1) & slot_mask_) {
            const std::uint64_t held = slots_[slot];
            if (held == 0) return slot;
            if ((held & ~0xffffffffULL) == tag && counters_[counter_at_slot(held)].key() == key) {
                return slot;
            }
        }
    }

    // Linear probing without tombstones: later members of the run move back into the hole.
    void erase_slot(std::size_t hole) noexcept {
        for (std::size_t slot = (hole + 1) & slot_mask_; slots_[slot] != 0;
             slot = (slot + 1) & slot_mask_) {
            const std::size_t home = counters_[counter_at(slot)].hash & slot_mask_;
            // Moves back unless its home lies cyclically in (hole, slot].
            if (((slot - home) & slot_mask_) >= ((slot - hole) & slot_mask_)) {
                slots_[hole] = slots_[slot];
                slots_[slot] = 0;
                hole = slot;
            }
        }
        slots_[hole] = 0;
    }

    void count_in(KeyView key, std::int64_t count) {
        const std::uint64_t hash = hash_of(key);
        const std::size_t slot = find(key, hash);
        if (slots_[slot] != 0) {
            const std::uint32_t index = counter_at(slot);
            counters_[index].count += count;
            sift_down(counters_[index].heap_position);
        } else if (counters_.size() < capacity_) {
            const auto index = static_cast<std::uint32_t>(counters_.size());
            Counter counter{key.kind, std::string(key.bytes), hash, count, 0, index};
            make_room();
            counters_.push_back(std::move(counter));
            heap_.push_back(index);
            slots_[slot] = tag_of(hash) | (index + 1);
            sift_up(index);
        } else {
            // The smallest counter hands its place, and its count as the error, to the new key.
            std::string bytes(key.bytes);
            const std::uint32_t index = heap_.front();
            Counter& victim = counters_[index];
            erase_slot(find(victim.key(), victim.hash));
            const std::int64_t floor = victim.count;
            victim.kind = key.kind;
            victim.bytes.swap(bytes);
            victim.hash = hash;
            victim.count = floor + count;
            victim.error = floor;
            slots_[find(key, hash)] = tag_of(hash) | (index + 1);
            sift_down(0);
        }
    }

    // Grows both arrays before either changes, so a failed allocation leaves the summary whole.
    void make_room() {
        if (counters_.size() == counters_.capacity() || heap_.size() == heap_.capacity()) {
            const std::size_t room =
                std::min(capacity_, std::max<std::size_t>(8, 2 * heap_.size()));
            counters_.reserve(room);
            heap_.reserve(room);
        }
    }

    // The heap's front is the counter to evict: the smallest count, the smallest key among equals.
    bool before(std::uint32_t a, std::uint32_t b) const noexcept {
        const Counter& x = counters_[a];
        const Counter& y = counters_[b];
        return x.count != y.count ? x.count < y.count : x.key() < y.key();
    }

    void place(std::size_t position, std::uint32_t index) noexcept {
        heap_[position] = index;
        counters_[index].heap_position = static_cast<std::uint32_t>(position);
    }

    void sift_up(std::size_t position) noexcept {
        const std::uint32_t index = heap_[position];
        while (position > 0) {
            const std::size_t parent = (position - 1) / 2;
            if (!before(index, heap_[parent])) break;
            place(position, heap_[parent]);
            position = parent;
        }
        place(position, index);
    }

    void sift_down(std::size_t position) noexcept {
        const std::uint32_t index = heap_[position];
        const std::size_t n = heap_.size();
        for (;;) {
            std::size_t child = 2 * position + 1;
            if (child >= n) break;
            if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
            if (!before(heap_[child], index)) break;
            place(position, heap_[child]);
            position = child;
        }
        place(position, index);
    }

    // The capacity largest entries by (count, key); the rest are dropped as eviction would.
    std::vector<TopKEntry> keep_largest(std::vector<TopKEntry> entries) const {
        if (entries.size() <= capacity_) return entries;
        const auto larger = [](const TopKEntry& a, const TopKEntry& b) {
            return a.count != b.count ? a.count > b.count : a.key() > b.key();
        };
        std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(capacity_),
                         entries.end(), larger);
        entries.resize(capacity_);
        return entries;
    }

    // Fills an empty summary; a repeated key keeps its first entry only, which the caller sees
    // as a size short of the entries given.
    void replace(std::vector<TopKEntry> entries, std::int64_t total) {
        counters_.reserve(entries.size());
        heap_.reserve(entries.size());
        for (TopKEntry& entry : entries) {
            const std::uint64_t hash = hash_of(entry.key());
            const std::size_t slot = find(entry.key(), hash);
            if (slots_[slot] != 0) continue;
            const auto index = static_cast<std::uint32_t>(counters_.size());
            counters_.push_back(
                {entry.kind, std::move(entry.bytes), hash, entry.count, entry.error, index});
            heap_.push_back(index);
            slots_[slot] = tag_of(hash) | (index + 1);
        }
        for (std::size_t position = heap_.size() / 2; position-- > 0;) sift_down(position);
        total_ = total;
    }

    std::size_t capacity_;
    std::vector<Counter> counters_;
    std::vector<std::uint32_t> heap_;  // counter positions, a binary min-heap under before()
    std::vector<std::uint64_t> slots_;
    std::size_t slot_mask_;
    std::int64_t total_ = 0;
};

}  // namespace tallyloom
