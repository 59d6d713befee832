// CSV with a header line naming the columns (RFC 4180 quoting: "a ""b""" is a "b"). The header is
// matched against the field roles without regard to case.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "field_roles.hpp"
#include "record.hpp"

namespace tallyloom::logs {

class CsvTokenizer {
public:
    CsvTokenizer(const FieldNames& names, bool keep_query)
        : roles_(field_roles(names)), keep_query_(keep_query) {}

    // The first line is the header; it is neither data nor bad. Without a column the roles know,
    // every line is bad.
    LineOutcome parse(std::string_view line, Record& out) {
        if (!split(line)) return LineOutcome::bad;
        if (!header_read_) {
            read_header();
            return LineOutcome::skipped;
        }
        if (!known_ || fields_.size() != columns_.size()) return LineOutcome::bad;
        values_.clear();
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (columns_[i]) values_.offer(roles_[*columns_[i]], *columns_[i], fields_[i]);
        }
        return values_.finish(keep_query_, out);
    }

private:
    static bool same_name(std::string_view a, std::string_view b) noexcept {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const auto lower = [](char c) {
                return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
            };
            if (lower(a[i]) != lower(b[i])) return false;
        }
        return true;
    }

    void read_header() {
        header_read_ = true;
        columns_.assign(fields_.size(), std::nullopt);
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            for (std::size_t rank = 0; rank < roles_.size(); ++rank) {
                if (same_name(fields_[i], roles_[rank].name)) {
                    columns_[i] = rank;
                    known_ = true;
                    break;
                }
            }
        }
    }

    // Fields into fields_, quoted ones unquoted into scratch strings that last until the next line.
    bool split(std::string_view line) {
        fields_.clear();
        std::size_t used = 0;
        std::size_t at = 0;
        for (;;) {
            if (at < line.size() && line[at] == '"') {
                if (used == scratch_.size()) scratch_.emplace_back();
                std::string& text = scratch_[used++];
                text.clear();
                for (++at;; ++at) {
                    if (at >= line.size()) return false;
                    if (line[at] != '"') {
                        text.push_back(line[at]);
                    } else if (at + 1 < line.size() && line[at + 1] == '"') {
                        text.push_back('"');
                        ++at;
                    } else {
                        break;
                    }
                }
                ++at;
                fields_.push_back(text);
                if (at < line.size() && line[at] != ',') return false;
            } else {
                const std::size_t comma = line.find(',', at);
                fields_.push_back(
                    line.substr(at, comma == std::string_view::npos ? comma : comma - at));
                at = comma == std::string_view::npos ? line.size() : comma;
            }
            if (at >= line.size()) return true;
            ++at;  // past the comma
        }
    }

    std::vector<FieldRole> roles_;
    bool keep_query_;
    bool header_read_ = false;
    bool known_ = false;  // whether the header names any column the roles know
    std::vector<std::optional<std::size_t>> columns_;  // each column's rank among the roles
    std::vector<std::string_view> fields_;
    std::deque<std::string> scratch_;  // stable: views into it outlive growth
    RoleValues values_;
};

}  // namespace tallyloom::logs
