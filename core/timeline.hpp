// Requests, errors and latency over time in fixed memory: per interval a request count, an
// error count and a DDSketch of the latencies, at most max_intervals intervals; when the
// timestamps span more, neighbouring intervals merge and the interval grows: it doubles, or with
// round widths it steps along kRoundWidths.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ddsketch.hpp"
#include "messages.hpp"
#include "store_state.hpp"

namespace tallyloom {

struct TimelineRowState {
    std::int64_t index;  // the interval [index * width, (index + 1) * width)
    // None in states written before requests without a latency were counted: every request
    // then had its latency in the sketch.
    std::optional<std::uint64_t> requests;
    std::uint64_t errors;
    DDSketchState latency;
};

// The quantiles and max are NaN where no request of the interval had a latency.
struct TimelineRowSummary {
    double start;
    std::uint64_t requests;
    std::uint64_t errors;
    double p50;
    double p95;
    double p99;
    double max;
    std::uint64_t latencies;
};

class Timeline {
public:
    static constexpr std::uint64_t kMaxIntervals = std::uint64_t{1} << 20;
    static constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();
    static constexpr std::uint64_t kFixedBytes = 112;
    static constexpr std::uint64_t kBytesPerRow = 56;
    // Interval indexes stay within the doubles' exact integers, so starts are exact multiples.
    static constexpr double kMaxIndex = 9007199254740992.0;  // 2^53
    // Enough doublings to take the smallest positive double past the largest.
    static constexpr std::uint64_t kMaxCoarsenings = 2100;
    // Seconds; each a whole multiple of the one before, so coarsening merges whole intervals and
    // every start (index * width since the epoch) is a round UTC time. Past a day they double.
    static constexpr std::array<double, 13> kRoundWidths = {
        1.0,    5.0,    15.0,   30.0,    60.0,    300.0,  900.0,
        1800.0, 3600.0, 7200.0, 21600.0, 43200.0, 86400.0};

    explicit Timeline(double interval = 60.0, std::uint64_t max_intervals = 1440,
                      double relative_accuracy = 0.01, bool round_widths = false,
                      std::size_t bin_limit = BoundedStore::kDefaultCapacity)
        : interval_(checked_interval(interval)),
          max_intervals_(checked_max_intervals(max_intervals)),
          relative_accuracy_(checked_sketch(relative_accuracy, bin_limit)),
          bin_limit_(bin_limit),
          round_widths_(round_widths),
          first_step_(round_widths ? round_step_of(interval) : 0),
          width_(interval) {}

    // All or nothing. Straight into the row when the timeline need not coarsen: a sketch's add
    // changes nothing when it refuses, and a new row joins only once it holds the observation.
    // Single adds mostly follow one another in one interval, whose row is then kept at hand.
    void add(double timestamp, double latency, bool error) {
        Row* row = recent_.find(timestamp);
        if (row == nullptr) {
            if (!std::isfinite(timestamp)) return;
            const std::int64_t index = index_of(timestamp);
            check_room(1);
            Span span = span_of(rows_);
            span.include(index);
            if (span.high - span.low >= static_cast<std::int64_t>(max_intervals_)) {
                const double flag = error ? 1.0 : 0.0;
                add_batch(&timestamp, &latency, &flag, 1);
                return;
            }
            const double last = last_in_interval(index, timestamp);
            const auto found = rows_.lower_bound(index);
            if (found == rows_.end() || found->first != index) {
                Row added{DDSketch(relative_accuracy_, bin_limit_), 1, error ? 1U : 0U};
                added.latency.add(latency);
                recent_.remember(timestamp, last,
                                 rows_.emplace_hint(found, index, std::move(added))->second);
                ++total_;
                return;
            }
            row = &found->second;
            recent_.remember(timestamp, last, *row);
        } else {
            check_room(1);
        }
        row->latency.add(latency);
        ++row->requests;
        row->errors += error ? 1 : 0;
        ++total_;
    }

    // All or nothing. An observation whose timestamp is not finite is skipped; one whose latency
    // is not finite counts as a request (and maybe an error) but stays out of the latency
    // sketch, as every sketch here skips non-finite values. `errors` may be null (no errors),
    // else an observation is an error where its flag is nonzero. `keyed`, if given, holds the
    // keys of the latencies (from DDSketch::keyed), which the rows then need not work out again.
    void add_batch(const double* timestamps, const double* latencies, const double* errors,
                   std::size_t n, const DDSketch::KeyedBatch* keyed = nullptr) {
        const Batch batch{timestamps, latencies, errors, n};
        // Timestamps in order come in few runs; past this many they are taken as unordered.
        const std::size_t most_runs = n / kShortestRun + 1;
        BatchScan scan = scanned(batch, most_runs);
        if (scan.count == 0) return;
        check_room(scan.count);
        Span span = span_of(rows_);
        span.include(scan.span.low);
        span.include(scan.span.high);
        const Coarsening fit = to_fit(span, step());
        const double width = widened(width_, step(), fit.steps);
        // Coarsening rebuilds every row; otherwise only copies of the rows touched are built.
        const auto fresh_rows = [&] {
            return fit.steps > 0 ? coarsened(rows_, fit.divisor) : Rows{};
        };
        Rows working = fresh_rows();
        const bool live_rows_apply = fit.steps == 0;
        bool added = false;
        if (!scan.all_runs && gathering_pays(scan, fit.divisor)) {
            // Gathered by row, the latencies go in out of the order given, which may change
            // which refusal is met first; the order given then finds it again.
            try {
                add_gathered(working, batch, scan, fit.divisor, live_rows_apply);
                added = true;
            } catch (const std::exception&) {
                working = fresh_rows();
            }
        }
        if (!added) {
            if (!scan.all_runs) scan = scanned(batch, n);
            add_runs(working, latencies, coarsened_runs(scan.runs, fit.divisor), keyed,
                     live_rows_apply);
        }
        commit(std::move(working), fit.steps > 0, width, fit.steps);
        total_ += scan.count;
    }

    // All or nothing; `other` may be this timeline itself. The narrower of the two intervals
    // is coarsened to the wider one: a power-of-two multiple of it, or with round widths
    // (which both must have or both not) a later round width.
    void merge(const Timeline& other) {
        if (relative_accuracy_ != other.relative_accuracy_) {
            throw std::invalid_argument(messages::kTimelineMergeAccuracyMismatch);
        }
        if (bin_limit_ != other.bin_limit_) {
            throw std::invalid_argument(messages::kTimelineMergeBinLimitMismatch);
        }
        if (round_widths_ != other.round_widths_) {
            throw std::invalid_argument(messages::kTimelineMergeRoundWidthsMismatch);
        }
        std::uint64_t own_steps = 0;
        std::uint64_t other_steps = 0;
        if (round_widths_) {
            own_steps = other.step() - std::min(step(), other.step());
            other_steps = step() - std::min(step(), other.step());
        } else {
            int own_exponent = 0;
            int other_exponent = 0;
            if (std::frexp(width_, &own_exponent) != std::frexp(other.width_, &other_exponent)) {
                throw std::invalid_argument(messages::kTimelineMergeIntervalsNotPowerOfTwo);
            }
            own_steps = static_cast<std::uint64_t>(std::max(0, other_exponent - own_exponent));
            other_steps = static_cast<std::uint64_t>(std::max(0, own_exponent - other_exponent));
        }
        if (kMaxCount - total_ < other.total_) {
            throw std::overflow_error(messages::kTimelineMergeTotalOverflow);
        }
        Rows working = coarsened(rows_, coarsening(step(), own_steps).divisor);
        const std::int64_t other_divisor = coarsening(other.step(), other_steps).divisor;
        for (const auto& [index, row] : other.rows_) {
            merge_row(working, coarser(index, other_divisor), row);
        }
        const Coarsening fit = to_fit(span_of(working), step() + own_steps);
        const double width = widened(width_, step(), own_steps + fit.steps);
        if (fit.steps > 0) working = coarsened(working, fit.divisor);
        commit(std::move(working), true, width, own_steps + fit.steps);
        total_ += other.total_;
    }

    // The quantile over the intervals that overlap [start, end); infinities for no bound.
    double quantile(double q, double start, double end) const {
        if (std::isnan(start) || std::isnan(end)) {
            throw std::invalid_argument(messages::kTimelineRangeNotANumber);
        }
        const auto first = static_cast<std::int64_t>(std::floor(bounded(start / width_)));
        const auto last = static_cast<std::int64_t>(std::ceil(bounded(end / width_))) - 1;
        DDSketch combined(relative_accuracy_, bin_limit_);
        for (auto row = rows_.lower_bound(first); row != rows_.end() && row->first <= last; ++row) {
            combined.merge(row->second.latency);
        }
        return combined.quantile(q);
    }

    std::vector<TimelineRowSummary> rows() const {
        std::vector<TimelineRowSummary> summaries;
        summaries.reserve(rows_.size());
        constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
        for (const auto& [index, row] : rows_) {
            const DDSketch& latency = row.latency;
            const bool timed = latency.count() > 0;
            summaries.push_back({static_cast<double>(index) * width_, row.requests, row.errors,
                                 timed ? latency.quantile(0.5) : kNone,
                                 timed ? latency.quantile(0.95) : kNone,
                                 timed ? latency.quantile(0.99) : kNone,
                                 timed ? latency.max() : kNone, latency.count()});
        }
        return summaries;
    }

    // Back to the constructor's interval, with no intervals.
    void reset() noexcept {
        recent_.forget();
        rows_.clear();
        width_ = interval_;
        coarsenings_ = 0;
        total_ = 0;
    }

    std::vector<TimelineRowState> export_rows() const {
        std::vector<TimelineRowState> rows;
        rows.reserve(rows_.size());
        for (const auto& [index, row] : rows_) {
            rows.push_back({index, row.requests, row.errors, row.latency.export_state()});
        }
        return rows;
    }

    // Validates the whole snapshot before replacing anything.
    void restore_state(std::uint64_t coarsenings, const std::vector<TimelineRowState>& rows) {
        if (coarsenings > kMaxCoarsenings) {
            throw std::invalid_argument(messages::kTimelineStateIntervalOverflows);
        }
        const double width = widened(interval_, first_step_, coarsenings);
        Rows restored;
        std::uint64_t total = 0;
        for (const TimelineRowState& state : rows) {
            if (std::abs(static_cast<double>(state.index)) > kMaxIndex) {
                throw std::invalid_argument(messages::kTimelineStateRowIndexOutRange);
            }
            if (!restored.empty() && state.index <= std::prev(restored.end())->first) {
                throw std::invalid_argument(messages::kTimelineStateRowIndexesStrictlyIncreasing);
            }
            if (!restored.empty() && state.index - restored.begin()->first >=
                                         static_cast<std::int64_t>(max_intervals_)) {
                throw std::invalid_argument(messages::kTimelineStateRowsSpanMoreMaxIntervals);
            }
            Row row{DDSketch(relative_accuracy_, bin_limit_), 0, state.errors};
            row.latency.restore_state(state.latency);
            row.requests = state.requests.value_or(row.latency.count());
            if (row.requests == 0) {
                throw std::invalid_argument(messages::kTimelineStateRowHoldsNoObservations);
            }
            if (row.latency.count() > row.requests) {
                throw std::invalid_argument(messages::kTimelineStateRowHasMoreLatenciesRequests);
            }
            if (row.errors > row.requests) {
                throw std::invalid_argument(messages::kTimelineStateRowHasMoreErrorsObservations);
            }
            if (kMaxCount - total < row.requests) {
                throw std::invalid_argument(messages::kTimelineStateTotalCountOverflows);
            }
            total += row.requests;
            restored.emplace_hint(restored.end(), state.index, std::move(row));
        }
        recent_.forget();
        rows_ = std::move(restored);
        width_ = width;
        coarsenings_ = coarsenings;
        total_ = total;
    }

    double interval() const noexcept { return interval_; }
    double current_interval() const noexcept { return width_; }
    std::uint64_t coarsenings() const noexcept { return coarsenings_; }
    std::uint64_t max_intervals() const noexcept { return max_intervals_; }
    double relative_accuracy() const noexcept { return relative_accuracy_; }
    std::size_t bin_limit() const noexcept { return bin_limit_; }
    bool round_widths() const noexcept { return round_widths_; }
    // Requests, with a latency or not.
    std::uint64_t count() const noexcept { return total_; }
    std::size_t size() const noexcept { return rows_.size(); }

    // The timeline itself and per row its place in the map, its counts and its sketch.
    std::uint64_t memory_bytes() const noexcept {
        std::uint64_t bytes = kFixedBytes + kBytesPerRow * rows_.size();
        for (const auto& entry : rows_) bytes += entry.second.latency.memory_bytes();
        return bytes;
    }

    friend bool operator==(const Timeline& a, const Timeline& b) {
        return a.interval_ == b.interval_ && a.max_intervals_ == b.max_intervals_ &&
               a.relative_accuracy_ == b.relative_accuracy_ && a.bin_limit_ == b.bin_limit_ &&
               a.round_widths_ == b.round_widths_ && a.coarsenings_ == b.coarsenings_ &&
               a.total_ == b.total_ &&
               std::equal(a.rows_.begin(), a.rows_.end(), b.rows_.begin(), b.rows_.end(),
                          [](const auto& x, const auto& y) {
                              return x.first == y.first && x.second.requests == y.second.requests &&
                                     x.second.errors == y.second.errors &&
                                     x.second.latency.export_state() ==
                                         y.second.latency.export_state();
                          });
    }

private:
    struct Row {
        DDSketch latency;  // of the requests with a latency
        std::uint64_t requests;
        std::uint64_t errors;
    };
    using Rows = std::map<std::int64_t, Row>;

    // Neighbouring observations [begin, end) of a column, all taken, in one interval.
    struct Run {
        std::size_t begin;
        std::size_t end;
        std::int64_t index;
        std::uint64_t errors;
    };

    struct Batch {
        const double* timestamps;
        const double* latencies;
        const double* errors;  // null for none
        std::size_t n;

        bool error(std::size_t i) const noexcept { return errors != nullptr && errors[i] != 0.0; }

        // Four sums, so that the loop does not wait on one.
        std::uint64_t errors_in(std::size_t begin, std::size_t end) const noexcept {
            if (errors == nullptr) return 0;
            std::array<std::uint64_t, 4> found{};
            std::size_t i = begin;
            for (; i + 4 <= end; i += 4) {
                for (std::size_t k = 0; k < 4; ++k) found[k] += errors[i + k] != 0.0 ? 1 : 0;
            }
            for (; i < end; ++i) found[0] += errors[i] != 0.0 ? 1 : 0;
            return found[0] + found[1] + found[2] + found[3];
        }
    };

    // The lowest and highest index in use.
    struct Span {
        std::int64_t low = 0;
        std::int64_t high = 0;
        bool empty = true;

        Span() = default;
        Span(std::int64_t first, std::int64_t last) : low(first), high(last), empty(false) {}

        void include(std::int64_t index) noexcept {
            low = empty ? index : std::min(low, index);
            high = empty ? index : std::max(high, index);
            empty = false;
        }
    };

    // Fewer observations than this per run, on average, and the timestamps count as unordered.
    static constexpr std::size_t kShortestRun = 16;
    // A run this long goes in as one batch, which finds its bins faster.
    static constexpr std::size_t kBatchRun = 64;

    // Everything that can fail is checked before anything changes, in one pass that also finds
    // the runs: neighbouring observations mostly share their timestamp, and so their interval,
    // so the rest of the work is done per run rather than per observation.
    struct BatchScan {
        std::uint64_t count = 0;  // of the observations taken
        Span span;                // of their intervals
        std::vector<Run> runs;
        bool all_runs = true;  // false when there were more than asked for
    };

    BatchScan scanned(const Batch& batch, std::size_t most_runs) const {
        BatchScan scan;
        // Kept in locals, apart from `scan`, so the loops work in registers.
        std::uint64_t count = 0;
        Span span;
        // Timestamps in [first, last] share the interval `index`, as the index only grows with
        // the timestamp. Once two share it, `last` goes to the interval's end, so that in
        // timestamps in order most need no division.
        double first = std::numeric_limits<double>::quiet_NaN();
        double last = first;
        std::int64_t index = 0;
        Run run{0, 0, 0, 0};
        for (std::size_t i = 0; i < batch.n;) {
            const double timestamp = batch.timestamps[i];
            if (!(timestamp >= first && timestamp <= last)) {
                if (!std::isfinite(timestamp)) {
                    ++i;
                    continue;
                }
                const std::int64_t found = index_of(timestamp);
                if (found == index && count > 0) {
                    first = std::min(first, timestamp);
                    last = std::max(last, last_in_interval(index, timestamp));
                } else {
                    index = found;
                    first = last = timestamp;
                }
            }
            std::size_t end = i + 1;
            const auto within = [first, last](double t) { return t >= first && t <= last; };
            // Four at a time with one branch, as runs are mostly long.
            while (end + 4 <= batch.n) {
                const double* next = batch.timestamps + end;
                if (!(within(next[0]) & within(next[1]) & within(next[2]) & within(next[3]))) {
                    break;
                }
                end += 4;
            }
            while (end < batch.n && within(batch.timestamps[end])) ++end;
            const std::uint64_t errors = batch.errors_in(i, end);
            if (run.end == i && run.index == index && run.begin != run.end) {
                run.end = end;
                run.errors += errors;
            } else {
                if (run.begin != run.end) {
                    if (scan.runs.size() == most_runs) {
                        // Unordered: the rest is only checked.
                        scan.all_runs = false;
                        span.include(index);
                        count += end - i + checked(batch, end, span);
                        break;
                    }
                    scan.runs.push_back(run);
                }
                span.include(index);
                run = {i, end, index, errors};
            }
            count += end - i;
            i = end;
        }
        if (count > 0 && scan.all_runs) scan.runs.push_back(run);
        scan.count = count;
        scan.span = span;
        return scan;
    }

    // The observations taken from `begin` on, their intervals included in `span`.
    std::uint64_t checked(const Batch& batch, std::size_t begin, Span& span) const {
        std::uint64_t count = 0;
        std::int64_t low = span.low;
        std::int64_t high = span.high;
        for (std::size_t i = begin; i < batch.n; ++i) {
            if (!std::isfinite(batch.timestamps[i])) continue;
            const std::int64_t index = index_of(batch.timestamps[i]);
            low = std::min(low, index);
            high = std::max(high, index);
            ++count;
        }
        span.include(low);
        span.include(high);
        return count;
    }

    // Runs that touch and share a row once coarsened make one, at the row's index.
    static std::vector<Run> coarsened_runs(const std::vector<Run>& runs, std::int64_t divisor) {
        std::vector<Run> result;
        result.reserve(runs.size());
        for (const Run& run : runs) {
            const std::int64_t at = coarser(run.index, divisor);
            if (!result.empty() && result.back().end == run.begin && result.back().index == at) {
                result.back().end = run.end;
                result.back().errors += run.errors;
            } else {
                result.push_back({run.begin, run.end, at, run.errors});
            }
        }
        return result;
    }

    // Gathering costs a slot per row the batch spans: worth it while they are no more than the
    // observations.
    static bool gathering_pays(const BatchScan& scan, std::int64_t divisor) noexcept {
        const std::int64_t rows =
            coarser(scan.span.high, divisor) - coarser(scan.span.low, divisor);
        return static_cast<std::uint64_t>(rows) < scan.count;
    }

    // Unordered timestamps come in about as many runs as observations: gathered by row (a
    // counting sort), each row's latencies in the order given, they go in as one run per row.
    // Batches are large: the few bytes per observation kept here cost more in fresh pages than
    // working each interval out twice would.
    void add_gathered(Rows& working, const Batch& batch, const BatchScan& scan,
                      std::int64_t divisor, bool live_rows_apply) const {
        const std::int64_t low = coarser(scan.span.low, divisor);
        const auto rows = static_cast<std::size_t>(coarser(scan.span.high, divisor) - low) + 1;
        constexpr std::uint32_t kSkipped = std::numeric_limits<std::uint32_t>::max();
        const auto row_of = std::make_unique_for_overwrite<std::uint32_t[]>(batch.n);
        // Each row's observations, then where its next latency goes.
        std::vector<std::size_t> filled(rows);
        std::vector<std::uint64_t> errors(rows);
        for (std::size_t i = 0; i < batch.n; ++i) {
            const double timestamp = batch.timestamps[i];
            if (!std::isfinite(timestamp)) {
                row_of[i] = kSkipped;
                continue;
            }
            const auto row =
                static_cast<std::uint32_t>(coarser(index_of(timestamp), divisor) - low);
            row_of[i] = row;
            ++filled[row];
            errors[row] += batch.error(i) ? 1 : 0;
        }
        std::vector<Run> runs(rows);
        std::size_t next = 0;
        for (std::size_t r = 0; r < rows; ++r) {
            runs[r] = {next, next + filled[r], low + static_cast<std::int64_t>(r), errors[r]};
            filled[r] = next;
            next = runs[r].end;
        }
        const auto latencies = std::make_unique_for_overwrite<double[]>(scan.count);
        for (std::size_t i = 0; i < batch.n; ++i) {
            if (row_of[i] != kSkipped) latencies[filled[row_of[i]]++] = batch.latencies[i];
        }
        std::erase_if(runs, [](const Run& run) { return run.begin == run.end; });
        add_runs(working, latencies.get(), runs, nullptr, live_rows_apply);
    }

    // Each run's latencies into its row in order, so that the row ends as one add per
    // observation would leave it. Where several runs are long, the whole batch's table of keys
    // is built once, rather than once per run, and each run finds its keys there: keeping the
    // key of every value would cost more in fresh pages than looking them up again.
    void add_runs(Rows& working, const double* latencies, const std::vector<Run>& runs,
                  const DDSketch::KeyedBatch* keyed, bool live_rows_apply) const {
        const auto long_runs = std::ranges::count_if(
            runs, [](const Run& run) { return run.end - run.begin >= kBatchRun; });
        DDSketch::KeyedBatch own;
        if (keyed == nullptr && long_runs > 1) {
            own = DDSketch(relative_accuracy_, bin_limit_).keyed(latencies, runs.back().end, false);
            keyed = &own;
        }
        for (const Run& run : runs) {
            Row& row = staged(working, run.index, live_rows_apply);
            const double* values = latencies + run.begin;
            const std::size_t length = run.end - run.begin;
            if (length >= kBatchRun) {
                row.latency.add_tallied(keyed != nullptr ? row.latency.tally(values, length, *keyed)
                                                         : row.latency.tally(values, length),
                                        values, length);
            } else {
                for (std::size_t k = 0; k < length; ++k) row.latency.add(values[k]);
            }
            row.requests += length;
            row.errors += run.errors;
        }
    }

    static double checked_interval(double interval) {
        if (!std::isfinite(interval) || interval <= 0.0) {
            throw std::invalid_argument(messages::kTimelineIntervalRange);
        }
        return interval;
    }

    // The rows' sketches check it; one is built here so a bad value fails construction.
    static double checked_sketch(double relative_accuracy, std::size_t bin_limit) {
        return DDSketch(relative_accuracy, bin_limit).export_state().alpha;
    }

    // The place of a round interval among the round widths.
    static std::uint64_t round_step_of(double interval) {
        const auto found = std::find(kRoundWidths.begin(), kRoundWidths.end(), interval);
        if (found != kRoundWidths.end()) {
            return static_cast<std::uint64_t>(found - kRoundWidths.begin());
        }
        std::uint64_t step = kRoundWidths.size() - 1;
        double width = kRoundWidths.back();
        for (; width < interval; width *= 2.0) ++step;
        if (width != interval) {
            throw std::invalid_argument(messages::kTimelineIntervalNotRound);
        }
        return step;
    }

    static std::uint64_t checked_max_intervals(std::uint64_t max_intervals) {
        if (max_intervals < 2 || max_intervals > kMaxIntervals) {
            throw std::invalid_argument(messages::kTimelineMaxIntervalsRange);
        }
        return max_intervals;
    }

    static double bounded(double index) noexcept {
        constexpr double kLimit = 4611686018427387904.0;  // 2^62, past every stored index
        return std::clamp(index, -kLimit, kLimit);
    }

    // The place of the current width among all the widths this timeline can take.
    std::uint64_t step() const noexcept { return first_step_ + coarsenings_; }

    // How many intervals at a step make one at the next.
    std::int64_t step_ratio(std::uint64_t step) const noexcept {
        if (!round_widths_ || step + 1 >= kRoundWidths.size()) return 2;
        return static_cast<std::int64_t>(kRoundWidths[step + 1] / kRoundWidths[step]);
    }

    // The width `steps` steps on from `step`, refused where it would stop being a finite double.
    double widened(double width, std::uint64_t step, std::uint64_t steps) const {
        for (std::uint64_t i = 0; i < steps; ++i) {
            width *= static_cast<double>(step_ratio(step + i));
            if (std::isinf(width)) throw std::invalid_argument(messages::kTimelineIntervalOverflow);
        }
        return width;
    }

    // Some steps on from a width: each index divided by the product of their ratios, rounding
    // down. The divisor stops growing past every index, which all fall to 0 or -1 from there.
    struct Coarsening {
        std::uint64_t steps = 0;
        std::int64_t divisor = 1;
    };
    static constexpr std::int64_t kMaxDivisor = std::int64_t{1} << 62;

    // One step further, for a coarsening that starts at step `from`.
    Coarsening further(Coarsening coarsening, std::uint64_t from) const noexcept {
        const std::int64_t ratio = step_ratio(from + coarsening.steps);
        ++coarsening.steps;
        coarsening.divisor =
            coarsening.divisor > kMaxDivisor / ratio ? kMaxDivisor : coarsening.divisor * ratio;
        return coarsening;
    }

    Coarsening coarsening(std::uint64_t from, std::uint64_t steps) const noexcept {
        Coarsening result;
        while (result.steps < steps) result = further(result, from);
        return result;
    }

    // Steps from `from` until the span fits: each divides it, rounding up, so a span of two
    // stays.
    Coarsening to_fit(const Span& span, std::uint64_t from) const noexcept {
        Coarsening result;
        if (span.empty) return result;
        while (coarser(span.high, result.divisor) - coarser(span.low, result.divisor) >=
               static_cast<std::int64_t>(max_intervals_)) {
            result = further(result, from);
        }
        return result;
    }

    void check_room(std::uint64_t count) const {
        if (kMaxCount - total_ < count) throw std::overflow_error(messages::kTimelineTotalOverflow);
    }

    static std::int64_t coarser(std::int64_t index, std::int64_t divisor) noexcept {
        if (divisor == 1) return index;
        const std::int64_t quotient = index / divisor;
        return index % divisor < 0 ? quotient - 1 : quotient;
    }

    // The latest timestamp known to fall in the same interval as `timestamp`, at `index`: the
    // interval's end as computed, stepped down below it, or the timestamp itself.
    double last_in_interval(std::int64_t index, double timestamp) const noexcept {
        constexpr int kTries = 4;
        const double next = static_cast<double>(index + 1);
        double end = next * width_;
        for (int i = 0; i < kTries; ++i) {
            if (end >= timestamp && std::floor(end / width_) < next) return end;
            end = std::nextafter(end, -std::numeric_limits<double>::infinity());
        }
        return timestamp;
    }

    // floor(timestamp / width) by truncation, as std::floor takes a dozen instructions without
    // SSE4.1. The floor is within ±kMaxIndex exactly when the quotient is, as doubles that large
    // are whole numbers.
    std::int64_t index_of(double timestamp) const {
        const double quotient = timestamp / width_;
        if (!(std::abs(quotient) <= kMaxIndex)) {
            throw std::invalid_argument(messages::kTimelineTimestampRange);
        }
        const auto truncated = static_cast<std::int64_t>(quotient);
        return truncated - (static_cast<double>(truncated) > quotient ? 1 : 0);
    }

    static Span span_of(const Rows& rows) noexcept {
        if (rows.empty()) return {};
        return {rows.begin()->first, std::prev(rows.end())->first};
    }

    // Neighbouring rows merged into one per `divisor`; in index order, so the first failing
    // merge is the same on every engine.
    static Rows coarsened(const Rows& rows, std::int64_t divisor) {
        Rows result;
        for (const auto& [index, row] : rows) merge_row(result, coarser(index, divisor), row);
        return result;
    }

    static void merge_row(Rows& rows, std::int64_t at, const Row& row) {
        const auto found = rows.find(at);
        if (found == rows.end()) {
            rows.emplace(at, row);
            return;
        }
        found->second.latency.merge(row.latency);
        found->second.requests += row.requests;
        found->second.errors += row.errors;
    }

    // The working row for an index: already staged, or a copy of the live row (when the
    // live rows are at the working width), or a new one.
    Row& staged(Rows& working, std::int64_t at, bool live_rows_apply) const {
        const auto found = working.find(at);
        if (found != working.end()) return found->second;
        const auto live = live_rows_apply ? rows_.find(at) : rows_.end();
        if (live != rows_.end()) return working.emplace(at, live->second).first->second;
        return working.emplace(at, Row{DDSketch(relative_accuracy_, bin_limit_), 0, 0})
            .first->second;
    }

    // Allocates nothing, so it cannot fail half-way: a complete set of rows replaces the live
    // ones; staged rows trade places with their live versions or are spliced in.
    void commit(Rows working, bool complete, double width, std::uint64_t steps) noexcept {
        recent_.forget();
        if (complete) {
            rows_.swap(working);
        } else {
            for (auto& [index, row] : working) {
                const auto live = rows_.find(index);
                if (live != rows_.end()) std::swap(live->second, row);
            }
            rows_.merge(working);
        }
        width_ = width;
        coarsenings_ += steps;
    }

    // The row of the latest single add, or none, with timestamps known to fall in its interval.
    // Forgotten whenever rows are replaced, and by copies, whose rows are others.
    class RecentRow {
    public:
        RecentRow() = default;
        RecentRow(const RecentRow&) noexcept {}
        // Forgetting is right whatever the source, itself included.
        // NOLINTNEXTLINE(bugprone-unhandled-self-assignment)
        RecentRow& operator=(const RecentRow&) noexcept {
            forget();
            return *this;
        }
        ~RecentRow() = default;

        Row* find(double timestamp) const noexcept {
            return row_ != nullptr && timestamp >= first_ && timestamp <= last_ ? row_ : nullptr;
        }
        void remember(double first, double last, Row& row) noexcept {
            first_ = first;
            last_ = last;
            row_ = &row;
        }
        void forget() noexcept { row_ = nullptr; }

    private:
        double first_ = 0.0;
        double last_ = 0.0;
        Row* row_ = nullptr;
    };

    double interval_;
    std::uint64_t max_intervals_;
    double relative_accuracy_;
    std::size_t bin_limit_;  // of each interval's latency sketch
    bool round_widths_;
    std::uint64_t first_step_;  // of the constructor's interval: among kRoundWidths, or 0
    double width_;
    std::uint64_t coarsenings_ = 0;
    std::uint64_t total_ = 0;
    Rows rows_;
    RecentRow recent_;
};

}  // namespace tallyloom
