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

namespace detail {

struct IntegerKey {
    char bytes[8];
};

// The batch's keys as integer keys, all or nothing; returns how many were new to the summary.
// Space-Saving's evictions depend on the order of the lines, so one add per distinct key with its
// count leaves the same summary as one add per line only when nothing is evicted: when every key
// new to the summary finds a free counter.
inline std::size_t add_keys(const LogBatch& batch, TopK& top) {
    const std::vector<KeyCount>& distinct = batch.key_counts;
    std::vector<IntegerKey> bytes(distinct.size());
    std::vector<KeyView> keys;
    std::vector<std::int64_t> counts;
    keys.reserve(distinct.size());
    counts.reserve(distinct.size());
    std::size_t fresh = 0;
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        keys.push_back(integer_key(distinct[i].key, bytes[i].bytes));
        counts.push_back(distinct[i].count);
        fresh += top.monitors(keys.back()) ? 0 : 1;
    }
    if (top.size() + fresh <= top.capacity()) {
        top.add_batch(keys, counts.data());
        return fresh;
    }
    bytes.resize(batch.key.size());
    keys.clear();
    keys.reserve(batch.key.size());
    for (std::size_t i = 0; i < batch.key.size(); ++i) {
        keys.push_back(integer_key(batch.key[i], bytes[i].bytes));
    }
    top.add_batch(keys, nullptr);
    return fresh;
}

}  // namespace detail

// An endpoint's own latency sketch, and the latencies of the batch that go to it.
struct EndpointLatencies {
    DDSketch* sketch;
    const std::vector<double>* latencies;
};

// All or nothing: every count is checked first, then the timeline (which refuses a batch whole),
// so nothing after it can fail half-way. Returns how many of the batch's keys the TopK did not
// monitor before: none, and the monitored keys are the same as before. The latencies' keys are
// returned in `keyed`, for the endpoints' sketches of the same accuracy.
inline std::size_t ingest(const LogBatch& batch, StreamLog& log, TopK& top, Timeline& timeline,
                          DDSketch::KeyedBatch& keyed) {
    const std::size_t n = batch.parsed();
    std::uint64_t finite = 0;
    for (const double latency : batch.latency) finite += std::isfinite(latency) ? 1 : 0;
    const bool room = StreamLog::kMaxTotalEvents - log.total_events() >= finite &&
                      static_cast<std::uint64_t>(TopK::kMaxTotal - top.total()) >= n;
    if (!room) throw std::overflow_error("log summary: a count would overflow");
    // Each latency's key is worked out once, for every sketch of the log's accuracy.
    keyed = log.latency().keyed(batch.latency.data(), n);
    timeline.add_batch(batch.timestamp.data(), batch.latency.data(), batch.error.data(), n, &keyed);
    log.add_tallied(keyed.tally, batch.latency.data(), n);
    log.add_unique_hashes(batch.client);
    return detail::add_keys(batch, top);
}

// Each endpoint's latencies of the batch added to its sketch. The sketches hold subsets of the
// log's latencies, at its accuracy and bin limit, so once the log took the batch they have room
// for their part of it: a refusal would mean a sketch made otherwise. Counts are checked for
// every sketch before any changes.
inline void ingest_endpoints(const std::vector<EndpointLatencies>& endpoints,
                             const DDSketch::KeyedBatch& keyed) {
    for (const EndpointLatencies& endpoint : endpoints) {
        if (DDSketch::kMaxCount - endpoint.sketch->count() < endpoint.latencies->size()) {
            throw std::overflow_error("log summary: a count would overflow");
        }
    }
    for (const EndpointLatencies& endpoint : endpoints) {
        const std::vector<double>& values = *endpoint.latencies;
        DDSketch& sketch = *endpoint.sketch;
        sketch.add_tallied(sketch.tally(values.data(), values.size(), keyed), values.data(),
                           values.size());
    }
}

}  // namespace tallyloom::logs
