// A bounded table keyed by 64-bit hashes, looked up once per log line: open addressing in
// arrays, so a lookup is a multiply and usually one probe, where a node-based map would divide
// and chase pointers.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tallyloom::logs {

template <typename Value>
class HashTable {
public:
    // Room for `capacity` entries; the slots stay at most half full.
    explicit HashTable(std::size_t capacity)
        : capacity_(capacity),
          shift_(64 - std::countr_zero(std::bit_ceil(2 * capacity + 2))),
          keys_(std::size_t{1} << (64 - shift_)),
          used_(keys_.size()),
          values_(keys_.size()) {}

    Value* find(std::uint64_t key) noexcept {
        const std::size_t slot = slot_of(key);
        return used_[slot] ? &values_[slot] : nullptr;
    }
    const Value* find(std::uint64_t key) const noexcept {
        const std::size_t slot = slot_of(key);
        return used_[slot] ? &values_[slot] : nullptr;
    }

    // The key's value, made (value-initialised) when absent; nullptr when absent and full.
    Value* insert(std::uint64_t key) {
        const std::size_t slot = slot_of(key);
        if (!used_[slot]) {
            if (size_ == capacity_) return nullptr;
            used_[slot] = 1;
            keys_[slot] = key;
            values_[slot] = Value{};
            ++size_;
        }
        return &values_[slot];
    }

    // Drops every entry for which keep(key, value) is false.
    template <typename Keep>
    void retain_if(Keep keep) {
        std::vector<std::pair<std::uint64_t, Value>> kept;
        for (std::size_t slot = 0; slot < keys_.size(); ++slot) {
            if (used_[slot] && keep(keys_[slot], values_[slot])) {
                kept.emplace_back(keys_[slot], std::move(values_[slot]));
            }
        }
        clear();
        for (auto& [key, value] : kept) *insert(key) = std::move(value);
    }

    // Twice the room, the entries kept.
    void grow() {
        HashTable bigger(2 * capacity_);
        for_each(
            [&bigger](std::uint64_t key, Value& value) { *bigger.insert(key) = std::move(value); });
        *this = std::move(bigger);
    }

    void clear() {
        std::fill(used_.begin(), used_.end(), std::uint8_t{0});
        size_ = 0;
    }

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }

    // Every entry, in slot order; visit(key, value) may change the value.
    template <typename Visit>
    void for_each(Visit visit) {
        for (std::size_t slot = 0; slot < keys_.size(); ++slot) {
            if (used_[slot]) visit(keys_[slot], values_[slot]);
        }
    }

private:
    // Fibonacci hashing: the high bits of the product depend on every bit of the key, which
    // FNV-1a's low bits do not. Linear probing from there to the key's slot or an empty one.
    std::size_t slot_of(std::uint64_t key) const noexcept {
        const std::size_t mask = keys_.size() - 1;
        auto slot = static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ULL) >> shift_);
        while (used_[slot] && keys_[slot] != key) slot = (slot + 1) & mask;
        return slot;
    }

    std::size_t capacity_;
    int shift_;
    std::size_t size_ = 0;
    std::vector<std::uint64_t> keys_;
    std::vector<std::uint8_t> used_;
    std::vector<Value> values_;
};

}  // namespace tallyloom::logs
