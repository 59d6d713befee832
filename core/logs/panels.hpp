// The rankings a block of requests adds to (clients, user agents, referrer hosts, virtual hosts,
// paths of error responses): each block's distinct texts counted once, so a ranking takes one
// weighted add per text rather than one per line. The user-agent classes come from a rule table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fields.hpp"
#include "hash_table.hpp"

namespace tallyloom::logs {

// A text's 64-bit hash eight bytes a step: panel texts (user agents above all) are long, and
// one multiply per byte would cost more than the rest of the line.
inline std::uint64_t text_hash(std::string_view text) noexcept {
    constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
    std::uint64_t hash = 0x243F6A8885A308D3ULL ^ text.size();
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        hash = (hash ^ detail::load_little_endian(text.data() + at)) * kMultiplier;
        hash ^= hash >> 29;
    }
    std::uint64_t tail = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
        tail |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * (i - at));
    }
    hash = (hash ^ tail) * kMultiplier;
    return hash ^ (hash >> 32);
}

enum class AgentClass : std::uint8_t { unknown, browser, bot, tool };
inline constexpr std::size_t kAgentClasses = 4;
inline constexpr std::array<std::string_view, kAgentClasses> kAgentClassNames = {
    "unknown", "browser", "bot", "tool"};

namespace detail {

// Checked in this order, on the agent in lower case; the first rule that matches decides.
// Crawlers first: most of them also say "Mozilla/5.0 (compatible; ...)".
inline constexpr std::array<std::string_view, 17> kBotWords = {
    "bot",      "crawl",     "spider",     "slurp",       "facebookexternalhit", "bingpreview",
    "scrapy",   "headless",  "pingdom",    "uptime",      "mediapartners",       "feedfetcher",
    "archiver", "phantomjs", "lighthouse", "ia_archiver", "check_http"};
inline constexpr std::array<std::string_view, 22> kToolWords = {"curl/",
                                                                "wget/",
                                                                "python-requests",
                                                                "python-urllib",
                                                                "python/",
                                                                "aiohttp/",
                                                                "httpx/",
                                                                "go-http-client",
                                                                "java/",
                                                                "okhttp",
                                                                "apache-httpclient",
                                                                "libwww-perl",
                                                                "node-fetch",
                                                                "axios/",
                                                                "ruby",
                                                                "php/",
                                                                "postmanruntime",
                                                                "insomnia",
                                                                "httpie/",
                                                                "powershell",
                                                                "guzzlehttp",
                                                                "dart:io"};
inline constexpr std::array<std::string_view, 2> kBrowserStarts = {"mozilla/", "opera/"};

}  // namespace detail

// The coarse class of a user agent by the rule table above: bot or crawler, command-line tool or
// library, browser (Mozilla/ or Opera/ first), else unknown (as is an empty agent or "-").
inline AgentClass classify_agent(std::string_view agent) {
    constexpr std::size_t kReadBytes = 512;
    if (agent.empty() || agent == "-") return AgentClass::unknown;
    std::string lower(agent.substr(0, kReadBytes));
    for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    const auto has_any = [&lower](const auto& words) {
        for (const std::string_view word : words) {
            if (lower.find(word) != std::string::npos) return true;
        }
        return false;
    };
    if (has_any(detail::kBotWords)) return AgentClass::bot;
    if (has_any(detail::kToolWords)) return AgentClass::tool;
    for (const std::string_view start : detail::kBrowserStarts) {
        if (std::string_view(lower).starts_with(start)) return AgentClass::browser;
    }
    return AgentClass::unknown;
}

// The classes of the agents seen lately, by their text_hash: a log has few distinct agents,
// each classified once. Emptied when full, so it stays bounded.
class AgentClasses {
public:
    AgentClass of(std::uint64_t hash, std::string_view agent) {
        if (const AgentClass* known = classes_.find(hash)) return *known;
        AgentClass* slot = classes_.insert(hash);
        if (slot == nullptr) {
            classes_.clear();
            slot = classes_.insert(hash);
        }
        *slot = classify_agent(agent);
        return *slot;
    }

private:
    static constexpr std::size_t kRemembered = 4096;
    HashTable<AgentClass> classes_{kRemembered};
};

// The host of a referrer URL ("https://user@host:port/path" -> "host"), or empty text for none.
inline std::string_view referrer_host(std::string_view referrer) {
    if (referrer.empty() || referrer == "-") return {};
    const std::size_t scheme = referrer.find("://");
    if (scheme != std::string_view::npos) referrer.remove_prefix(scheme + 3);
    referrer = referrer.substr(0, referrer.find_first_of("/?#"));
    const std::size_t user = referrer.rfind('@');
    if (user != std::string_view::npos) referrer.remove_prefix(user + 1);
    return host_without_port(referrer);
}

// Counts per distinct text of one block; a text is cut to kMaxTextBytes.
class PanelCounts {
public:
    static constexpr std::size_t kMaxTextBytes = 256;

    struct Entry {
        std::string text;
        std::int64_t count = 0;
        std::int64_t client_errors = 0;  // 4xx responses
        std::int64_t server_errors = 0;  // 5xx responses
    };

    // The text's entry, counted once more; `make` writes its text when it is new.
    template <typename Make>
    Entry& add(std::uint64_t hash, Make&& make, std::int64_t status) {
        std::size_t* position = index_.insert(hash);
        if (position == nullptr) {
            index_.grow();
            position = index_.insert(hash);
        }
        if (*position == 0) {
            entries_.emplace_back();
            make(entries_.back().text);
            if (entries_.back().text.size() > kMaxTextBytes)
                entries_.back().text.resize(kMaxTextBytes);
            *position = entries_.size();
        }
        Entry& entry = entries_[*position - 1];
        ++entry.count;
        entry.client_errors += status >= 400 && status <= 499 ? 1 : 0;
        entry.server_errors += status >= 500 && status <= 599 ? 1 : 0;
        return entry;
    }

    const std::vector<Entry>& entries() const noexcept { return entries_; }

    void clear() {
        entries_.clear();
        index_.clear();
    }

private:
    static constexpr std::size_t kFirstTexts = 64;
    std::vector<Entry> entries_;
    HashTable<std::size_t> index_{kFirstTexts};
};

enum class Panel : std::uint8_t { clients, agents, referrers, hosts, error_paths };
inline constexpr std::size_t kPanels = 5;

// Which panels a parser counts, one bit per Panel: each costs time per line, so each is asked for.
using PanelSet = std::uint8_t;

inline constexpr PanelSet panel_bit(Panel panel) noexcept {
    return static_cast<PanelSet>(1U << static_cast<unsigned>(panel));
}

}  // namespace tallyloom::logs
