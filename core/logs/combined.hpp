// The common and combined formats of nginx and Apache, with an optional request time after them:
//   host ident user [10/Oct/2000:13:55:36 -0700] "GET /a?b HTTP/1.1" 200 2326 "ref" "agent" 0.012
// the same led by the virtual host (nginx's and Apache's vhost layouts, "host:port client ..."),
// and Traefik's, which has more quoted fields before its duration in milliseconds:
//   host - user [10/Oct/2000:13:55:36 -0700] "GET /a HTTP/1.1" 200 2326 "ref" "agent" 42
//   "router@docker" "http://10.0.0.2:80" 12ms
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fields.hpp"
#include "record.hpp"

namespace tallyloom::logs {

namespace detail {

// A quoted field starting at `at` (on its opening quote); backslash escapes are skipped over,
// as Apache writes them, so a quote ends the field when an even run of backslashes precedes it.
// Returns the position after the closing quote, or npos.
inline std::size_t quoted_end(std::string_view line, std::size_t at) {
    for (std::size_t quote = line.find('"', at + 1); quote != std::string_view::npos;
         quote = line.find('"', quote + 1)) {
        std::size_t backslashes = 0;
        while (quote - backslashes > at + 1 && line[quote - backslashes - 1] == '\\') {
            ++backslashes;
        }
        if (backslashes % 2 == 0) return quote + 1;
    }
    return std::string_view::npos;
}

// The " [" before the time, from `at` on.
inline std::size_t time_opening(std::string_view line, std::size_t at) {
    for (std::size_t bracket = line.find('[', at); bracket != std::string_view::npos;
         bracket = line.find('[', bracket + 1)) {
        if (bracket > 0 && line[bracket - 1] == ' ') return bracket - 1;
    }
    return std::string_view::npos;
}

// The ']' after the time opened at `open`: where a well-formed time puts it, else the first one.
// The two differ only when a ']' comes earlier, and then the time is bad either way.
inline std::size_t time_close(std::string_view line, std::size_t open) {
    constexpr std::size_t kUsual = 28;  // " [" and "10/Oct/2000:13:55:36 -0700"
    if (open + kUsual < line.size() && line[open + kUsual] == ']') return open + kUsual;
    return line.find(']', open);
}

// The line's last '"', or npos: eight bytes a step back from the end, where it is near.
inline std::size_t last_quote(std::string_view line) {
    constexpr std::uint64_t kLows = 0x7F7F7F7F7F7F7F7FULL;
    constexpr std::uint64_t kQuotes = 0x2222222222222222ULL;
    std::size_t end = line.size();
    for (; end >= 8; end -= 8) {
        const std::uint64_t x = load_little_endian(line.data() + end - 8) ^ kQuotes;
        // Exactly the zero bytes of x (its quotes) get their high bit; no borrow runs between.
        const std::uint64_t zeros = ~(((x & kLows) + kLows) | x | kLows);
        if (zeros != 0) return end - 1 - static_cast<std::size_t>(std::countl_zero(zeros)) / 8;
    }
    while (end > 0 && line[end - 1] != '"') --end;
    return end == 0 ? std::string_view::npos : end - 1;
}

inline std::size_t skip_spaces(std::string_view line, std::size_t at) {
    while (at < line.size() && line[at] == ' ') ++at;
    return at;
}

// Whether line[at, end) holds three tokens, as "client ident user" does after a virtual host,
// where the usual "ident user" are two.
inline bool three_tokens(std::string_view line, std::size_t at, std::size_t end) {
    std::size_t tokens = 0;
    for (at = skip_spaces(line, at); at < end; at = skip_spaces(line, at)) {
        ++tokens;
        while (at < end && line[at] != ' ') ++at;
    }
    return tokens == 3;
}

inline bool ends_token(std::string_view line, std::size_t at) {
    return at == line.size() || line[at] == ' ';
}

inline std::string_view next_token(std::string_view line, std::size_t& at) {
    at = skip_spaces(line, at);
    const std::size_t start = at;
    at = find_either(line, at, ' ', ' ');
    return line.substr(start, at - start);
}

// The token at `at` when it is a plain decimal, as sizes and request times mostly are: read in
// place, moving `at` past it; else nullopt, leaving `at` for the token's full reading.
inline std::optional<double> plain_token(std::string_view line, std::size_t& at) {
    const PlainDecimal plain = plain_decimal_at(line, at);
    if (std::isnan(plain.value) || !ends_token(line, plain.end)) return std::nullopt;
    at = plain.end;
    return plain.value;
}

// A duration that says its unit, "12ms" as Traefik writes it; nullopt for any other token.
inline std::optional<double> milliseconds(std::string_view token) {
    if (token.size() < 3 || !token.ends_with("ms")) return std::nullopt;
    const auto value = read_decimal(token.substr(0, token.size() - 2));
    if (!value || std::isnan(*value) || *value < 0.0) return std::nullopt;
    return value;
}

}  // namespace detail

class CombinedTokenizer {
public:
    // `milliseconds_only` reads Traefik's layout alone: a line whose request time is not a
    // duration such as "12ms" is not Traefik's. A flag rather than a reader of its own, for one
    // more reader in the parser's variant slows the dispatch of every line.
    CombinedTokenizer(double unit, bool keep_query, bool milliseconds_only = false)
        : unit_(unit), keep_query_(keep_query), milliseconds_only_(milliseconds_only) {}

    LineOutcome parse(std::string_view line, Record& out) {
        using detail::next_token;
        std::size_t at = 0;
        out.client = next_token(line, at);
        const std::size_t open = detail::time_opening(line, at);
        if (out.client.empty() || open == std::string_view::npos) return LineOutcome::bad;
        // " - -", the usual ident and user, is too short for three tokens: no scan for it.
        constexpr std::size_t kShortestThree = 6;
        if (open - at >= kShortestThree && detail::three_tokens(line, at, open)) {
            out.host = host_without_port(out.client);
            out.client = next_token(line, at);
        }
        const std::size_t close = detail::time_close(line, open);
        if (close == std::string_view::npos) return LineOutcome::bad;
        const auto time = time_.read(line.substr(open + 2, close - open - 2));
        if (!time) return LineOutcome::bad;
        out.timestamp = *time;
        // "] \"", byte by byte: a three-byte compare would be a call.
        if (close + 3 > line.size() || line[close + 1] != ' ' || line[close + 2] != '"') {
            return LineOutcome::bad;
        }
        const std::size_t request_end = detail::quoted_end(line, close + 2);
        if (request_end == std::string_view::npos) return LineOutcome::bad;
        out.key = request_key(line.substr(close + 3, request_end - close - 4), keep_query_, key_);

        // The status is digits alone; the size is only checked.
        at = detail::skip_spaces(line, request_end);
        const detail::DigitRun status = detail::digit_run(line, at);
        if (!detail::ends_token(line, status.end) || status.end - at > 9 || status.value < 100 ||
            status.value > 999) {
            return LineOutcome::bad;
        }
        at = detail::skip_spaces(line, status.end);
        if (const auto size = detail::plain_token(line, at)) {
            out.bytes = *size;
        } else if (const auto other = read_decimal(next_token(line, at))) {
            out.bytes = *other;
        } else {
            return LineOutcome::bad;
        }
        out.status = static_cast<std::int64_t>(status.value);
        return read_request_time(line, at, out) ? LineOutcome::parsed : LineOutcome::bad;
    }

private:
    // After the size: nothing, or the referer and user agent, then the request time if any. The
    // agent runs to the line's last quote, so an unescaped quote inside it cannot end it early;
    // Traefik's ends at its own closing quote, for more quoted fields follow it.
    bool read_request_time(std::string_view line, std::size_t at, Record& out) const {
        at = detail::skip_spaces(line, at);
        if (at < line.size() && line[at] == '"') {
            const std::size_t referer_end = detail::quoted_end(line, at);
            const std::size_t last_quote = detail::last_quote(line);
            if (referer_end == std::string_view::npos || last_quote < referer_end) return false;
            out.referrer = std::string_view(line.data() + at + 1, referer_end - at - 2);
            const std::size_t agent = detail::skip_spaces(line, referer_end);
            if (agent < last_quote && line[agent] == '"') {
                const std::size_t agent_end =
                    milliseconds_only_ ? detail::quoted_end(line, agent) : last_quote + 1;
                if (agent_end != std::string_view::npos) {
                    out.agent = std::string_view(line.data() + agent + 1, agent_end - agent - 2);
                }
            }
            at = detail::skip_spaces(line, last_quote + 1);
        }
        if (const auto plain = detail::plain_token(line, at)) {
            out.latency = *plain * unit_;
            return !milliseconds_only_;
        }
        const std::string_view token = detail::next_token(line, at);
        if (token.empty()) return !milliseconds_only_;
        const auto seconds = other_request_time(token);
        if (!seconds) return false;
        out.latency = *seconds;
        return true;
    }

    // A request time not written as a plain decimal, in seconds. Kept out of line, so that the
    // usual lines do not pay for its registers.
    [[gnu::noinline]] std::optional<double> other_request_time(std::string_view token) const {
        if (const auto duration = detail::milliseconds(token)) return *duration / 1000.0;
        if (milliseconds_only_) return std::nullopt;
        // "rt=0.012" as some layouts write it.
        const std::size_t equals = detail::find_either(token, 0, '=', '=');
        const auto value = read_decimal(equals == token.size() ? token : token.substr(equals + 1));
        if (!value || *value < 0.0) return std::nullopt;
        return *value * unit_;
    }

    double unit_;
    bool keep_query_;
    bool milliseconds_only_;
    std::string key_;
    LastTime<read_clf_time> time_;
};

}  // namespace tallyloom::logs
