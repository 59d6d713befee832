// A batch of parsed lines added to the sketches of a log summary: latencies and clients to a
// StreamLog, endpoint keys to a TopK, (timestamp, latency, 5xx) to a Timeline, and the latencies
// of each tracked endpoint to that endpoint's own StreamLog.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "../stream_log.hpp"
#include "../timeline.hpp"
#include "../top_k.hpp"
#include "record.hpp"

namespace tallyloom::logs {

struct TrackedLatencies {
    StreamLog* sketch;
    const std::vector<double>* latencies;
};

// All or nothing: every count is checked first, then the timeline (which refuses a batch whole),
// so nothing after it can fail half-way.
inline void ingest(const LogBatch& batch, StreamLog& log, TopK& top, Timeline& timeline,
                   const std::vector<TrackedLatencies>& tracked) {
    const std::size_t n = batch.parsed();
    std::uint64_t finite = 0;
    for (const double latency : batch.latency) finite += std::isfinite(latency) ? 1 : 0;
    bool room = StreamLog::kMaxTotalEvents - log.total_events() >= finite &&
                static_cast<std::uint64_t>(TopK::kMaxTotal - top.total()) >= n;
    for (const TrackedLatencies& endpoint : tracked) {
        room = room && StreamLog::kMaxTotalEvents - endpoint.sketch->total_events() >=
                           endpoint.latencies->size();
    }
    if (!room) throw std::overflow_error("log summary: a count would overflow");
    timeline.add_batch(batch.timestamp.data(), batch.latency.data(), batch.error.data(), n);
    log.add_batch(batch.latency.data(), n);
    for (const std::uint64_t client : batch.client) log.add_unique_hash(client);
    char integer[8];
    for (const std::uint64_t key : batch.key) top.add(integer_key(key, integer), 1);
    for (const TrackedLatencies& endpoint : tracked) {
        endpoint.sketch->add_batch(endpoint.latencies->data(), endpoint.latencies->size());
    }
}

}  // namespace tallyloom::logs
