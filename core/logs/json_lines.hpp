// JSON lines: one object per line. Only the fields named in the roles are read; nested objects
// are entered only where a role names a field inside them ("request.uri"), the rest skipped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "field_roles.hpp"
#include "record.hpp"

namespace tallyloom::logs {

// Field names by length: a lookup compares a few candidates' bytes where a hash map would hash
// the whole name first. The first rank given for a name is kept.
class NameIndex {
public:
    void add(std::string_view name, std::size_t rank) {
        if (name.size() >= by_length_.size()) by_length_.resize(name.size() + 1);
        auto& same_length = by_length_[name.size()];
        for (const auto& entry : same_length) {
            if (entry.first == name) return;
        }
        same_length.emplace_back(std::string(name), rank);
    }

    // The name's rank, or kAbsent.
    std::size_t find(std::string_view name) const noexcept {
        if (name.size() >= by_length_.size()) return kAbsent;
        for (const auto& [known, rank] : by_length_[name.size()]) {
            if (known.front() == name.front() && known == name) return rank;
        }
        return kAbsent;
    }

    bool contains(std::string_view name) const noexcept { return find(name) != kAbsent; }

    static constexpr std::size_t kAbsent = SIZE_MAX;

private:
    std::vector<std::vector<std::pair<std::string, std::size_t>>> by_length_;
};

class JsonLinesTokenizer {
public:
    static constexpr std::size_t kMaxDepth = 32;

    JsonLinesTokenizer(const FieldNames& names, bool keep_query)
        : roles_(field_roles(names)), keep_query_(keep_query) {
        for (std::size_t rank = 0; rank < roles_.size(); ++rank) {
            const std::string& name = roles_[rank].name;
            if (name.empty()) continue;
            by_name_.add(name, rank);
            for (std::size_t dot = name.find('.'); dot != std::string::npos;
                 dot = name.find('.', dot + 1)) {
                if (dot > 0) prefixes_.add(std::string_view(name).substr(0, dot), 0);
            }
        }
    }

    LineOutcome parse(std::string_view line, Record& out) {
        line_ = line;
        at_ = 0;
        values_.clear();
        used_scratch_ = 0;
        path_.clear();
        skip_space();
        if (!object(0)) return LineOutcome::bad;
        skip_space();
        if (at_ != line_.size()) return LineOutcome::bad;
        return values_.finish(keep_query_, out);
    }

private:
    void skip_space() noexcept {
        while (at_ < line_.size() && (line_[at_] == ' ' || line_[at_] == '\t')) ++at_;
    }

    bool consume(char c) noexcept {
        skip_space();
        if (at_ < line_.size() && line_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    // The raw text between the quotes, at_ past the closing one; escaped tells whether it needs
    // decoding.
    bool raw_string(std::string_view& text, bool& escaped) noexcept {
        if (at_ >= line_.size() || line_[at_] != '"') return false;
        const std::size_t start = ++at_;
        escaped = false;
        for (; at_ < line_.size(); ++at_) {
            const char c = line_[at_];
            if (c == '"') {
                text = line_.substr(start, at_ - start);
                ++at_;
                return true;
            }
            if (c == '\\') {
                escaped = true;
                ++at_;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                return false;
            }
        }
        return false;
    }

    static int hex_digit(char c) noexcept {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    static void append_utf8(std::string& out, std::uint32_t code) {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
        }
    }

    // What \" \\ \/ \b \f \n \r \t stand for, or '\0' for any other letter.
    static char one_letter_escape(char letter) noexcept {
        constexpr std::string_view kLetters = "\"\\/bfnrt";
        constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
        const std::size_t at = kLetters.find(letter);
        return at == std::string_view::npos ? '\0' : kMeanings[at];
    }

    static bool hex4(std::string_view text, std::size_t at, std::uint32_t& code) noexcept {
        if (at + 4 > text.size()) return false;
        code = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            const int digit = hex_digit(text[i]);
            if (digit < 0) return false;
            code = code * 16 + static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    // Escapes decoded into a scratch string that lives until the next line; a lone surrogate
    // becomes U+FFFD.
    bool decoded(std::string_view raw, std::string_view& text) {
        if (used_scratch_ == scratch_.size()) scratch_.emplace_back();
        std::string& out = scratch_[used_scratch_++];
        out.clear();
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '\\') {
                out.push_back(raw[i]);
                continue;
            }
            if (++i >= raw.size()) return false;
            if (const char plain = one_letter_escape(raw[i]); plain != '\0') {
                out.push_back(plain);
                continue;
            }
            if (raw[i] != 'u') return false;
            std::uint32_t code = 0;
            if (!hex4(raw, i + 1, code)) return false;
            i += 4;
            std::uint32_t low = 0;
            if (code >= 0xd800 && code < 0xdc00 && i + 2 < raw.size() && raw[i + 1] == '\\' &&
                raw[i + 2] == 'u' && hex4(raw, i + 3, low) && low >= 0xdc00 && low < 0xe000) {
                code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                i += 6;
            } else if (code >= 0xd800 && code < 0xe000) {
                code = 0xfffd;
            }
            append_utf8(out, code);
        }
        text = out;
        return true;
    }

    // A number, true, false or null: the bare token, checked loosely (the reader of the role
    // checks what it needs).
    bool bare(std::string_view& text) noexcept {
        const std::size_t start = at_;
        while (at_ < line_.size()) {
            const char c = line_[at_];
            if (c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t') break;
            ++at_;
        }
        text = line_.substr(start, at_ - start);
        return !text.empty();
    }

    // Skips any value; arrays and objects by their nesting, strings by their quotes.
    bool skip_value(std::size_t depth) {
        skip_space();
        if (at_ >= line_.size()) return false;
        const char c = line_[at_];
        std::string_view ignored;
        bool escaped = false;
        if (c == '"') return raw_string(ignored, escaped);
        if (c == '{') {
            path_.push_back('\0');  // no role names a field below here
            const bool ok = object(depth + 1);
            path_.pop_back();
            return ok;
        }
        if (c == '[') {
            if (depth >= kMaxDepth) return false;
            ++at_;
            if (consume(']')) return true;
            do {
                if (!skip_value(depth + 1)) return false;
            } while (consume(','));
            return consume(']');
        }
        return bare(ignored);
    }

    // The value of the member at `path` (a view of the name, or of path_ below the top level).
    bool member_value(std::size_t depth, std::string_view path) {
        skip_space();
        if (at_ >= line_.size()) return false;
        const char c = line_[at_];
        if (c == '{') {
            if (path.empty() || !prefixes_.contains(path)) return skip_value(depth);
            if (path.data() != path_.data()) path_.assign(path);
            path_.push_back('.');
            return object(depth + 1);
        }
        const std::size_t rank = path.empty() ? NameIndex::kAbsent : by_name_.find(path);
        if (rank == NameIndex::kAbsent) return skip_value(depth);
        if (c == '[') return first_string(depth, rank);
        const FieldRole& field = roles_[rank];
        std::string_view text;
        if (c == '"') {
            if (!string_value(field, rank, text)) return false;
        } else {
            if (!bare(text)) return false;
            if (text == "null") return true;
        }
        values_.offer(field, rank, text);
        return true;
    }

    // A string, decoded when it has escapes and its value would be kept.
    bool string_value(const FieldRole& field, std::size_t rank, std::string_view& text) {
        bool escaped = false;
        if (!raw_string(text, escaped)) return false;
        return !escaped || !values_.wanted(field, rank) || decoded(text, text);
    }

    // An array's first element as the field's value when it is a string, as Caddy logs each
    // header: "User-Agent": ["curl/8.5.0"].
    bool first_string(std::size_t depth, std::size_t rank) {
        if (depth >= kMaxDepth) return false;
        ++at_;
        if (consume(']')) return true;
        skip_space();
        if (at_ < line_.size() && line_[at_] == '"') {
            std::string_view text;
            if (!string_value(roles_[rank], rank, text)) return false;
            values_.offer(roles_[rank], rank, text);
        } else if (!skip_value(depth + 1)) {
            return false;
        }
        while (consume(',')) {
            if (!skip_value(depth + 1)) return false;
        }
        return consume(']');
    }

    // Members' paths are the current path plus their name; the path is as found on return.
    bool object(std::size_t depth) {
        if (depth >= kMaxDepth || !consume('{')) return false;
        const std::size_t base = path_.size();
        if (consume('}')) return true;
        do {
            skip_space();
            std::string_view name;
            bool escaped = false;
            if (!raw_string(name, escaped) || !consume(':')) return false;
            // At the top level a member's path is its name; below, path_ holds the parents.
            std::string_view path = name;
            if (base > 0) {
                path_.resize(base);
                path_.append(name);
                path = path_;
            }
            if (!member_value(depth, path)) return false;
        } while (consume(','));
        path_.resize(base);
        return consume('}');
    }

    std::vector<FieldRole> roles_;
    NameIndex by_name_;
    NameIndex prefixes_;
    bool keep_query_;
    RoleValues values_;
    std::deque<std::string> scratch_;  // stable: views into it outlive growth
    std::size_t used_scratch_ = 0;
    std::string path_;
    std::string_view line_;
    std::size_t at_ = 0;
};

}  // namespace tallyloom::logs
