// Named fields (JSON keys, CSV columns) and what each means for a request, in order of
// preference; the defaults recognise nginx's, Caddy's and Traefik's JSON logs.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fields.hpp"
#include "record.hpp"

namespace tallyloom::logs {

// The roles after `key` feed the panels alone: a value of theirs that cannot be read is left
// out rather than making the line bad.
enum class Role : std::uint8_t {
    latency,
    time,
    client,
    status,
    request,
    method,
    path,
    key,
    bytes,
    agent,
    referrer,
    host
};
inline constexpr std::size_t kRoles = 12;

struct FieldRole {
    std::string name;
    Role role;
    double unit;  // seconds per unit of a latency field
};

// Which fields to read. A field named by the user replaces the defaults of its role. A named
// method or path builds the key from the two, so request lines are then not read; a named key
// stands for the whole key, so the caller refuses it beside a named method or path.
struct FieldNames {
    std::string latency;
    std::string key;
    std::string client;
    double unit = 0.0;  // 0: each default field's own unit (seconds for a named field)
    std::string status;
    std::string time;
    std::string method;
    std::string path;
};

namespace detail {

// The field the user named for a role, or else the role's defaults.
inline void add_role(std::vector<FieldRole>& roles, const std::string& named, Role role,
                     std::initializer_list<const char*> defaults) {
    if (!named.empty()) {
        roles.push_back({named, role, 0.0});
        return;
    }
    for (const char* name : defaults) roles.push_back({name, role, 0.0});
}

}  // namespace detail

inline std::vector<FieldRole> field_roles(const FieldNames& names) {
    const double seconds = names.unit > 0.0 ? names.unit : 1.0;
    const auto unit_or = [&names](double own) { return names.unit > 0.0 ? names.unit : own; };
    std::vector<FieldRole> roles;
    if (!names.latency.empty()) {
        roles.push_back({names.latency, Role::latency, seconds});
    } else {
        for (const char* name : {"request_time", "duration", "latency", "response_time"}) {
            roles.push_back({name, Role::latency, unit_or(1.0)});
        }
        roles.push_back({"Duration", Role::latency, unit_or(1e-9)});
    }
    if (!names.key.empty()) {
        roles.push_back({names.key, Role::key, 0.0});
    } else {
        if (names.method.empty() && names.path.empty()) {
            for (const char* name : {"request", "request_line"}) {
                roles.push_back({name, Role::request, 0.0});
            }
        }
        detail::add_role(roles, names.method, Role::method,
                         {"request_method", "request.method", "RequestMethod", "method"});
        detail::add_role(
            roles, names.path, Role::path,
            {"request_uri", "uri", "request.uri", "RequestPath", "path", "url", "endpoint"});
    }
    detail::add_role(roles, names.client, Role::client,
                     {"remote_addr", "request.remote_ip", "request.client_ip", "ClientHost",
                      "client_ip", "remote_ip", "client", "ip"});
    detail::add_role(roles, names.status, Role::status,
                     {"status", "DownstreamStatus", "OriginStatus", "status_code"});
    detail::add_role(roles, names.time, Role::time,
                     {"time_iso8601", "time_local", "msec", "ts", "time", "timestamp", "@timestamp",
                      "StartUTC"});
    for (const char* name : {"body_bytes_sent", "bytes_sent", "DownstreamContentSize", "size",
                             "bytes", "response_size"}) {
        roles.push_back({name, Role::bytes, 0.0});
    }
    for (const char* name : {"http_user_agent", "user_agent", "request.headers.User-Agent",
                             "request_User-Agent", "useragent", "agent"}) {
        roles.push_back({name, Role::agent, 0.0});
    }
    for (const char* name :
         {"http_referer", "referer", "referrer", "request.headers.Referer", "request_Referer"}) {
        roles.push_back({name, Role::referrer, 0.0});
    }
    for (const char* name :
         {"host", "http_host", "server_name", "request.host", "RequestHost", "vhost"}) {
        roles.push_back({name, Role::host, 0.0});
    }
    return roles;
}

// The roles whose fields a batch's lines are counted by (fields_seen), in its order.
inline constexpr std::size_t kCountedRoles = 5;
inline constexpr std::array<std::string_view, kCountedRoles> kCountedRoleNames = {
    "latency", "time", "client", "status", "key"};

// The counted role of a field's role: the request, method, path and key fields all make the key;
// kCountedRoles for the roles of the panels, which are not counted.
inline std::size_t counted_role(Role role) noexcept {
    if (role > Role::key) return kCountedRoles;
    return std::min(static_cast<std::size_t>(role), kCountedRoles - 1);
}

// The fields each counted role reads, in order of preference.
inline std::array<std::vector<std::string>, kCountedRoles> names_by_role(const FieldNames& names) {
    std::array<std::vector<std::string>, kCountedRoles> by_role;
    for (FieldRole& field : field_roles(names)) {
        const std::size_t counted = counted_role(field.role);
        if (counted < kCountedRoles) by_role[counted].push_back(std::move(field.name));
    }
    return by_role;
}

// The values found on one line, the most preferred per role, turned into a record.
class RoleValues {
public:
    struct Value {
        std::string_view text;
        std::size_t rank = SIZE_MAX;  // the field's place in the roles; lower wins
        double unit = 1.0;
    };

    void clear() noexcept { values_.fill(Value{}); }

    // Whether a value of this rank would be kept, so a caller can skip decoding one that won't.
    bool wanted(const FieldRole& field, std::size_t rank) const noexcept {
        return rank < values_[static_cast<std::size_t>(field.role)].rank;
    }

    void offer(const FieldRole& field, std::size_t rank, std::string_view text) {
        if (wanted(field, rank)) {
            values_[static_cast<std::size_t>(field.role)] = {text, rank, field.unit};
        }
    }

    // Values that are present but unreadable make the line bad; absent ones stay missing.
    LineOutcome finish(bool keep_query, Record& out) {
        if (!describes_request()) return LineOutcome::bad;
        const Value& latency = at(Role::latency);
        if (!latency.text.empty()) {
            const auto seconds = read_decimal(latency.text);
            if (!seconds || *seconds < 0.0) return LineOutcome::bad;
            out.latency = *seconds * latency.unit;
        }
        const Value& status = at(Role::status);
        if (!status.text.empty() && status.text != "-") {
            const auto code = read_digits(status.text);
            if (!code) return LineOutcome::bad;
            out.status = *code;
        }
        const Value& time = at(Role::time);
        if (!time.text.empty()) {
            const auto seconds = time_.read(time.text);
            if (!seconds) return LineOutcome::bad;
            out.timestamp = *seconds;
        }
        out.client = at(Role::client).text;
        out.key = key(keep_query);
        if (const std::string_view size = at(Role::bytes).text; !size.empty()) {
            const auto value = read_decimal(size);
            out.bytes = value ? *value : kMissing;
        }
        out.agent = at(Role::agent).text;
        out.referrer = at(Role::referrer).text;
        out.host = host_without_port(at(Role::host).text);
        return LineOutcome::parsed;
    }

private:
    const Value& at(Role role) const { return values_[static_cast<std::size_t>(role)]; }

    // Whether a field of the request itself has a value: a time or a client alone does not make
    // one, for other events logged among the requests have those too.
    bool describes_request() const noexcept {
        for (const Role role :
             {Role::latency, Role::status, Role::request, Role::method, Role::path, Role::key}) {
            if (!at(role).text.empty()) return true;
        }
        return false;
    }

    std::string_view key(bool keep_query) {
        if (const Value& key = at(Role::key); key.rank != SIZE_MAX) return key.text;
        if (const Value& request = at(Role::request); request.rank != SIZE_MAX) {
            return request_key(request.text, keep_query, key_);
        }
        const std::string_view path = at(Role::path).text;
        const std::string_view kept = keep_query ? path : path.substr(0, path.find('?'));
        key_.assign(at(Role::method).text);
        if (!key_.empty()) key_.push_back(' ');
        key_.append(kept);
        return key_;
    }

    std::array<Value, kRoles> values_{};
    std::string key_;
    LastTime<read_timestamp> time_;
};

}  // namespace tallyloom::logs
