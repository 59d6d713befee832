// Random operations on StreamLog engines: after every call the totals must agree, and a refused
// call must leave the engine exactly as it was.
#include <doctest/doctest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string_view>

#include "stream_log.hpp"

using tallyloom::StreamLog;

namespace {

// Holds its own exported state of the three sketches plus the total, so a copy taken before a call
// can still be compared once the engine has changed.
struct Snapshot {
    tallyloom::DDSketchState latency;
    tallyloom::HyperLogLogState uniques;
    tallyloom::CountMinSketchState events;
    std::uint64_t total_events;

    explicit Snapshot(const StreamLog& log)
        : latency(log.latency().export_state()),
          uniques(log.uniques().export_state()),
          events(log.events().export_state()),
          total_events(log.total_events()) {}

    // Compares contents only: accuracy, width and depth are left out, because both sides in this
    // test come from engines built with the same arguments.
    bool operator==(const Snapshot& other) const {
        const auto& a = latency;
        const auto& b = other.latency;
        const auto same_store = [](const tallyloom::StoreState& x, const tallyloom::StoreState& y) {
            return x.indexes == y.indexes && x.counts == y.counts && x.min_index == y.min_index &&
                   x.max_index == y.max_index && x.empty == y.empty;
        };
        return a.zero_count == b.zero_count && a.count == b.count && a.min == b.min &&
               a.max == b.max && same_store(a.positive, b.positive) &&
               same_store(a.negative, b.negative) && uniques.registers == other.uniques.registers &&
               events.total_count == other.events.total_count &&
               events.table == other.events.table && total_events == other.total_events;
    }
};

}  // namespace

TEST_CASE("random operations keep the totals and refusals change nothing") {
    // The fixed seed repeats the same run on a given standard library, so a failure can be
    // replayed.
    std::mt19937_64 random(7);
    // Exponents of e, so magnitudes spread evenly by scale from about 1e-13 to 1e13 and touch many
    // different buckets.
    std::uniform_real_distribution<double> exponent(-30.0, 30.0);
    long faults = 0;
    for (int round = 0; round < 60; ++round) {
        // Shapes vary by round: accuracy cycles through 0.01, 0.02 and 0.03, precision through 4
        // to 11. Round 59, the last, gets 0.03, 7, width 10 and depth 60.
        const double accuracy = 0.01 * (1 + round % 3);
        const auto precision = static_cast<std::uint8_t>(4 + round % 8);
        const std::uint64_t width = 1 + static_cast<std::uint64_t>(round % 50);
        const std::uint64_t depth = 1 + static_cast<std::uint64_t>(round % 70);
        StreamLog log(accuracy, precision, width, depth);
        StreamLog same_shape(accuracy, precision, width, depth);
        // Width 2048 lies outside the 1 to 50 used by the rounds, so merging this one must be
        // refused for its event table.
        const StreamLog other_shape(0.01, 10, 2048, 5);
        for (int step = 0; step < 2000; ++step) {
            const double value = std::exp(exponent(random)) * ((random() & 1) ? 1.0 : -1.0);
            // Taken outside the try block so that the handler can still see it.
            const Snapshot before(log);
            try {
                switch (random() % 9) {
                    case 0:
                        log.add_latency(value);
                        break;
                    case 1: {
                        const double batch[] = {value, value * 3.0, 0.0, NAN, value / 7.0};
                        log.add_batch(batch, 5);
                        break;
                    }
                    case 2:
                        log.add_event(random() % 100, static_cast<std::int64_t>(random() % 5));
                        break;
                    case 3:
                        // The shift keeps the count below 2^62, so the cast never turns negative,
                        // yet a few such counts together pass the int64 limit and provoke
                        // overflow.
                        log.add_event(std::string_view("event"),
                                      static_cast<std::int64_t>(random() >> 2));
                        break;
                    case 4:
                        log.add_unique(random());
                        break;
                    case 5:
                        // Source and target are the same object here, so the merge reads the
                        // counts it is raising.
                        log.merge(log);
                        break;
                    case 6:
                        log.merge(random() % 2 ? same_shape : other_shape);
                        break;
                    case 7:
                        // Leaves log alone and gives later merges of same_shape something to carry
                        // over.
                        same_shape.add_latency(value);
                        same_shape.add_event(random() % 7, 1);
                        break;
                    default: {
                        // Remainder 8: a fresh engine rebuilt from the exported parts must equal
                        // the one it was copied from.
                        StreamLog restored(accuracy, precision, width, depth);
                        restored.restore_latency(log.latency().export_state());
                        const auto events = log.events().export_state();
                        restored.restore_events(events.width, events.depth, events.total_count,
                                                events.table);
                        restored.restore_uniques(precision, log.uniques().export_state().registers);
                        restored.restore_total_events(log.total_events());
                        faults += Snapshot(restored) == Snapshot(log) ? 0 : 1;
                    }
                }
            } catch (const std::exception&) {
                // A refusal is allowed; only a changed engine counts as a fault.
                faults += Snapshot(log) == before ? 0 : 1;
            }
            const auto events_total = static_cast<std::uint64_t>(log.events().total_count());
            // Checked after refusals too. Unique items add nothing: one latency and an event
            // counted 3 times must total 4.
            faults += log.total_events() == log.latency_count() + events_total ? 0 : 1;
            (void)log.percentile(static_cast<double>(random() % 1001) / 1000.0);
            (void)log.count_greater_than(value);
            (void)log.text();
        }
    }
    // One check covers all 120,000 steps. The queries above run outside the try block, so an
    // exception from them fails the test directly.
    CHECK(faults == 0);
}
