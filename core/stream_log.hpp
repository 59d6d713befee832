// One engine over three sketches: latencies into a DDSketch, weighted events into a
// CountMinSketch and unique identifiers into a HyperLogLog.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "count_min_sketch.hpp"
#include "ddsketch.hpp"
#include "hash.hpp"
#include "hyperloglog.hpp"
#include "messages.hpp"
#include "store_state.hpp"

namespace tallyloom {

struct StreamLogStats {
    std::uint64_t total_events;
    std::uint64_t memory_bytes;
    double memory_kb;
    double p50;
    double p99;
    double p999;
    std::uint64_t unique_count;
};

class StreamLog {
public:
    static constexpr std::uint64_t kMaxTotalEvents = std::numeric_limits<std::uint64_t>::max();

    // The arguments are checked in the order of the sketches, so the first bad value decides the
    // error, and all of them before any table is allocated.
    explicit StreamLog(double relative_accuracy = 0.01, std::uint8_t hll_precision = 10,
                       std::uint64_t cms_width = 2048, std::uint64_t cms_depth = 5,
                       std::size_t bin_limit = BoundedStore::kDefaultCapacity)
        : latency_(relative_accuracy, bin_limit),
          events_(checked_events(cms_width, cms_depth, hll_precision)),
          uniques_(hll_precision) {}

    void add_latency(double value) {
        if (!std::isfinite(value)) return;
        check_room_for(1);
        latency_.add(value);
        ++total_events_;
    }

    void add_batch(const double* values, std::size_t n) {
        add_tallied(latency_.tally(values, n), values, n);
    }

    // As add_batch, the keys taken from a batch keyed before (see DDSketch::keyed).
    void add_batch(const double* values, std::size_t n, const DDSketch::KeyedBatch& keyed) {
        add_tallied(latency_.tally(values, n, keyed), values, n);
    }

    // As add_batch, for the batch whose tally this is.
    void add_tallied(const DDSketch::BatchTally& tally, const double* values, std::size_t n) {
        add_checked(tally, check_tallied(tally, values, n));
    }

    // Throws what add_tallied would throw, changing nothing (see DDSketch::check_tallied).
    DDSketch::CheckedBatch check_tallied(const DDSketch::BatchTally& tally, const double* values,
                                         std::size_t n) const {
        check_room_for(tally.finite);
        return latency_.check_tallied(tally, values, n);
    }

    void add_checked(const DDSketch::BatchTally& tally, DDSketch::CheckedBatch&& checked) {
        latency_.add_checked(tally, std::move(checked));
        total_events_ += tally.finite;
    }

    double percentile(double q) const { return latency_.quantile(q); }
    double p50() const { return percentile(0.5); }
    double p95() const { return percentile(0.95); }
    double p99() const { return percentile(0.99); }
    double p999() const { return percentile(0.999); }

    std::uint64_t count_greater_than(double threshold) const noexcept {
        return latency_.count_greater_than(threshold);
    }

    void add_event(std::string_view name, std::int64_t count) { add_event(fnv1a64(name), count); }

    void add_event(std::uint64_t key, std::int64_t count) {
        if (count <= 0) throw std::invalid_argument(messages::kEventCountNotPositive);
        check_room_for(static_cast<std::uint64_t>(count));
        events_.add_key(key, count);
        total_events_ += static_cast<std::uint64_t>(count);
    }

    std::int64_t event_count(std::string_view name) const { return event_count(fnv1a64(name)); }
    std::int64_t event_count(std::uint64_t key) const { return events_.estimate_key(key); }

    void add_unique(std::string_view item) { uniques_.add_string(item); }
    void add_unique(std::uint64_t id) { uniques_.add_int(id); }
    // An item already hashed by item_hash, as add_unique(string_view) would hash its bytes.
    void add_unique_hash(std::uint64_t hash) { uniques_.add_hash(hash); }

    // As add_event for each key with its count (1 each without counts), all or nothing: throws
    // what the first refused one would throw, and then adds none.
    void add_events(std::span<const std::uint64_t> keys, const std::int64_t* counts) {
        // This log's total is checked before the table's, as in add_event.
        const std::int64_t total = events_.checked_total(
            keys.size(), counts, [this](std::int64_t sum, std::int64_t count) {
                check_room_for(static_cast<std::uint64_t>(sum) + static_cast<std::uint64_t>(count));
            });
        events_.add_checked(keys, counts, total);
        total_events_ += static_cast<std::uint64_t>(total);
    }

    // As add_unique for each id, and for each item already hashed with item_hash.
    void add_uniques(std::span<const std::uint64_t> ids) noexcept { uniques_.add_ints(ids); }
    void add_unique_hashes(std::span<const std::uint64_t> hashes) noexcept {
        uniques_.add_hashes(hashes);
    }

    // Rounded half up.
    std::uint64_t unique_count() const noexcept {
        return HyperLogLog::as_count(uniques_.estimate() + 0.5);
    }

    // The estimate without the bias of unique_count() just past its switch to linear counting.
    std::uint64_t unique_count_unbiased() const {
        return HyperLogLog::as_count(uniques_.estimate_unbiased() + 0.5);
    }

    // The distinct identifiers as counts: the ends rounded inwards (as_count truncates), which
    // keeps every whole number that the sketch's interval holds.
    std::pair<std::uint64_t, std::uint64_t> unique_count_bounds(double confidence) const {
        const auto [low, high] = uniques_.estimate_bounds(confidence);
        return {HyperLogLog::as_count(std::ceil(low)), HyperLogLog::as_count(high)};
    }

    std::pair<std::int64_t, std::int64_t> event_count_bounds(std::string_view name,
                                                             double confidence) const {
        return event_count_bounds(fnv1a64(name), confidence);
    }
    std::pair<std::int64_t, std::int64_t> event_count_bounds(std::uint64_t key,
                                                             double confidence) const {
        return events_.key_bounds(key, confidence);
    }

    std::pair<double, double> percentile_bounds(double q) const {
        return latency_.quantile_bounds(q);
    }

    std::uint64_t total_events() const noexcept { return total_events_; }
    std::uint64_t latency_count() const noexcept { return latency_.count(); }

    std::uint64_t memory_bytes() const noexcept {
        return latency_.memory_bytes() + events_.memory_bytes() + uniques_.memory_bytes();
    }
    double memory_kb() const noexcept { return static_cast<double>(memory_bytes()) * (1.0 / 1024); }

    StreamLogStats stats() const {
        const bool has_latencies = latency_.count() > 0;
        return StreamLogStats{total_events_,
                              memory_bytes(),
                              memory_kb(),
                              has_latencies ? p50() : 0.0,
                              has_latencies ? p99() : 0.0,
                              has_latencies ? p999() : 0.0,
                              unique_count()};
    }

    // "StreamLog(events=N, memory=M KB)" with the memory in KB cut to six characters.
    std::string text() const {
        const double hundredths = std::trunc(memory_kb() * 100.0);
        char fixed[64];
        std::snprintf(fixed, sizeof fixed, "%f", hundredths / 100.0);
        const std::size_t integer_digits = std::strcspn(fixed, ".");
        const std::string_view figure(fixed, integer_digits > 6 ? integer_digits : 6);
        return "StreamLog(events=" + std::to_string(total_events_) +
               ", memory=" + std::string(figure) + " KB)";
    }

    // All or nothing: every sketch is checked, and room made, before any changes. `other` may
    // be this log itself.
    void merge(const StreamLog& other) {
        if (kMaxTotalEvents - total_events_ < other.total_events_) {
            throw std::overflow_error(messages::kStreamLogMergeTotalEventsOverflow);
        }
        const DDSketch::MergePlan latency = latency_.plan_merge(other.latency_);
        events_.check_merge(other.events_);
        uniques_.check_merge(other.uniques_);
        latency_.reserve(latency);
        latency_.apply_merge(other.latency_, latency);
        events_.apply_merge(other.events_);
        uniques_.apply_merge(other.uniques_);
        total_events_ += other.total_events_;
    }

    void reset() {
        latency_.reset();
        events_.reset();
        uniques_.reset();
        total_events_ = 0;
    }

    bool operator==(const StreamLog& other) const {
        return total_events_ == other.total_events_ && latency_ == other.latency_ &&
               events_ == other.events_ && uniques_ == other.uniques_;
    }

    const DDSketch& latency() const noexcept { return latency_; }
    const CountMinSketch& events() const noexcept { return events_; }
    const HyperLogLog& uniques() const noexcept { return uniques_; }

    // Restoring from stored state, one sketch at a time so that the reader can interleave
    // its reads with these checks; each validates everything before it changes anything.
    void restore_latency(const DDSketchState& state) { latency_.restore_state(state); }
    void restore_uniques(std::uint8_t precision, std::span<const std::uint8_t> registers) {
        uniques_.restore_state(precision, registers);
    }
    void restore_events(std::uint64_t width, std::uint64_t depth, std::int64_t total,
                        std::span<const std::int64_t> cells) {
        events_.restore_state(width, depth, total, cells);
    }
    // The stored total must be exactly the restored latencies plus the restored events.
    void restore_total_events(std::uint64_t total) {
        const auto event_total = static_cast<std::uint64_t>(events_.total_count());
        const std::uint64_t latency_total = latency_.count();
        if (kMaxTotalEvents - latency_total < event_total || latency_total + event_total != total) {
            throw std::invalid_argument(messages::kStreamLogTotalsDisagree);
        }
        total_events_ = total;
    }

private:
    static CountMinSketch checked_events(std::uint64_t width, std::uint64_t depth,
                                         std::uint8_t hll_precision) {
        CountMinSketch::checked_cell_count(width, depth);
        HyperLogLog::checked_precision(hll_precision);
        return CountMinSketch(width, depth);
    }

    void check_room_for(std::uint64_t added) const {
        if (kMaxTotalEvents - total_events_ < added) {
            throw std::overflow_error(messages::kStreamLogTotalEventsOverflow);
        }
    }

    DDSketch latency_;
    CountMinSketch events_;
    HyperLogLog uniques_;
    std::uint64_t total_events_ = 0;
};

}  // namespace tallyloom
