// A batch of parsed lines added to the sketches of a log summary: latencies and clients to a
// StreamLog, endpoint keys to a TopK, (timestamp, latency, 5xx) to a Timeline, and the latencies
// of each endpoint in the ranking to that endpoint's own DDSketch.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "../messages.hpp"
#include "../stream_log.hpp"
#include "../timeline.hpp"
#include "../top_k.hpp"
#include "record.hpp"

namespace tallyloom::logs {

namespace detail {

struct IntegerKey {
    char bytes[8];
};

// The batch's keys as integer keys, all or nothing, each added once with its count: weighted
// Space-Saving, whose bounds hold as they do for one add per line. Evictions then depend on the
// batch's keys and counts, not on the order of its lines, so no line is added on its own even
// when the ranking is full. Returns how many keys were new to the summary.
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
    top.add_batch(keys, counts.data());
    return fresh;
}

}  // namespace detail

// An endpoint's own latency sketch, and the latencies of the batch that go to it.
struct EndpointLatencies {
    DDSketch* sketch;
    std::span<const double> latencies;
};

namespace detail {

// Each endpoint's latencies checked to go into its sketch (its count and the range of its bins),
// changing nothing: the tallies and checks that add_checked then takes.
struct CheckedEndpoints {
    std::vector<DDSketch::BatchTally> tallies;
    std::vector<DDSketch::CheckedBatch> checks;
};

inline CheckedEndpoints check_endpoints(const std::vector<EndpointLatencies>& endpoints,
                                        const DDSketch::KeyedBatch& keyed) {
    CheckedEndpoints checked;
    checked.tallies.reserve(endpoints.size());
    checked.checks.reserve(endpoints.size());
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        // Each check holds for its sketch as it is; one sketch taking two shares would void it.
        const auto earlier = endpoints.begin() + static_cast<std::ptrdiff_t>(i);
        if (std::any_of(endpoints.begin(), earlier, [&](const EndpointLatencies& other) {
                return other.sketch == endpoints[i].sketch;
            })) {
            throw std::invalid_argument("log summary: each endpoint needs a sketch of its own");
        }
        const std::span<const double> values = endpoints[i].latencies;
        DDSketch& sketch = *endpoints[i].sketch;
        checked.tallies.push_back(sketch.tally(values.data(), values.size(), keyed));
        checked.checks.push_back(
            sketch.check_tallied(checked.tallies.back(), values.data(), values.size()));
    }
    return checked;
}

inline void add_endpoints(const std::vector<EndpointLatencies>& endpoints,
                          CheckedEndpoints&& checked) {
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        endpoints[i].sketch->add_checked(checked.tallies[i], std::move(checked.checks[i]));
    }
}

}  // namespace detail

// All or nothing: the counts and the bins of the log and of each endpoint sketch given are
// checked to take the batch first, then the timeline (which refuses a batch whole) goes in, so
// nothing after it can fail half-way. Returns how many of the batch's keys the TopK did not
// monitor before: none, and the monitored keys are the same as before. The latencies' keys are
// returned in `keyed`, for the sketches of endpoints that enter the ranking with this batch.
inline std::size_t ingest(const LogBatch& batch, StreamLog& log, TopK& top, Timeline& timeline,
                          const std::vector<EndpointLatencies>& endpoints,
                          DDSketch::KeyedBatch& keyed) {
    const std::size_t n = batch.parsed();
    if (static_cast<std::uint64_t>(TopK::kMaxTotal - top.total()) < n) {
        throw std::overflow_error(messages::kLogSummaryCountOverflow);
    }
    // Each latency's key is worked out once, for every sketch of the log's accuracy.
    keyed = log.latency().keyed(batch.latency.data(), n);
    DDSketch::CheckedBatch log_checked = log.check_tallied(keyed.tally, batch.latency.data(), n);
    detail::CheckedEndpoints endpoints_checked = detail::check_endpoints(endpoints, keyed);
    timeline.add_batch(batch.timestamp.data(), batch.latency.data(), batch.error.data(), n, &keyed);
    log.add_checked(keyed.tally, std::move(log_checked));
    log.add_unique_hashes(batch.client);
    detail::add_endpoints(endpoints, std::move(endpoints_checked));
    return detail::add_keys(batch, top);
}

// The latencies of endpoints new to the ranking added to their new sketches, all or nothing.
// Made with the log's accuracy and bin limit, they have room for what the log took.
inline void ingest_endpoints(const std::vector<EndpointLatencies>& endpoints,
                             const DDSketch::KeyedBatch& keyed) {
    detail::add_endpoints(endpoints, detail::check_endpoints(endpoints, keyed));
}

// ingest, then ingest_endpoints, with each endpoint's sketch kept by the caller: `find(key)` gives
// the sketch of an endpoint that has one, or nullptr; `enter(key)` makes one for an endpoint the
// ranking monitors after the batch and returns it. Returns what ingest returns.
template <typename Find, typename Enter>
std::size_t ingest_with_endpoints(const LogBatch& batch, StreamLog& log, TopK& top,
                                  Timeline& timeline, Find&& find, Enter&& enter) {
    std::vector<EndpointLatencies> existing;
    std::vector<const KeyCount*> without;
    for (const KeyCount& entry : batch.key_counts) {
        if (entry.latency_count == 0) continue;
        if (DDSketch* sketch = find(entry.key)) {
            existing.push_back({sketch, batch.latencies(entry)});
        } else {
            without.push_back(&entry);
        }
    }
    DDSketch::KeyedBatch keyed;
    const std::size_t fresh = ingest(batch, log, top, timeline, existing, keyed);
    std::vector<EndpointLatencies> entered;
    for (const KeyCount* entry : without) {
        char bytes[8];
        if (!top.monitors(integer_key(entry->key, bytes))) continue;
        entered.push_back({&enter(entry->key), batch.latencies(*entry)});
    }
    ingest_endpoints(entered, keyed);
    return fresh;
}

}  // namespace tallyloom::logs
