// Blocks of bytes in, columns out: lines are cut here (a block may end mid-line; the rest is kept
// for the next block), each is handed to the format's tokenizer, and the batch collects the rows.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

#include "../hash.hpp"
#include "combined.hpp"
#include "csv.hpp"
#include "field_roles.hpp"
#include "filters.hpp"
#include "json_lines.hpp"
#include "load_balancer.hpp"
#include "record.hpp"

namespace tallyloom::logs {

enum class Format : std::uint8_t { combined, json, csv, load_balancer, traefik };

// The names a format is asked for by, the first of each format its own: "common" logs are read
// as combined ones missing their last fields.
inline constexpr std::array<std::pair<std::string_view, Format>, 6> kFormatNames = {{
    {"combined", Format::combined},
    {"common", Format::combined},
    {"json", Format::json},
    {"csv", Format::csv},
    {"alb", Format::load_balancer},
    {"traefik", Format::traefik},
}};

inline std::optional<Format> format_named(std::string_view name) {
    for (const auto& [known, format] : kFormatNames) {
        if (known == name) return format;
    }
    return std::nullopt;
}

inline std::string_view format_name(Format format) {
    for (const auto& [name, known] : kFormatNames) {
        if (known == format) return name;
    }
    return "";
}

// The names format_named() knows, as a sentence lists them: "a, b or c".
inline std::string format_names_listed() {
    std::string listed;
    for (std::size_t at = 0; at < kFormatNames.size(); ++at) {
        if (at != 0) listed += at + 1 == kFormatNames.size() ? " or " : ", ";
        listed += kFormatNames[at].first;
    }
    return listed;
}

struct ParserOptions {
    FieldNames fields;  // fields.unit also scales the combined format's request time
    bool keep_query = false;
    std::size_t key_texts = 16384;         // keys named at most
    std::size_t max_line_bytes = 1 << 20;  // a longer line is bad, and not buffered whole
    bool strict = false;                   // stop at the first bad line
    LineFilter filter;                     // requests it leaves out are counted, not added
    bool key_by_host = false;              // endpoint keys led by the virtual host
    PanelSet panels = 0;                   // the panels counted
};

class LogParser {
public:
    LogParser(Format format, const ParserOptions& options)
        : tokenizer_(make_tokenizer(format, options)),
          texts_(options.key_texts),
          max_line_bytes_(options.max_line_bytes),
          strict_(options.strict),
          filter_(options.filter),
          filtering_(options.filter.active()),
          key_by_host_(options.key_by_host),
          panels_(options.panels),
          classify_agents_((options.panels & panel_bit(Panel::agents)) != 0 ||
                           options.filter.exclude_bots) {}

    // Appends the complete lines of `block` to `out`; the partial last line waits for more. A
    // strict parser reads nothing after its first bad line. Stray timestamps are set apart
    // (LogBatch::set_apart_far_times).
    void feed(std::string_view block, LogBatch& out) {
        feed_lines(block, out);
        out.set_apart_far_times();
        out.gather_key_latencies();
    }

    // The last line, when the input does not end with one.
    void finish(LogBatch& out) {
        begin(carry_.size(), out);
        if ((overlong_ || !carry_.empty()) && !stopped()) end_line(carry_, out);
        carry_.clear();
        out.set_apart_far_times();
        out.gather_key_latencies();
    }

    // Reads on from the start of a line elsewhere in the input (a part of a file another
    // thread does not read), numbering lines from 1 again; only the input's own first line may
    // start with a byte-order mark. The key texts are kept.
    void restart(bool at_input_start) {
        carry_.clear();
        overlong_ = saw_bad_ = false;
        line_number_ = ended_bytes_ = 0;
        at_input_start_ = at_input_start;
    }

    // Forgets the texts of other keys, making room for new ones.
    void retain_texts(const std::unordered_set<std::uint64_t>& keys) { texts_.retain(keys); }
    const KeyTexts& texts() const noexcept { return texts_; }
    std::uint64_t lines() const noexcept { return line_number_; }
    bool stopped() const noexcept { return strict_ && saw_bad_; }

private:
    using Tokenizer =
        std::variant<CombinedTokenizer, JsonLinesTokenizer, CsvTokenizer, LoadBalancerTokenizer>;
    static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

    void feed_lines(std::string_view block, LogBatch& out) {
        begin(block.size(), out);
        while (!block.empty() && !stopped()) {
            const std::size_t newline = block.find('\n');
            if (newline == std::string_view::npos) {
                hold(block);
                return;
            }
            const std::string_view piece = block.substr(0, newline);
            block.remove_prefix(newline + 1);
            if (overlong_ || !carry_.empty()) {
                hold(piece);
                end_line(carry_, out);
                carry_.clear();
            } else {
                overlong_ = piece.size() > max_line_bytes_;  // as if it had come in pieces
                end_line(piece, out);
            }
        }
    }

    static Tokenizer make_tokenizer(Format format, const ParserOptions& options) {
        const bool keep = options.keep_query;
        switch (format) {
            case Format::combined:
                return CombinedTokenizer(options.fields.unit > 0.0 ? options.fields.unit : 1.0,
                                         keep);
            case Format::json:
                return JsonLinesTokenizer(options.fields, keep);
            case Format::csv:
                return CsvTokenizer(options.fields, keep);
            case Format::load_balancer:
                return LoadBalancerTokenizer(keep);
            case Format::traefik:
                return CombinedTokenizer(1.0, keep, true);
        }
        throw std::invalid_argument("unknown log format");
    }

    // Rows reserved for about the lines of `bytes` (by the mean line so far), and the batch's
    // keys brought up to date.
    void begin(std::size_t bytes, LogBatch& out) const {
        const std::size_t mean =
            line_number_ > 0 ? std::max<std::size_t>(ended_bytes_ / line_number_, 16) : 128;
        out.reserve(bytes / mean + bytes / mean / 4 + 16);
        out.renew();
        out.panels_counted = panels_;
    }

    void hold(std::string_view piece) {
        if (overlong_) return;
        if (carry_.size() + piece.size() > max_line_bytes_) {
            // Its start is kept to show as a bad line.
            carry_.append(piece.substr(0, LogBatch::kBadLineBytes));
            overlong_ = true;
            return;
        }
        carry_.append(piece);
    }

    void end_line(std::string_view line, LogBatch& out) {
        ++out.lines;
        ++line_number_;
        ended_bytes_ += line.size() + 1;
        if (overlong_) {
            overlong_ = false;
            bad(line, out);
            return;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A byte-order mark, as some editors and exporters put before the first line.
        if (line_number_ == 1 && at_input_start_ && line.starts_with(kByteOrderMark)) {
            line.remove_prefix(kByteOrderMark.size());
        }
        if (blank(line)) {
            ++out.skipped;
            return;
        }
        record_.clear();
        LineOutcome outcome = std::visit(
            [this, line](auto& tokenizer) { return tokenizer.parse(line, record_); }, tokenizer_);
        if (outcome == LineOutcome::parsed && !plausible_time(record_.timestamp)) {
            outcome = LineOutcome::bad;
        }
        switch (outcome) {
            case LineOutcome::parsed:
                if (classify_agents_ && !record_.agent.empty()) {
                    record_.agent_hash = text_hash(record_.agent);
                    record_.agent_class = agent_classes_.of(record_.agent_hash, record_.agent);
                }
                if (filtering_ && !filter_.keeps(record_)) {
                    ++out.filtered;
                    break;
                }
                if (key_by_host_) lead_key_with_host();
                out.add(record_, texts_);
                break;
            case LineOutcome::bad:
                bad(line, out);
                break;
            case LineOutcome::skipped:
                ++out.skipped;
                break;
        }
    }

    void lead_key_with_host() {
        host_key_.assign(record_.host.empty() ? std::string_view("-") : record_.host);
        host_key_.push_back(' ');
        host_key_.append(record_.key);
        record_.key = host_key_;
    }

    // A time before 1970 or after 2200 is a misread field, not a request: counted, it would
    // stretch the timeline over centuries.
    static bool plausible_time(double timestamp) noexcept {
        constexpr double kLatest = 7258118400.0;  // 2200-01-01
        return std::isnan(timestamp) || (timestamp >= 0.0 && timestamp < kLatest);
    }

    static bool blank(std::string_view line) noexcept {
        for (const char c : line) {
            if (c != ' ' && c != '\t') return false;
        }
        return true;
    }

    void bad(std::string_view line, LogBatch& out) {
        saw_bad_ = true;
        out.add_bad(line_number_, line);
    }

    Tokenizer tokenizer_;
    KeyTexts texts_;
    std::size_t max_line_bytes_;
    std::string carry_;
    bool strict_;
    LineFilter filter_;
    bool filtering_;
    bool key_by_host_;
    PanelSet panels_;
    bool classify_agents_;
    std::string host_key_;
    AgentClasses agent_classes_;
    bool overlong_ = false;
    bool saw_bad_ = false;
    bool at_input_start_ = true;
    std::uint64_t line_number_ = 0;
    std::uint64_t ended_bytes_ = 0;
    Record record_;
};

// Parsed lines of a batch with a value for each role, in kCountedRoleNames order. Told from the
// columns, where a missing value has its own mark (NaN, status 0, the hash of empty text), so
// the parser does no work for it per line.
inline std::array<std::uint64_t, kCountedRoles> fields_seen(const LogBatch& batch) {
    constexpr std::uint64_t kEmptyKey = kFnv1a64Offset;
    constexpr std::uint64_t kEmptyClient = fmix64(kFnv1a64Offset);
    std::array<std::uint64_t, kCountedRoles> seen{};
    for (std::size_t row = 0; row < batch.parsed(); ++row) {
        seen[0] += std::isnan(batch.latency[row]) ? 0 : 1;
        seen[1] += std::isnan(batch.timestamp[row]) ? 0 : 1;
        seen[2] += batch.client[row] != kEmptyClient ? 1 : 0;
        seen[3] += batch.status[row] != 0 ? 1 : 0;
        seen[4] += batch.key[row] != kEmptyKey ? 1 : 0;
    }
    return seen;
}

// The format of a sample (the start of a file): the one whose tokenizer reads the most of its
// lines in the first 64 KB, and of its first line however long, or nullopt when none reads any.
// Of two that read as many, the narrower comes first: Traefik's lines are combined ones too.
inline std::optional<Format> detect_format(std::string_view sample, const ParserOptions& options) {
    constexpr std::size_t kDetectBytes = 1 << 16;
    const std::size_t first_newline = sample.find('\n');
    const bool whole_line = first_newline != std::string_view::npos;
    sample =
        sample.substr(0, whole_line ? std::max(first_newline + 1, kDetectBytes) : kDetectBytes);
    // Counting lines names no key: a parser with no room for key texts costs far less to make.
    ParserOptions counting = options;
    counting.key_texts = 0;
    std::optional<Format> best;
    std::uint64_t best_parsed = 0;
    for (const Format format :
         {Format::traefik, Format::combined, Format::json, Format::load_balancer, Format::csv}) {
        LogParser parser(format, counting);
        LogBatch batch;
        parser.feed(sample, batch);  // a line cut at the end of the sample waits, unread
        if (!whole_line) parser.finish(batch);
        if (batch.parsed() > best_parsed) {
            best = format;
            best_parsed = batch.parsed();
        }
    }
    return best;
}

}  // namespace tallyloom::logs
