// AWS application load-balancer logs:
//   type time elb client:port target:port request_s target_s response_s elb_status target_status
//   received sent "GET https://host:443/path?q HTTP/1.1" "agent" ...
// The target (without its port) stands for the virtual host.
// The latency is the sum of the three processing times. A -1 among them means the request was
// never dispatched (the balancer answered it itself, often with a 502, 503 or 504) or the
// connection dropped: it is still a request, counted everywhere, but it has no latency.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>

#include "combined.hpp"
#include "fields.hpp"
#include "record.hpp"

namespace tallyloom::logs {

class LoadBalancerTokenizer {
public:
    explicit LoadBalancerTokenizer(bool keep_query) : keep_query_(keep_query) {}

    LineOutcome parse(std::string_view line, Record& out) {
        std::array<std::string_view, 12> fields;
        std::size_t at = 0;
        for (std::string_view& field : fields) {
            field = detail::next_token(line, at);
            if (field.empty()) return LineOutcome::bad;
        }
        at = detail::skip_spaces(line, at);
        const std::size_t request_end = at < line.size() && line[at] == '"'
                                            ? detail::quoted_end(line, at)
                                            : std::string_view::npos;
        const auto time = read_iso_time(fields[1]);
        const auto status = read_digits(fields[8]);
        if (!time || request_end == std::string_view::npos || (!status && fields[8] != "-")) {
            return LineOutcome::bad;
        }
        double latency = 0.0;
        bool dispatched = true;
        for (std::size_t i = 5; i < 8; ++i) {
            const auto seconds = read_decimal(fields[i]);
            // -1 is the log's own mark; any other negative time is a misread field.
            if (!seconds || std::isnan(*seconds) || (*seconds < 0.0 && *seconds != -1.0)) {
                return LineOutcome::bad;
            }
            if (*seconds == -1.0) dispatched = false;
            latency += *seconds;
        }
        const std::string_view client = fields[3];
        const std::size_t port = client.rfind(':');
        out.client = port == std::string_view::npos ? client : client.substr(0, port);
        out.timestamp = *time;
        out.latency = dispatched ? latency : kMissing;
        out.status = status.value_or(0);
        out.key = request_key(line.substr(at + 1, request_end - at - 2), keep_query_, key_);
        out.host = host_without_port(fields[4]);  // the target that served it; "-" for none
        const auto sent = read_decimal(fields[11]);
        out.bytes = sent ? *sent : kMissing;
        const std::size_t agent = detail::skip_spaces(line, request_end);
        if (agent < line.size() && line[agent] == '"') {
            const std::size_t agent_end = detail::quoted_end(line, agent);
            if (agent_end != std::string_view::npos) {
                out.agent = line.substr(agent + 1, agent_end - agent - 2);
            }
        }
        return LineOutcome::parsed;
    }

private:
    bool keep_query_;
    std::string key_;
};

}  // namespace tallyloom::logs
