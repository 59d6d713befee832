// Field readers shared by the access-log tokenizers: numbers, timestamps, request lines. Each
// takes the field's bytes and answers nothing (an empty optional) rather than guessing.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tallyloom::logs {

inline constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

namespace detail {

// Eight bytes as a number whose low byte is the first.
inline std::uint64_t load_little_endian(const char* bytes) noexcept {
    std::uint64_t word = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&word, bytes, sizeof word);
    } else {
        for (std::size_t i = 0; i < 8; ++i) {
            word |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
        }
    }
    return word;
}

// The first byte at or after `at` that is `a` or `b`, or the text's end. Eight bytes a step: a
// byte equal to the one sought becomes zero after the xor, and the lowest byte the subtraction
// flags is always a real zero (a false flag needs a borrow from a zero below it).
inline std::size_t find_either(std::string_view text, std::size_t at, char a, char b) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = kOnes * 0x80;
    const std::uint64_t as = kOnes * static_cast<unsigned char>(a);
    const std::uint64_t bs = kOnes * static_cast<unsigned char>(b);
    for (; at + 8 <= text.size(); at += 8) {
        const std::uint64_t word = load_little_endian(text.data() + at);
        const std::uint64_t xa = word ^ as;
        const std::uint64_t xb = word ^ bs;
        const std::uint64_t hits = (((xa - kOnes) & ~xa) | ((xb - kOnes) & ~xb)) & kHighs;
        if (hits != 0) return at + static_cast<std::size_t>(std::countr_zero(hits)) / 8;
    }
    while (at < text.size() && text[at] != a && text[at] != b) ++at;
    return at;
}

// The run of digits from `at` appended to the digits of `value`: their value (wrapped past
// nineteen digits, which no caller takes) and where the run ends.
struct DigitRun {
    std::uint64_t value;
    std::size_t end;
};

inline DigitRun digit_run(std::string_view text, std::size_t at, std::uint64_t value = 0) noexcept {
    for (; at < text.size(); ++at) {
        const unsigned digit = static_cast<unsigned char>(text[at]) - unsigned{'0'};
        if (digit > 9) break;
        value = value * 10 + digit;
    }
    return {value, at};
}

// Digits with an optional point between digits from `at`, fifteen digits at most: then the
// digits as an integer and the power of ten are both exact doubles, so one division rounds the
// value correctly, as from_chars would. The value (NaN when the text at `at` is not of that
// shape or has more digits) and where the number ends.
struct PlainDecimal {
    double value;
    std::size_t end;
};

inline PlainDecimal plain_decimal_at(std::string_view text, std::size_t at) noexcept {
    static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    DigitRun number = digit_run(text, at);
    std::size_t count = number.end - at;
    std::size_t decimals = 0;
    if (count > 0 && number.end + 1 < text.size() && text[number.end] == '.') {
        const DigitRun fraction = digit_run(text, number.end + 1, number.value);
        if (fraction.end > number.end + 1) {
            decimals = fraction.end - number.end - 1;
            count += decimals;
            number = fraction;
        }
    }
    if (count == 0 || count > 15) return {kMissing, number.end};
    return {static_cast<double>(number.value) / kPowers[decimals], number.end};
}

// The whole text as a plain decimal, or NaN.
inline double plain_decimal(std::string_view text) noexcept {
    const PlainDecimal plain = plain_decimal_at(text, 0);
    return plain.end == text.size() ? plain.value : kMissing;
}

}  // namespace detail

// A latency or duration: a decimal number, or "-" for none (kMissing). Anything else is refused.
inline std::optional<double> read_decimal(std::string_view text) {
    if (text == "-") return kMissing;
    if (const double plain = detail::plain_decimal(text); !std::isnan(plain)) return plain;
    if (text.empty() || text.front() == '+') return std::nullopt;
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// A host without its port: "host:80" -> "host", "[::1]:443" -> "::1"; an address of many
// colons (IPv6, unbracketed) is left whole.
inline std::string_view host_without_port(std::string_view host) noexcept {
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        return close == std::string_view::npos ? host : host.substr(1, close - 1);
    }
    const std::size_t colon = host.find(':');
    if (colon == std::string_view::npos || host.find(':', colon + 1) != std::string_view::npos) {
        return host;
    }
    return host.substr(0, colon);
}

// Digits only, at most nine of them, so the value always fits.
inline std::optional<std::int64_t> read_digits(std::string_view text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    const detail::DigitRun run = detail::digit_run(text, 0);
    if (run.end != text.size()) return std::nullopt;
    return static_cast<std::int64_t>(run.value);
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
inline constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

namespace detail {

// Fixed-width digits at `at`, or -1.
inline int fixed_digits(std::string_view text, std::size_t at, std::size_t width) {
    if (at + width > text.size()) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

inline int month_of(std::string_view name) {
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
        if (name == kMonths[i]) return i + 1;
    }
    return -1;
}

inline std::optional<double> seconds_since_epoch(int year, int month, int day, int hour, int minute,
                                                 double second, int offset_minutes) {
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second >= 61.0) {
        return std::nullopt;
    }
    const std::int64_t days =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const std::int64_t clock = std::int64_t{hour} * 3600 + std::int64_t{minute} * 60;
    const std::int64_t whole = days * 86400 + clock - std::int64_t{offset_minutes} * 60;
    return static_cast<double>(whole) + second;
}

// "+hhmm", "-hh:mm" or "Z" making up the rest of the text; minutes east of UTC, or nullopt.
inline std::optional<int> zone_offset(std::string_view zone) {
    if (zone == "Z" || zone == "z") return 0;
    if (zone.size() != 5 && zone.size() != 6) return std::nullopt;
    if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
    const std::size_t minutes_at = zone.size() == 6 ? 4 : 3;
    if (zone.size() == 6 && zone[3] != ':') return std::nullopt;
    const int hours = fixed_digits(zone, 1, 2);
    const int minutes = fixed_digits(zone, minutes_at, 2);
    if (hours < 0 || minutes < 0) return std::nullopt;
    const int offset = hours * 60 + minutes;
    return zone[0] == '-' ? -offset : offset;
}

}  // namespace detail

// The common log format's time: "10/Oct/2000:13:55:36 -0700".
inline std::optional<double> read_clf_time(std::string_view text) {
    using detail::fixed_digits;
    if (text.size() != 26 || text[2] != '/' || text[6] != '/' || text[11] != ':' ||
        text[14] != ':' || text[17] != ':' || text[20] != ' ') {
        return std::nullopt;
    }
    const int day = fixed_digits(text, 0, 2);
    const int month = detail::month_of(text.substr(3, 3));
    const int year = fixed_digits(text, 7, 4);
    const int hour = fixed_digits(text, 12, 2);
    const int minute = fixed_digits(text, 15, 2);
    const int second = fixed_digits(text, 18, 2);
    const auto offset = detail::zone_offset(text.substr(21));
    if (day < 0 || month < 0 || year < 0 || hour < 0 || minute < 0 || second < 0 || !offset) {
        return std::nullopt;
    }
    return detail::seconds_since_epoch(year, month, day, hour, minute, second, *offset);
}

// A time reader that remembers its last answer: neighbouring lines mostly share their time text.
template <std::optional<double> (*Read)(std::string_view)>
class LastTime {
public:
    std::optional<double> read(std::string_view text) {
        if (text.size() == size_ && text.size() <= kLongest &&
            std::equal(text.begin(), text.end(), text_.begin())) {
            return seconds_;
        }
        const std::optional<double> seconds = Read(text);
        if (seconds && text.size() <= kLongest) {
            std::copy(text.begin(), text.end(), text_.begin());
            size_ = text.size();
            seconds_ = *seconds;
        }
        return seconds;
    }

private:
    static constexpr std::size_t kLongest = 40;
    std::array<char, kLongest> text_{};
    std::size_t size_ = kLongest + 1;  // nothing remembered yet
    double seconds_ = 0.0;
};

// ISO 8601 with a 'T' or a space between date and time, optional fraction and zone (UTC when
// none): "2024-05-01T12:00:00.123456Z", "2024-05-01 12:00:00+02:00".
inline std::optional<double> read_iso_time(std::string_view text) {
    using detail::fixed_digits;
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != ' ') || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const int year = fixed_digits(text, 0, 4);
    const int month = fixed_digits(text, 5, 2);
    const int day = fixed_digits(text, 8, 2);
    const int hour = fixed_digits(text, 11, 2);
    const int minute = fixed_digits(text, 14, 2);
    const int second = fixed_digits(text, 17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
        return std::nullopt;
    }
    std::size_t at = 19;
    double fraction = 0.0;
    if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
        double scale = 0.1;
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            fraction += (text[at] - '0') * scale;
            scale *= 0.1;
        }
    }
    std::optional<int> offset = 0;
    if (at < text.size()) offset = detail::zone_offset(text.substr(at));
    if (!offset) return std::nullopt;
    return detail::seconds_since_epoch(year, month, day, hour, minute, second + fraction, *offset);
}

// A timestamp as text in either supported layout, or as a number of seconds since the epoch
// (milliseconds when it would otherwise lie past the year 5000).
inline std::optional<double> read_timestamp(std::string_view text) {
    if (auto iso = read_iso_time(text)) return iso;
    if (auto clf = read_clf_time(text)) return clf;
    const auto value = read_decimal(text);
    if (!value || std::isnan(*value)) return std::nullopt;
    return *value > 1e11 ? *value / 1000.0 : *value;
}

namespace detail {

// The key of a request whose target (after the method and its space) is not a plain path: an
// absolute URI, or anything else, taken as it is.
[[gnu::noinline]] inline std::string_view other_request_key(std::string_view request,
                                                            std::size_t space, bool keep_query,
                                                            std::string& scratch) {
    std::string_view target = request.substr(space + 1);
    const std::size_t end = target.find(' ');
    if (end != std::string_view::npos) target = target.substr(0, end);
    const std::size_t scheme = target.find("://");
    if (scheme != std::string_view::npos && scheme < target.find('/')) {
        const std::size_t path = target.find('/', scheme + 3);
        target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
    }
    if (!keep_query) target = target.substr(0, target.find('?'));
    if (target.data() == request.data() + space + 1) {
        return request.substr(0, space + 1 + target.size());
    }
    scratch.assign(request.substr(0, space + 1));
    scratch.append(target);
    return scratch;
}

}  // namespace detail

// The endpoint of a request line "GET /path?query HTTP/1.1": the method, one space and the path,
// the query string cut unless kept, and an absolute URI reduced to its path. A request that is
// not of that shape ("-", a probe's garbage) is its own key. The key is a view into `request`
// when it is a piece of it (the usual case), else into `scratch`.
inline std::string_view request_key(std::string_view request, bool keep_query,
                                    std::string& scratch) {
    const std::size_t space = detail::find_either(request, 0, ' ', ' ');
    if (space == request.size() || space == 0) return request;
    if (space + 1 == request.size() || request[space + 1] != '/') {
        return detail::other_request_key(request, space, keep_query, scratch);
    }
    // A plain path, the usual target: its key is a piece of the request.
    return request.substr(0, detail::find_either(request, space + 1, ' ', keep_query ? ' ' : '?'));
}

}  // namespace tallyloom::logs
