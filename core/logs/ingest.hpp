// A batch of parsed lines added to the sketches of a log summary: latencies and clients to a
// StreamLog, endpoint keys to a TopK, (timestamp, latency, 5xx) to a Timeline, and the latencies
// of each tracked endpoint to that endpoint's own StreamLog.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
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

struct TrackedLatencies {
    StreamLog* sketch;
    const std::vector<double>* latencies;
};

// All or nothing: every sketch is first checked to take its share (its counts and the range of
// its bins), then the timeline (which refuses a batch whole) goes in, so nothing after it can
// fail half-way. Returns how many of the batch's keys the TopK did not monitor before: none,
// and the monitored keys are the same as before.
inline std::size_t ingest(const LogBatch& batch, StreamLog& log, TopK& top, Timeline& timeline,
                          const std::vector<TrackedLatencies>& tracked) {
    const std::size_t n = batch.parsed();
    for (std::size_t i = 0; i < tracked.size(); ++i) {
        // Each check holds for its sketch as it is; one sketch taking two shares would void it.
        const bool shared =
            tracked[i].sketch == &log ||
            std::any_of(tracked.begin(), tracked.begin() + static_cast<std::ptrdiff_t>(i),
                        [&tracked, i](const TrackedLatencies& other) {
                            return other.sketch == tracked[i].sketch;
                        });
        if (shared)
            throw std::invalid_argument("log summary: each endpoint needs a sketch of its own");
    }
    if (static_cast<std::uint64_t>(TopK::kMaxTotal - top.total()) < n) {
        throw std::overflow_error("log summary: a count would overflow");
    }
    // Each latency's key is worked out once, for every sketch below of the log's accuracy.
    const DDSketch::KeyedBatch keyed = log.latency().keyed(batch.latency.data(), n);
    DDSketch::CheckedBatch log_checked = log.check_tallied(keyed.tally, batch.latency.data(), n);
    std::vector<DDSketch::BatchTally> tallies;
    std::vector<DDSketch::CheckedBatch> checks;
    tallies.reserve(tracked.size());
    checks.reserve(tracked.size());
    for (const TrackedLatencies& endpoint : tracked) {
        const std::vector<double>& latencies = *endpoint.latencies;
        tallies.push_back(
            endpoint.sketch->latency().tally(latencies.data(), latencies.size(), keyed));
        checks.push_back(
            endpoint.sketch->check_tallied(tallies.back(), latencies.data(), latencies.size()));
    }
    timeline.add_batch(batch.timestamp.data(), batch.latency.data(), batch.error.data(), n, &keyed);
    log.add_checked(keyed.tally, std::move(log_checked));
    log.add_unique_hashes(batch.client);
    const std::size_t fresh = detail::add_keys(batch, top);
    for (std::size_t i = 0; i < tracked.size(); ++i) {
        tracked[i].sketch->add_checked(tallies[i], std::move(checks[i]));
    }
    return fresh;
}

}  // namespace tallyloom::logs
