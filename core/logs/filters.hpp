// Which requests a summary takes: a time window, status codes, methods, path globs, client
// networks and whether crawlers count. A request lacking the field a filter tests is left out by
// it (a request with no timestamp under a time window, say); one with no user agent is no bot.
#pragma once

#include <arpa/inet.h>

#include <array>
#include <bitset>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "panels.hpp"
#include "record.hpp"

namespace tallyloom::logs {

// An address as 16 bytes, IPv4 ones mapped into IPv6 (::ffff:a.b.c.d) so one network test
// serves both; nullopt for text that is no address.
inline std::optional<std::array<std::uint8_t, 16>> address_bytes(std::string_view text) {
    constexpr std::size_t kLongest = 45;  // INET6_ADDRSTRLEN less its terminator
    if (text.empty() || text.size() > kLongest) return std::nullopt;
    char terminated[kLongest + 1];
    std::memcpy(terminated, text.data(), text.size());
    terminated[text.size()] = '\0';
    std::array<std::uint8_t, 16> bytes{};
    if (text.find(':') == std::string_view::npos) {
        if (inet_pton(AF_INET, terminated, bytes.data() + 12) != 1) return std::nullopt;
        bytes[10] = bytes[11] = 0xff;
        return bytes;
    }
    if (inet_pton(AF_INET6, terminated, bytes.data()) != 1) return std::nullopt;
    return bytes;
}

// A network: an address's first `prefix` bits (of the 16-byte form).
struct Network {
    std::array<std::uint8_t, 16> bytes;
    unsigned prefix;

    bool contains(const std::array<std::uint8_t, 16>& address) const noexcept {
        const unsigned whole = prefix / 8;
        if (std::memcmp(bytes.data(), address.data(), whole) != 0) return false;
        const unsigned rest = prefix % 8;
        if (rest == 0) return true;
        const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
        return (bytes[whole] & mask) == (address[whole] & mask);
    }
};

// `text` matches the glob: '*' any run of characters ('/' included), '?' any one.
inline bool glob_matches(std::string_view glob, std::string_view text) noexcept {
    std::size_t g = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        if (g < glob.size() && (glob[g] == '?' || glob[g] == text[t])) {
            ++g;
            ++t;
        } else if (g < glob.size() && glob[g] == '*') {
            star = g++;
            resume = t;
        } else if (star != std::string_view::npos) {
            g = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (g < glob.size() && glob[g] == '*') ++g;
    return g == glob.size();
}

// The method and path of an endpoint key ("GET /a"); a key of one word is a path alone.
inline std::pair<std::string_view, std::string_view> method_and_path(std::string_view key) {
    const std::size_t space = key.find(' ');
    if (space == std::string_view::npos) return {{}, key};
    return {key.substr(0, space), key.substr(space + 1)};
}

struct LineFilter {
    static constexpr std::size_t kCodes = 1000;

    double since = -std::numeric_limits<double>::infinity();  // since <= time < until
    double until = std::numeric_limits<double>::infinity();
    std::bitset<kCodes> statuses;      // none set: any status
    std::vector<std::string> methods;  // upper case; none: any method
    std::vector<std::string> paths;    // globs; none: any path
    std::vector<Network> clients;      // none: any client
    bool exclude_bots = false;

    bool active() const noexcept {
        return std::isfinite(since) || std::isfinite(until) || statuses.any() || !methods.empty() ||
               !paths.empty() || !clients.empty() || exclude_bots;
    }

    // Whether the request is kept.
    bool keeps(const Record& record) const {
        if (std::isfinite(since) || std::isfinite(until)) {
            // A missing time (NaN) fails both tests.
            if (!(record.timestamp >= since && record.timestamp < until)) return false;
        }
        if (statuses.any()) {
            const std::int64_t code = record.status;
            if (code <= 0 || code >= static_cast<std::int64_t>(kCodes) ||
                !statuses.test(static_cast<std::size_t>(code))) {
                return false;
            }
        }
        if (!methods.empty() || !paths.empty()) {
            const auto [method, target] = method_and_path(record.key);
            if (!methods.empty() && !same_method(method)) return false;
            if (!paths.empty() && !path_matches(target.substr(0, target.find('?')))) return false;
        }
        if (!clients.empty() && !client_matches(record.client)) return false;
        return !exclude_bots || record.agent_class != AgentClass::bot;
    }

private:
    bool same_method(std::string_view method) const noexcept {
        for (const std::string& wanted : methods) {
            if (wanted.size() != method.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < method.size() && same; ++i) {
                const char c = method[i];
                same = (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) == wanted[i];
            }
            if (same) return true;
        }
        return false;
    }

    bool path_matches(std::string_view path) const noexcept {
        for (const std::string& glob : paths) {
            if (glob_matches(glob, path)) return true;
        }
        return false;
    }

    bool client_matches(std::string_view client) const {
        const auto address = address_bytes(host_without_port(client));
        if (!address) return false;
        for (const Network& network : clients) {
            if (network.contains(*address)) return true;
        }
        return false;
    }
};

}  // namespace tallyloom::logs
