// What a tokenizer makes of one line, and the columns a block of lines becomes.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "../hash.hpp"
#include "fields.hpp"
#include "hash_table.hpp"
#include "panels.hpp"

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
    double bytes = kMissing;  // of the response body
    std::string_view agent;
    std::string_view referrer;
    std::string_view host;         // the virtual host, without its port
    std::uint64_t agent_hash = 0;  // text_hash(agent), with its class, set by the parser
    AgentClass agent_class = AgentClass::unknown;

    // Field by field: a whole new Record is zeroed with a string instruction whose start-up
    // costs more than the stores.
    void clear() noexcept {
        latency = timestamp = bytes = kMissing;
        status = 0;
        key = client = agent = referrer = host = {};
        agent_hash = 0;
        agent_class = AgentClass::unknown;
    }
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

// A key of a batch, with its lines in the batch and where their latencies (those that have one)
// lie in the batch's key_latency.
struct KeyCount {
    std::uint64_t key;
    std::int64_t count;
    std::size_t latency_start;
    std::size_t latency_count;
    bool noted;           // its text offered to the key texts since the parser's last call
    std::uint64_t bytes;  // the response bytes of its lines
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
    std::vector<double> error;        // 1.0 for a 5xx status, else 0.0
    std::vector<std::uint64_t> sent;  // response bytes, 0 when the line has none
    // The distinct keys in the order they first appear. A block holds few, so the work done per
    // key rather than per line (naming it, gathering its latencies) is done here once.
    std::vector<KeyCount> key_counts;
    // The latencies of each key together, in the order of key_counts and of the lines, as
    // gather_key_latencies() puts them: one array rather than one per key, which a block's
    // hundreds of keys would each grow and free.
    std::vector<double> key_latency;
    // The earliest and latest timestamp, and the smallest and largest latency; a missing value
    // (NaN) compares false and is never taken. The parser gives no infinite ones.
    double earliest = kNoLowest;
    double latest = -kNoLowest;
    double fastest = kNoLowest;
    double slowest = -kNoLowest;

    std::uint64_t lines = 0;
    std::uint64_t bad = 0;
    std::uint64_t skipped = 0;
    // Requests whose timestamp lies far outside the rest of their block's (see
    // set_apart_far_times): counted everywhere but in the timeline and the time range.
    std::uint64_t out_of_range = 0;
    std::array<std::uint64_t, 6> status_classes{};  // [0]: no or odd status; [n]: nxx
    // Requests per status code 100-599 (at code - 100), user agent class and panel text.
    std::array<std::uint64_t, 500> status_codes{};
    std::array<std::uint64_t, kAgentClasses> agent_classes{};
    std::array<PanelCounts, kPanels> panels;
    std::uint64_t bytes = 0;      // response bytes of all the rows
    PanelSet panels_counted = 0;  // set by the parser
    // Lines read as requests but left out by the parser's filter.
    std::uint64_t filtered = 0;
    std::vector<BadLine> bad_lines;

    std::uint64_t parsed() const noexcept { return latency.size(); }

    void clear() {
        latency.clear();
        timestamp.clear();
        key.clear();
        client.clear();
        status.clear();
        error.clear();
        sent.clear();
        key_counts.clear();
        key_latency.clear();
        row_keys_.clear();
        key_index_.clear();
        earliest = fastest = kNoLowest;
        latest = slowest = -kNoLowest;
        lines = bad = skipped = out_of_range = filtered = bytes = 0;
        status_classes.fill(0);
        status_codes.fill(0);
        agent_classes.fill(0);
        for (PanelCounts& panel : panels) panel.clear();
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
        sent.reserve(rows);
        row_keys_.reserve(rows);
    }

    // Before each call of the parser, which may have changed its key texts since the last: the
    // texts of the keys seen so far are offered again.
    void renew() {
        for (KeyCount& entry : key_counts) entry.noted = false;
    }

    void add(const Record& record, KeyTexts& texts) {
        const auto [key_hash, client_fnv] = fnv1a64_both(record.key, record.client);
        latency.push_back(record.latency);
        timestamp.push_back(record.timestamp);
        earliest = record.timestamp < earliest ? record.timestamp : earliest;
        latest = record.timestamp > latest ? record.timestamp : latest;
        fastest = record.latency < fastest ? record.latency : fastest;
        slowest = record.latency > slowest ? record.latency : slowest;
        key.push_back(key_hash);
        client.push_back(fmix64(client_fnv));
        const auto code = static_cast<std::int32_t>(record.status);
        status.push_back(code);
        error.push_back(code >= 500 && code <= 599 ? 1.0 : 0.0);
        const bool usual_code = code >= 100 && code <= 599;
        ++status_classes[usual_code ? static_cast<std::size_t>(code / 100) : 0];
        if (usual_code) ++status_codes[static_cast<std::size_t>(code - 100)];
        KeyCount& entry = key_count(key_hash, record.key, texts);
        ++entry.count;
        entry.latency_count += std::isnan(record.latency) ? 0 : 1;
        const std::uint64_t sent_bytes = response_bytes(record.bytes);
        sent.push_back(sent_bytes);
        entry.bytes += sent_bytes;
        bytes += sent_bytes;
        if (panels_counted != 0) add_panels(record, client_fnv, key_hash);
    }

    // A few requests whose timestamp lies far from the rest of their block (a clock reset to
    // 1970, a mistyped year) would stretch the timeline over decades and hide the rest, so their
    // timestamps are set apart: made missing here, and counted in `out_of_range`. The block's bulk
    // is its timestamps less the 1 % (at least two) at each end; a timestamp is far when it lies
    // more than the larger of a day and four times the bulk's span outside the bulk. A block of
    // fewer than ten timestamps is too small to tell.
    void set_apart_far_times() {
        if (!(latest - earliest > kDay)) return;  // nothing can be far: the common case
        std::vector<double> times;
        times.reserve(timestamp.size());
        for (const double time : timestamp) {
            if (!std::isnan(time)) times.push_back(time);
        }
        if (times.size() < kFewestToTell) return;
        const std::size_t trim = std::max<std::size_t>(2, times.size() / 100);
        std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(trim),
                         times.end());
        const double low = times[trim];
        const auto high_at = times.end() - 1 - static_cast<std::ptrdiff_t>(trim);
        std::nth_element(times.begin(), high_at, times.end());
        const double high = *high_at;
        const double margin = std::max(kDay, 4.0 * (high - low));
        const double from = low - margin;
        const double to = high + margin;
        earliest = kNoLowest;
        latest = -kNoLowest;
        for (double& time : timestamp) {
            if (time < from || time > to) {
                time = kMissing;
                ++out_of_range;
                continue;
            }
            earliest = time < earliest ? time : earliest;
            latest = time > latest ? time : latest;
        }
    }

    // The latencies of each key, in key_latency: after the parser's last row of a call.
    void gather_key_latencies() {
        std::size_t start = 0;
        for (KeyCount& entry : key_counts) {
            entry.latency_start = start;
            start += entry.latency_count;
        }
        key_latency.resize(start);
        std::vector<std::size_t> next(key_counts.size());
        for (std::size_t i = 0; i < key_counts.size(); ++i) next[i] = key_counts[i].latency_start;
        for (std::size_t row = 0; row < latency.size(); ++row) {
            if (!std::isnan(latency[row])) key_latency[next[row_keys_[row]]++] = latency[row];
        }
    }

    std::span<const double> latencies(const KeyCount& entry) const noexcept {
        return {key_latency.data() + entry.latency_start, entry.latency_count};
    }

    void add_bad(std::uint64_t number, std::string_view line) {
        ++bad;
        if (bad_lines.size() < kBadLinesKept) {
            bad_lines.push_back({number, std::string(line.substr(0, kBadLineBytes))});
        }
    }

private:
    // Sizes past 2^48 bytes (256 TiB) are no single response's, and refused as missing: below
    // it no block's sum can wrap.
    static std::uint64_t response_bytes(double size) noexcept {
        constexpr double kLargest = 281474976710656.0;
        return size >= 0.0 && size < kLargest ? static_cast<std::uint64_t>(size) : 0;
    }

    void add_panels(const Record& record, std::uint64_t client_fnv, std::uint64_t key_hash) {
        const std::int64_t status = record.status;
        const auto copy = [](std::string_view text) {
            return [text](std::string& out) { out.assign(text); };
        };
        const auto counted = [this](Panel which) {
            return (panels_counted & panel_bit(which)) != 0;
        };
        if (counted(Panel::clients) && !record.client.empty()) {
            panel(Panel::clients).add(client_fnv, copy(record.client), status);
        }
        if (counted(Panel::agents)) {
            ++agent_classes[static_cast<std::size_t>(record.agent_class)];
            if (!record.agent.empty() && record.agent != "-") {
                panel(Panel::agents).add(record.agent_hash, copy(record.agent), status);
            }
        }
        if (counted(Panel::referrers)) {
            if (const std::string_view host = referrer_host(record.referrer); !host.empty()) {
                panel(Panel::referrers).add(text_hash(host), copy(host), status);
            }
        }
        if (counted(Panel::hosts) && !record.host.empty() && record.host != "-") {
            panel(Panel::hosts).add(text_hash(record.host), copy(record.host), status);
        }
        if (counted(Panel::error_paths) && status >= 400 && status <= 599) {
            const std::string_view key = record.key;
            panel(Panel::error_paths)
                .add(
                    fmix64(key_hash ^ static_cast<std::uint64_t>(status)),
                    [status, key](std::string& out) {
                        out.assign(std::to_string(status));
                        out.push_back(' ');
                        out.append(key);
                    },
                    status);
        }
    }

    PanelCounts& panel(Panel which) { return panels[static_cast<std::size_t>(which)]; }

    static constexpr double kNoLowest = std::numeric_limits<double>::infinity();
    static constexpr double kDay = 86400.0;
    static constexpr std::size_t kFewestToTell = 10;
    static constexpr std::size_t kFirstKeys = 256;

    KeyCount& key_count(std::uint64_t hash, std::string_view text, KeyTexts& texts) {
        std::size_t* position = key_index_.insert(hash);
        if (position == nullptr) {
            key_index_.grow();
            position = key_index_.insert(hash);
        }
        if (*position == 0) {
            key_counts.push_back({hash, 0, 0, 0, false, 0});
            *position = key_counts.size();
        }
        row_keys_.push_back(static_cast<std::uint32_t>(*position - 1));
        // The texts change between the parser's calls only, so a key's first line in a call
        // stands for all of them.
        KeyCount& entry = key_counts[*position - 1];
        if (!entry.noted) {
            texts.note(hash, text);
            entry.noted = true;
        }
        return entry;
    }

    // Position + 1 in key_counts of each key; 0 for none yet.
    HashTable<std::size_t> key_index_{kFirstKeys};
    std::vector<std::uint32_t> row_keys_;  // each row's position in key_counts
};

}  // namespace tallyloom::logs
