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
#include "messages.hpp"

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
    static constexpr std::uint64_t kFixedBytes = 144;
    static constexpr std::uint64_t kBytesPerSlot = 8;
    static constexpr std::uint64_t kBytesPerKey = 84;

    explicit TopK(std::uint64_t capacity = 1024)
        : capacity_(checked_capacity(capacity)),
          slots_(std::bit_ceil(2 * capacity_), 0),
          slot_mask_(slots_.size() - 1) {}

    void add(KeyView key, std::int64_t count) {
        check_key(key);
        check_count(count);
        if (kMaxTotal - total_ < count) throw std::overflow_error(messages::kTopKTotalOverflow);
        raised_.reserve(capacity_);
        count_in(key, count);
        restore_order();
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
                throw std::overflow_error(messages::kTopKTotalOverflow);
            }
            added += count;
        }
        raised_.reserve(capacity_);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            count_in(keys[i], counts == nullptr ? 1 : counts[i]);
        }
        restore_order();
        total_ += added;
    }

    // Upper bound of the key's count: its counter, or floor() for a key not monitored.
    std::int64_t estimate(KeyView key) const {
        check_key(key);
        const std::size_t slot = find(key, hash_of(key));
        return slots_[slot] == 0 ? floor() : count_of(counter_at(slot));
    }

    // Whether the key has a counter of its own.
    bool monitors(KeyView key) const {
        check_key(key);
        return slots_[find(key, hash_of(key))] != 0;
    }

    // At most n entries, by count descending, then by key.
    std::vector<TopKEntry> top(std::size_t n) const {
        std::vector<std::uint32_t> order(counters_.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        const auto first = [this](std::uint32_t a, std::uint32_t b) {
            const std::int64_t x = count_of(a);
            const std::int64_t y = count_of(b);
            return x != y ? x > y : counters_[a].key() < counters_[b].key();
        };
        const std::size_t shown = std::min(n, order.size());
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown),
                          order.end(), first);
        std::vector<TopKEntry> entries;
        entries.reserve(shown);
        for (std::size_t i = 0; i < shown; ++i) entries.push_back(entry_of(order[i]));
        return entries;
    }

    // All or nothing; `other` may be this summary itself.
    void merge(const TopK& other) {
        if (capacity_ != other.capacity_) {
            throw std::invalid_argument(messages::kTopKMergeCapacityMismatch);
        }
        if (kMaxTotal - total_ < other.total_) {
            throw std::overflow_error(messages::kTopKMergeTotalOverflow);
        }
        // A key missing from one side occurred there at most that side's floor times.
        const std::int64_t own_floor = floor();
        const std::int64_t other_floor = other.floor();
        std::vector<TopKEntry> merged;
        merged.reserve(counters_.size() + other.counters_.size());
        for (std::uint32_t i = 0; i < counters_.size(); ++i) {
            TopKEntry entry = entry_of(i);
            const std::size_t slot = other.find(entry.key(), counters_[i].hash);
            const bool shared = other.slots_[slot] != 0;
            const std::uint32_t twin = shared ? other.counter_at(slot) : 0;
            entry.count += shared ? other.count_of(twin) : other_floor;
            entry.error += shared ? other.counters_[twin].error : other_floor;
            merged.push_back(std::move(entry));
        }
        for (std::uint32_t i = 0; i < other.counters_.size(); ++i) {
            const Counter& counter = other.counters_[i];
            if (slots_[find(counter.key(), counter.hash)] != 0) continue;
            merged.push_back({counter.kind, counter.bytes, other.count_of(i) + own_floor,
                              counter.error + own_floor});
        }
        TopK result(capacity_);
        result.replace(keep_largest(std::move(merged)), total_ + other.total_);
        *this = std::move(result);
    }

    void reset() noexcept {
        counters_.clear();
        positions_.clear();
        heap_.clear();
        std::fill(slots_.begin(), slots_.end(), 0);
        total_ = 0;
    }

    // Validates the whole snapshot before replacing anything: only a state some sequence of
    // adds and merges could reach is taken, so the guarantees hold for what it answers next.
    void restore_state(std::int64_t total, std::vector<TopKEntry> entries) {
        // The reader bounds the entries before reading them; this guards the table.
        if (entries.size() > capacity_) {
            throw std::invalid_argument(messages::kTopKStateMoreEntriesCapacity);
        }
        std::int64_t sum = 0;
        std::int64_t smallest = kMaxTotal;
        std::int64_t largest_error = 0;
        for (const TopKEntry& entry : entries) {
            check_key(entry.key());
            if (entry.count < 1 || entry.error < 0 || entry.error >= entry.count) {
                throw std::invalid_argument(messages::kTopKStateEntryErrorRange);
            }
            if (total - sum < entry.count) {
                throw std::invalid_argument(messages::kTopKStateCountsExceedTotal);
            }
            sum += entry.count;
            smallest = std::min(smallest, entry.count);
            largest_error = std::max(largest_error, entry.error);
        }
        // Below capacity nothing was ever evicted: the counts are exact and add up.
        const bool full = entries.size() == capacity_;
        if (!full && sum != total) {
            throw std::invalid_argument(messages::kTopKStateCountsBelowTotal);
        }
        if (largest_error > (full ? smallest : 0)) {
            throw std::invalid_argument(messages::kTopKStateErrorExceedsSmallestCount);
        }
        const std::size_t given = entries.size();
        TopK restored(capacity_);
        restored.replace(std::move(entries), total);
        if (restored.counters_.size() != given) {
            throw std::invalid_argument(messages::kTopKStateKeyAppearsTwice);
        }
        *this = std::move(restored);
    }

    std::uint64_t capacity() const noexcept { return capacity_; }
    std::uint64_t size() const noexcept { return counters_.size(); }

    // The summary itself, its table of 2 * capacity slots or more (a power of two, allocated
    // whole at construction), and per key monitored its counter, heap entry and position plus
    // the key's bytes.
    std::uint64_t memory_bytes() const noexcept {
        std::uint64_t key_bytes = 0;
        for (const Counter& counter : counters_) key_bytes += counter.bytes.size();
        return kFixedBytes + kBytesPerSlot * slots_.size() + kBytesPerKey * counters_.size() +
               key_bytes;
    }
    std::int64_t total() const noexcept { return total_; }

    // The most any key that is not monitored can have occurred.
    std::int64_t floor() const noexcept {
        return counters_.size() == capacity_ ? heap_.front().count : 0;
    }

    friend bool operator==(const TopK& a, const TopK& b) {
        if (a.capacity_ != b.capacity_ || a.total_ != b.total_ ||
            a.counters_.size() != b.counters_.size()) {
            return false;
        }
        for (std::uint32_t i = 0; i < a.counters_.size(); ++i) {
            const Counter& counter = a.counters_[i];
            const std::size_t slot = b.find(counter.key(), counter.hash);
            if (b.slots_[slot] == 0) return false;
            const std::uint32_t twin = b.counter_at(slot);
            if (b.count_of(twin) != a.count_of(i) || b.counters_[twin].error != counter.error) {
                return false;
            }
        }
        return true;
    }

private:
    struct Counter {
        KeyKind kind;
        std::string bytes;
        std::uint64_t hash;
        std::int64_t error;

        KeyView key() const noexcept { return {kind, bytes}; }
    };

    // A heap entry holds its counter's count and hash, so sifting compares within the heap and
    // touches a counter only to break a tie of both.
    struct Ranked {
        std::int64_t count;
        std::uint64_t hash;
        std::uint32_t item;
        bool raised = false;  // risen since the heap was last in order, and listed in raised_
    };

    // The order of eviction: the smallest count first, then the smallest hash, then the key.
    // The hash depends on the key's bytes alone, so the order is as fixed as the key order, and
    // far cheaper to compare than keys that share long prefixes (as paths do).
    template <typename KeyOf>
    static bool evicted_first(const Ranked& a, const Ranked& b, const KeyOf& key_of) noexcept {
        if (a.count != b.count) return a.count < b.count;
        if (a.hash != b.hash) return a.hash < b.hash;
        return key_of(a.item) < key_of(b.item);
    }

    static std::size_t checked_capacity(std::uint64_t capacity) {
        if (capacity == 0 || capacity > kMaxCapacity) {
            throw std::invalid_argument(messages::kTopKCapacityRange);
        }
        return static_cast<std::size_t>(capacity);
    }

    static void check_key(KeyView key) {
        if (key.bytes.size() > kMaxKeyBytes) {
            throw std::invalid_argument(messages::kTopKKeyTooLong);
        }
    }

    static void check_count(std::int64_t count) {
        if (count < 1) throw std::invalid_argument(messages::kTopKCountNotPositive);
    }

    // Little-endian words of the key's bytes mixed one at a time, then the shared finalizer.
    // It places keys in the table and orders the evictions among equal counts, so it is part of
    // what every engine computes alike.
    static std::uint64_t hash_of(KeyView key) noexcept {
        std::uint64_t hash = (static_cast<std::uint64_t>(key.kind) << 56) ^ key.bytes.size();
        const char* data = key.bytes.data();
        std::size_t left = key.bytes.size();
        for (; left >= 8; left -= 8, data += 8) {
            hash = (hash ^ little_endian(data, 8)) * 0x9e3779b97f4a7c15ULL;
            hash ^= hash >> 29;
        }
        return fmix64(hash ^ little_endian(data, left));
    }

    static std::uint64_t little_endian(const char* data, std::size_t size) noexcept {
        std::uint64_t word = 0;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&word, data, size);
        } else {
            for (std::size_t i = 0; i < size; ++i) {
                word |= std::uint64_t{static_cast<unsigned char>(data[i])} << (8 * i);
            }
        }
        return word;
    }

    std::int64_t count_of(std::uint32_t index) const noexcept {
        return heap_[positions_[index]].count;
    }

    TopKEntry entry_of(std::uint32_t index) const {
        const Counter& counter = counters_[index];
        return {counter.kind, counter.bytes, count_of(index), counter.error};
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
            // A counter only rises, and only the eviction needs the heap in order: a batch puts
            // each raised counter back in place once, however often it rose.
            const std::uint32_t index = counter_at(slot);
            const std::size_t position = positions_[index];
            heap_[position].count += count;
            if (!heap_[position].raised && !above_all_below(position)) {
                heap_[position].raised = true;
                raised_.push_back(index);
            }
        } else if (counters_.size() < capacity_) {
            restore_order();
            const auto index = static_cast<std::uint32_t>(counters_.size());
            Counter counter{key.kind, std::string(key.bytes), hash, 0};
            make_room();
            counters_.push_back(std::move(counter));
            positions_.push_back(index);
            heap_.push_back({count, hash, index});
            slots_[slot] = tag_of(hash) | (index + 1);
            sift_up(index);
        } else {
            // The first counter to evict hands its place, and its count as the error, to the
            // new key. Its string takes the new bytes first: that alone may fail, and then
            // changes nothing.
            restore_order();
            const Ranked evicted = heap_.front();
            Counter& counter = counters_[evicted.item];
            const std::size_t evicted_slot = find(counter.key(), counter.hash);
            counter.bytes.assign(key.bytes);
            erase_slot(evicted_slot);
            counter.kind = key.kind;
            counter.hash = hash;
            counter.error = evicted.count;
            heap_.front() = {evicted.count + count, hash, evicted.item};
            slots_[find(key, hash)] = tag_of(hash) | (evicted.item + 1);
            sift_down(0);
        }
    }

    // Grows the arrays before any changes, so a failed allocation leaves the summary whole.
    void make_room() {
        if (counters_.size() == counters_.capacity() || heap_.size() == heap_.capacity() ||
            positions_.size() == positions_.capacity()) {
            const std::size_t room =
                std::min(capacity_, std::max<std::size_t>(8, 2 * heap_.size()));
            counters_.reserve(room);
            positions_.reserve(room);
            heap_.reserve(room);
        }
    }

    // Puts the raised counters back in heap order, deepest first: each then sinks through a
    // subtree already in order, as in building a heap bottom-up. Nothing else is out of
    // order, since counts only rose.
    void restore_order() noexcept {
        std::sort(raised_.begin(), raised_.end(), [this](std::uint32_t a, std::uint32_t b) {
            return positions_[a] > positions_[b];
        });
        for (const std::uint32_t index : raised_) {
            heap_[positions_[index]].raised = false;
            sift_down(positions_[index]);
        }
        raised_.clear();
    }

    // Whether the entry still comes before everything below it, so that it needs no moving: it
    // comes before both children, and neither has risen since the heap was in order (a child
    // that has may sink and let a smaller grandchild up).
    bool above_all_below(std::size_t position) const noexcept {
        const auto above = [this, position](std::size_t child) {
            return child >= heap_.size() ||
                   (!heap_[child].raised && !before(heap_[child], heap_[position]));
        };
        return above(2 * position + 1) && above(2 * position + 2);
    }

    bool before(const Ranked& a, const Ranked& b) const noexcept {
        return evicted_first(a, b, [this](std::uint32_t item) { return counters_[item].key(); });
    }

    void place(std::size_t position, const Ranked& entry) noexcept {
        heap_[position] = entry;
        positions_[entry.item] = static_cast<std::uint32_t>(position);
    }

    void sift_up(std::size_t position) noexcept {
        const Ranked entry = heap_[position];
        while (position > 0) {
            const std::size_t parent = (position - 1) / 2;
            if (!before(entry, heap_[parent])) break;
            place(position, heap_[parent]);
            position = parent;
        }
        place(position, entry);
    }

    void sift_down(std::size_t position) noexcept {
        const Ranked entry = heap_[position];
        const std::size_t n = heap_.size();
        for (;;) {
            std::size_t child = 2 * position + 1;
            if (child >= n) break;
            if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
            if (!before(heap_[child], entry)) break;
            place(position, heap_[child]);
            position = child;
        }
        place(position, entry);
    }

    // The capacity last entries in eviction order; the rest are dropped as eviction would.
    std::vector<TopKEntry> keep_largest(std::vector<TopKEntry> entries) const {
        if (entries.size() <= capacity_) return entries;
        std::vector<Ranked> ranks;
        ranks.reserve(entries.size());
        for (std::uint32_t i = 0; i < entries.size(); ++i) {
            ranks.push_back({entries[i].count, hash_of(entries[i].key()), i});
        }
        const auto key_of = [&entries](std::uint32_t item) { return entries[item].key(); };
        std::nth_element(
            ranks.begin(), ranks.begin() + static_cast<std::ptrdiff_t>(capacity_), ranks.end(),
            [&key_of](const Ranked& a, const Ranked& b) { return evicted_first(b, a, key_of); });
        std::vector<TopKEntry> kept;
        kept.reserve(capacity_);
        for (std::size_t i = 0; i < capacity_; ++i)
            kept.push_back(std::move(entries[ranks[i].item]));
        return kept;
    }

    // Fills an empty summary; a repeated key keeps its first entry only, which the caller sees
    // as a size short of the entries given.
    void replace(std::vector<TopKEntry> entries, std::int64_t total) {
        counters_.reserve(entries.size());
        positions_.reserve(entries.size());
        heap_.reserve(entries.size());
        for (TopKEntry& entry : entries) {
            const std::uint64_t hash = hash_of(entry.key());
            const std::size_t slot = find(entry.key(), hash);
            if (slots_[slot] != 0) continue;
            const auto index = static_cast<std::uint32_t>(counters_.size());
            counters_.push_back({entry.kind, std::move(entry.bytes), hash, entry.error});
            positions_.push_back(index);
            heap_.push_back({entry.count, hash, index});
            slots_[slot] = tag_of(hash) | (index + 1);
        }
        for (std::size_t position = heap_.size() / 2; position-- > 0;) sift_down(position);
        total_ = total;
    }

    std::size_t capacity_;
    std::vector<Counter> counters_;
    // Where each counter sits in the heap: apart from the counters, so sifting writes to a small
    // array only.
    std::vector<std::uint32_t> positions_;
    std::vector<Ranked> heap_;  // a binary min-heap in eviction order; item: a counter's position
    // Counters whose count rose since the heap was last in order; reserved up front by the
    // adds, so that listing one never fails.
    std::vector<std::uint32_t> raised_;
    std::vector<std::uint64_t> slots_;
    std::size_t slot_mask_;
    std::int64_t total_ = 0;
};

}  // namespace tallyloom
