// What a tokenizer makes of one line, and the columns a block of lines becomes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "../hash.hpp"
#include "fields.hpp"
#include "hash_table.hpp"

namespace tallyloom::logs {

enum class LineOutcome : std::uint8_t { parsed, bad, skipped };

namespace detail {

inline std::uint64_t fnv1a64_step(std::uint64_t hash, char byte) noexcept {
    return (hash ^ static_cast<unsigned char>(byte)) * kFnv1a64Prime;
}

// fnv1a64 carried on from `hash` over text[from, end): four bytes a turn, so the loop's own
// count and jump come once per four.
inline std::uint64_t fnv1a64_from(std::uint64_t hash, std::string_view text,
                                  std::size_t from) noexcept {
    for (; from + 4 <= text.size(); from += 4) {
        for (std::size_t i = from; i < from + 4; ++i) hash = fnv1a64_step(hash, text[i]);
    }
    for (; from < text.size(); ++from) hash = fnv1a64_step(hash, text[from]);
    return hash;
}

}  // namespace detail

// fnv1a64 of two strings at once: their two chains of multiplies run side by side, where one
// after the other each would wait on its own previous step.
inline std::pair<std::uint64_t, std::uint64_t> fnv1a64_both(std::string_view a,
                                                            std::string_view b) noexcept {
    std::uint64_t ha = kFnv1a64Offset;
    std::uint64_t hb = kFnv1a64Offset;
    const std::size_t common = std::min(a.size(), b.size());
    std::size_t at = 0;
    for (; at + 4 <= common; at += 4) {
        for (std::size_t i = at; i < at + 4; ++i) {
            ha = detail::fnv1a64_step(ha, a[i]);
            hb = detail::fnv1a64_step(hb, b[i]);
        }
    }
    return {detail::fnv1a64_from(ha, a, at), detail::fnv1a64_from(hb, b, at)};
}

// Views into the line or into the tokenizer's scratch space, valid until its next line.
struct Record {
    double latency = kMissing;  // seconds; kMissing when the line has none
    double timestamp = kMissing;
    std::int64_t status = 0;  // 0 when the line has none
    std::string_view key;
    std::string_view client;

    void clear() noexcept { *this = Record{}; }
};

struct BadLine {
    std::uint64_t number;  // from 1
    std::string text;      // cut to kBadLineBytes
};

// A bounded table of the first text seen per key hash, so the heaviest keys can be named without
// keeping every key. When it is full new keys go unnamed until retain() makes room.
class KeyTexts {
public:
    static constexpr std::size_t kMaxKeyBytes = 512;

    explicit KeyTexts(std::size_t capacity) : texts_(capacity) {}

    void note(std::uint64_t hash, std::string_view text) {
        if (texts_.find(hash) != nullptr) return;
        if (std::string* slot = texts_.insert(hash)) slot->assign(text.substr(0, kMaxKeyBytes));
    }

    const std::string* find(std::uint64_t hash) const { return texts_.find(hash); }

    // Whether retain() would forget anything: not until the table is half full, for until
    // then there is room enough, and a rebuild per block would cost more than the texts.
    bool crowded() const noexcept { return 2 * texts_.size() > texts_.capacity(); }

    // Forgets the texts of keys not kept, once crowded.
    void retain(const std::unordered_set<std::uint64_t>& kept) {
        if (!crowded()) return;
        texts_.retain_if(
            [&kept](std::uint64_t hash, const std::string&) { return kept.contains(hash); });
    }

private:
    HashTable<std::string> texts_;
};

// Keys whose latencies a batch also gathers per key, each to the batch's row for that key.
class TrackedKeys {
public:
    static constexpr std::size_t kNoRow = SIZE_MAX;

    TrackedKeys() : rows_(0) {}
    explicit TrackedKeys(const std::unordered_set<std::uint64_t>& keys) : rows_(keys.size()) {
        for (const std::uint64_t key : keys) *rows_.insert(key) = kNoRow;
    }

    // The rows of `latencies` (key, values) that a batch already has.
    void point_at(const std::vector<std::pair<std::uint64_t, std::vector<double>>>& latencies) {
        rows_.for_each([](std::uint64_t, std::size_t& row) { row = kNoRow; });
        for (std::size_t row = 0; row < latencies.size(); ++row) {
            if (std::size_t* found = rows_.find(latencies[row].first)) *found = row;
        }
    }

    std::size_t* find(std::uint64_t key) noexcept { return rows_.find(key); }

private:
    HashTable<std::size_t> rows_;
};

// A key of a batch, with its lines in the batch.
struct KeyCount {
    std::uint64_t key;
    std::int64_t count;
    std::size_t tracked_row;  // its row of tracked latencies, or TrackedKeys::kNoRow
    bool noted;               // its text offered to the key texts since the parser's last call
};

// One block's columns, one row per parsed line, and its line counts.
struct LogBatch {
    static constexpr std::size_t kBadLinesKept = 5;
    static constexpr std::size_t kBadLineBytes = 200;

    std::vector<double> latency;
    std::vector<double> timestamp;
    std::vector<std::uint64_t> key;     // fnv1a64 of the key, as event names are hashed
    std::vector<std::uint64_t> client;  // item_hash of the client, as unique strings are hashed
    std::vector<std::int32_t> status;
    std::vector<double> error;  // 1.0 for a 5xx status, else 0.0
    // Latencies of the tracked keys: (key, latencies) per key seen.
    std::vector<std::pair<std::uint64_t, std::vector<double>>> tracked_latency;
    // The distinct keys in the order they first appear. A block holds few, so the work done per
    // key rather than per line (naming it, finding whether it is tracked) is done here once.
    std::vector<KeyCount> key_counts;
    // The earliest and latest timestamp; a missing one (NaN) compares false and is never taken.
    // The parser gives no infinite ones.
    double earliest = kNoEarliest;
    double latest = -kNoEarliest;

    std::uint64_t lines = 0;
    std::uint64_t bad = 0;
    std::uint64_t skipped = 0;
    std::array<std::uint64_t, 6> status_classes{};  // [0]: no or odd status; [n]: nxx
    std::vector<BadLine> bad_lines;

    std::uint64_t parsed() const noexcept { return latency.size(); }

    void clear() {
        latency.clear();
        timestamp.clear();
        key.clear();
        client.clear();
        status.clear();
        error.clear();
        tracked_latency.clear();
        key_counts.clear();
        key_index_.clear();
        earliest = kNoEarliest;
        latest = -kNoEarliest;
        lines = bad = skipped = 0;
        status_classes.fill(0);
        bad_lines.clear();
    }

    // Room for `more` rows, so that adding them does not grow the columns row by row.
    void reserve(std::size_t more) {
        const std::size_t rows = latency.size() + more;
        latency.reserve(rows);
        timestamp.reserve(rows);
        key.reserve(rows);
        client.reserve(rows);
        status.reserve(rows);
        error.reserve(rows);
    }

    // Before each call of the parser, which may have changed its tracked keys and key texts
    // since the last: the rows of the keys seen so far, and their texts offered again.
    void renew(TrackedKeys& tracked) {
        tracked.point_at(tracked_latency);
        for (KeyCount& entry : key_counts) {
            entry.tracked_row = tracked_row(entry.key, tracked);
            entry.noted = false;
        }
    }

    void add(const Record& record, TrackedKeys& tracked, KeyTexts& texts) {
        const auto [key_hash, client_fnv] = fnv1a64_both(record.key, record.client);
        latency.push_back(record.latency);
        timestamp.push_back(record.timestamp);
        earliest = record.timestamp < earliest ? record.timestamp : earliest;
        latest = record.timestamp > latest ? record.timestamp : latest;
        key.push_back(key_hash);
        client.push_back(fmix64(client_fnv));
        const auto code = static_cast<std::int32_t>(record.status);
        status.push_back(code);
        error.push_back(code >= 500 && code <= 599 ? 1.0 : 0.0);
        ++status_classes[code >= 100 && code <= 599 ? static_cast<std::size_t>(code / 100) : 0];
        KeyCount& entry = key_count(key_hash, record.key, tracked, texts);
        ++entry.count;
        if (entry.tracked_row != TrackedKeys::kNoRow) {
            tracked_latency[entry.tracked_row].second.push_back(record.latency);
        }
    }

    void add_bad(std::uint64_t number, std::string_view line) {
        ++bad;
        if (bad_lines.size() < kBadLinesKept) {
            bad_lines.push_back({number, std::string(line.substr(0, kBadLineBytes))});
        }
    }

private:
    static constexpr double kNoEarliest = std::numeric_limits<double>::infinity();
    static constexpr std::size_t kFirstKeys = 256;

    KeyCount& key_count(std::uint64_t hash, std::string_view text, TrackedKeys& tracked,
                        KeyTexts& texts) {
        std::size_t* position = key_index_.insert(hash);
        if (position == nullptr) {
            key_index_.grow();
            position = key_index_.insert(hash);
        }
        if (*position == 0) {
            key_counts.push_back({hash, 0, tracked_row(hash, tracked), false});
            *position = key_counts.size();
        }
        // The texts and the tracked keys change between the parser's calls only, so a key's
        // first line in a call stands for all of them.
        KeyCount& entry = key_counts[*position - 1];
        if (!entry.noted) {
            texts.note(hash, text);
            entry.noted = true;
        }
        return entry;
    }

    std::size_t tracked_row(std::uint64_t hash, TrackedKeys& tracked) {
        std::size_t* row = tracked.find(hash);
        if (row == nullptr) return TrackedKeys::kNoRow;
        if (*row == TrackedKeys::kNoRow) {
            *row = tracked_latency.size();
            tracked_latency.emplace_back(hash, std::vector<double>{});
        }
        return *row;
    }

    // Position + 1 in key_counts of each key; 0 for none yet.
    HashTable<std::size_t> key_index_{kFirstKeys};
};

}  // namespace tallyloom::logs
