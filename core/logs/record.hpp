// What a tokenizer makes of one line, and the columns a block of lines becomes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../hash.hpp"
#include "fields.hpp"

namespace tallyloom::logs {

enum class LineOutcome : std::uint8_t { parsed, bad, skipped };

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

    explicit KeyTexts(std::size_t capacity) : capacity_(capacity) {}

    void note(std::uint64_t hash, std::string_view text) {
        if (texts_.size() >= capacity_ || texts_.contains(hash)) return;
        texts_.emplace(hash, std::string(text.substr(0, kMaxKeyBytes)));
    }

    const std::string* find(std::uint64_t hash) const {
        const auto found = texts_.find(hash);
        return found == texts_.end() ? nullptr : &found->second;
    }

    void retain(const std::unordered_set<std::uint64_t>& kept) {
        std::erase_if(texts_, [&kept](const auto& entry) { return !kept.contains(entry.first); });
    }

    std::size_t size() const noexcept { return texts_.size(); }

private:
    std::size_t capacity_;
    std::unordered_map<std::uint64_t, std::string> texts_;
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
    // Latencies of the tracked keys, per key.
    std::unordered_map<std::uint64_t, std::vector<double>> tracked_latency;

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
        lines = bad = skipped = 0;
        status_classes.fill(0);
        bad_lines.clear();
    }

    void add(const Record& record, const std::unordered_set<std::uint64_t>& tracked,
             KeyTexts& texts) {
        const std::uint64_t key_hash = fnv1a64(record.key);
        latency.push_back(record.latency);
        timestamp.push_back(record.timestamp);
        key.push_back(key_hash);
        client.push_back(item_hash(record.client));
        const auto code = static_cast<std::int32_t>(record.status);
        status.push_back(code);
        error.push_back(code >= 500 && code <= 599 ? 1.0 : 0.0);
        ++status_classes[code >= 100 && code <= 599 ? static_cast<std::size_t>(code / 100) : 0];
        texts.note(key_hash, record.key);
        if (!tracked.empty() && tracked.contains(key_hash)) {
            tracked_latency[key_hash].push_back(record.latency);
        }
    }

    void add_bad(std::uint64_t number, std::string_view line) {
        ++bad;
        if (bad_lines.size() < kBadLinesKept) {
            bad_lines.push_back({number, std::string(line.substr(0, kBadLineBytes))});
        }
    }
};

}  // namespace tallyloom::logs
