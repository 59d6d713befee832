// The common and combined formats of nginx and Apache, with an optional request time after them:
//   host ident user [10/Oct/2000:13:55:36 -0700] "GET /a?b HTTP/1.1" 200 2326 "ref" "agent" 0.012
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "fields.hpp"
#include "record.hpp"

namespace tallyloom::logs {

namespace detail {

// A quoted field starting at `at` (on its opening quote); backslash escapes are skipped over,
// as Apache writes them. Returns the position after the closing quote, or npos.
inline std::size_t quoted_end(std::string_view line, std::size_t at) {
    for (std::size_t i = at + 1; i < line.size(); ++i) {
        if (line[i] == '\\') {
            ++i;
        } else if (line[i] == '"') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

inline std::string_view next_token(std::string_view line, std::size_t& at) {
    while (at < line.size() && line[at] == ' ') ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ') ++at;
    return line.substr(start, at - start);
}

}  // namespace detail

class CombinedTokenizer {
public:
    CombinedTokenizer(double unit, bool keep_query) : unit_(unit), keep_query_(keep_query) {}

    LineOutcome parse(std::string_view line, Record& out) {
        using detail::next_token;
        std::size_t at = 0;
        out.client = next_token(line, at);
        const std::size_t open = line.find(" [", at);
        if (out.client.empty() || open == std::string_view::npos) return LineOutcome::bad;
        const std::size_t close = line.find(']', open);
        if (close == std::string_view::npos) return LineOutcome::bad;
        const auto time = read_clf_time(line.substr(open + 2, close - open - 2));
        if (!time) return LineOutcome::bad;
        out.timestamp = *time;
        if (line.substr(close, 3) != "] \"") return LineOutcome::bad;
        const std::size_t request_end = detail::quoted_end(line, close + 2);
        if (request_end == std::string_view::npos) return LineOutcome::bad;
        request_key(line.substr(close + 3, request_end - close - 4), keep_query_, key_);
        out.key = key_;

        at = request_end;
        const auto status = read_digits(next_token(line, at));
        const std::string_view size = next_token(line, at);
        if (!status || *status < 100 || *status > 999 ||
            (size != "-" && !read_digits(size) && !read_decimal(size))) {
            return LineOutcome::bad;
        }
        out.status = *status;
        return read_request_time(line, at, out) ? LineOutcome::parsed : LineOutcome::bad;
    }

private:
    // After the size: nothing, or the referer and user agent, then the request time if any. The
    // agent runs to the line's last quote, so an unescaped quote inside it cannot end it early.
    bool read_request_time(std::string_view line, std::size_t at, Record& out) const {
        while (at < line.size() && line[at] == ' ') ++at;
        if (at < line.size() && line[at] == '"') {
            const std::size_t referer_end = detail::quoted_end(line, at);
            const std::size_t last_quote = line.rfind('"');
            if (referer_end == std::string_view::npos || last_quote < referer_end) return false;
            at = last_quote + 1;
        }
        const std::string_view token = detail::next_token(line, at);
        if (token.empty()) return true;
        // "rt=0.012" as some layouts write it.
        const std::size_t equals = token.find('=');
        const auto seconds =
            read_decimal(equals == std::string_view::npos ? token : token.substr(equals + 1));
        if (!seconds || *seconds < 0.0) return false;
        out.latency = *seconds * unit_;
        return true;
    }

    double unit_;
    bool keep_query_;
    std::string key_;
};

}  // namespace tallyloom::logs
