// A batch must leave a DDSketch exactly as adding its values one by one does, and a merge exactly
// as adding the other sketch's values: on key boundaries, a step either side of them, and
// doubles from the whole range, at accuracies from the finest to the coarsest. A refused batch
// or merge throws what the one-by-one adds throw first, and changes nothing. The same holds for a
// part of a batch counted by the keys worked out for the whole batch, and for a timeline whose
// rows take their keys that way.
#include <doctest/doctest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "ddsketch.hpp"
#include "stream_log.hpp"
#include "timeline.hpp"

using tallyloom::DDSketch;

namespace {

// Everything a sketch holds, with the extrema's bits so that 0.0 and -0.0 differ.
struct Held {
    tallyloom::DDSketchState state;
    std::uint64_t min_bits;
    std::uint64_t max_bits;

    explicit Held(const DDSketch& sketch)
        : state(sketch.export_state()),
          min_bits(std::bit_cast<std::uint64_t>(sketch.min())),
          max_bits(std::bit_cast<std::uint64_t>(sketch.max())) {}

    bool operator==(const Held& other) const {
        const auto same = [](const tallyloom::StoreState& a, const tallyloom::StoreState& b) {
            return a.indexes == b.indexes && a.counts == b.counts && a.empty == b.empty;
        };
        return state.count == other.state.count && state.zero_count == other.state.zero_count &&
               min_bits == other.min_bits && max_bits == other.max_bits &&
               same(state.positive, other.state.positive) &&
               same(state.negative, other.state.negative);
    }
};

// What an operation threw, or "" when it went through.
template <typename Operation>
std::string outcome(Operation&& operation) {
    try {
        operation();
    } catch (const std::exception& error) {
        return std::string(typeid(error).name()) + ": " + error.what();
    }
    return "";
}

// The batch and the values one by one, from equal sketches: same outcome, same sketch after.
// `counted`: the batch is expected to be counted by key, not to go in one by one.
void check_batch(const DDSketch& start, const std::vector<double>& values, const std::string& what,
                 bool counted = false) {
    if (counted) {
        CHECK_MESSAGE(!start.tally(values.data(), values.size()).one_by_one,
                      (what + ": counted by key"));
    }
    DDSketch batched = start;
    DDSketch one_by_one = start;
    const std::string batch_outcome =
        outcome([&] { batched.add_batch(values.data(), values.size()); });
    const std::string single_outcome = outcome([&] {
        DDSketch working = one_by_one;
        for (const double value : values) working.add(value);
        one_by_one = working;
    });
    CHECK_MESSAGE((batch_outcome == single_outcome),
                  (what + ": outcome '" + batch_outcome + "' vs '" + single_outcome + "'"));
    CHECK_MESSAGE((Held(batched) == Held(one_by_one)), (what + ": state"));
}

// The doubles the sketch accepts, so that batches of them take the counting path.
std::vector<double> accepted(double alpha, const std::vector<double>& values) {
    DDSketch probe(alpha, tallyloom::BoundedStore::kMaxCapacity);
    std::vector<double> kept;
    for (const double value : values) {
        try {
            probe.add(value);
            kept.push_back(value);
        } catch (const std::invalid_argument&) {
        }
    }
    return kept;
}

// γ^k and exp(k / multiplier) for keys over the whole range, and the doubles a step or two away.
std::vector<double> boundaries(double alpha, std::mt19937_64& random) {
    const double gamma = (1.0 + alpha) / (1.0 - alpha);
    const double multiplier = 1.0 / std::log(gamma);
    const auto reach = static_cast<std::int64_t>(700.0 * multiplier);
    std::uniform_int_distribution<std::int64_t> anywhere(-reach, reach);
    std::vector<double> values;
    for (int i = 0; i < 400; ++i) {
        const std::int64_t key = i < 200 ? i - 100 : anywhere(random);
        for (const double edge : {std::pow(gamma, static_cast<double>(key)),
                                  std::exp(static_cast<double>(key) / multiplier)}) {
            double below = edge;
            double above = edge;
            values.push_back(edge);
            for (int step = 0; step < 2; ++step) {
                below = std::nextafter(below, 0.0);
                above = std::nextafter(above, HUGE_VAL);
                values.push_back(below);
                values.push_back(above);
            }
        }
    }
    return values;
}

// Random doubles from three octaves around a random place in the whole range of doubles.
std::vector<double> anywhere(std::mt19937_64& random, std::size_t n) {
    std::uniform_int_distribution<int> place(-1020, 1020);
    std::uniform_int_distribution<int> octave(-1, 1);
    std::uniform_real_distribution<double> fraction(0.5, 1.0);
    const int center = place(random);
    std::vector<double> values(n);
    for (double& value : values) value = std::ldexp(fraction(random), center + octave(random));
    return values;
}

std::vector<double> log_normal(std::mt19937_64& random, std::size_t n) {
    std::lognormal_distribution<double> latency(3.0, 0.8);
    std::vector<double> values(n);
    for (double& value : values) value = latency(random);
    return values;
}

// Near the largest double the representatives are clamped, and one range of magnitudes can hold
// accepted ones above refused ones: 300 accepted ones, then a refused one below them.
std::vector<double> top_of_range(double alpha) {
    double accepted_top = std::numeric_limits<double>::max();
    double refused_top = accepted_top;
    while (refused_top == accepted_top) {
        const double lower = refused_top * (1.0 - 1e-5);
        DDSketch probe(alpha);
        try {
            probe.add(lower);
            accepted_top = refused_top = lower;
        } catch (const std::invalid_argument&) {
            refused_top = lower;
        }
    }
    std::vector<double> top;
    for (double value = accepted_top; top.size() < 300; value = std::nextafter(value, HUGE_VAL)) {
        top.push_back(value);
    }
    top.push_back(refused_top);
    return top;
}

// Values added to `start` by the keys of a keyed batch, as they would be one by one.
void check_counted_by(const DDSketch& start, const DDSketch::KeyedBatch& keyed,
                      const double* values, std::size_t n, const std::string& what) {
    DDSketch one_by_one = start;
    const std::string single_outcome = outcome([&] {
        DDSketch working = one_by_one;
        for (std::size_t i = 0; i < n; ++i) working.add(values[i]);
        one_by_one = working;
    });
    DDSketch counted = start;
    const std::string keyed_outcome =
        outcome([&] { counted.add_tallied(counted.tally(values, n, keyed), values, n); });
    CHECK_MESSAGE((keyed_outcome == single_outcome),
                  (what + ": outcome '" + keyed_outcome + "' vs '" + single_outcome + "'"));
    CHECK_MESSAGE((Held(counted) == Held(one_by_one)), (what + ": state"));
}

// values[begin, end) of a batch keyed at `alpha`: their keys found by position, and for a copy
// of them, or where the batch kept no keys, in the batch's table.
void check_keyed(const DDSketch& start, const std::vector<double>& values, double alpha,
                 std::size_t begin, std::size_t end, const std::string& what) {
    const DDSketch::KeyedBatch keyed = DDSketch(alpha).keyed(values.data(), values.size());
    const std::vector<double> copy(values.begin() + static_cast<std::ptrdiff_t>(begin),
                                   values.begin() + static_cast<std::ptrdiff_t>(end));
    check_counted_by(start, keyed, values.data() + begin, end - begin, what + ", in place");
    check_counted_by(start, keyed, copy.data(), copy.size(), what + ", copied");
    const DDSketch::KeyedBatch keyless = DDSketch(alpha).keyed(values.data(), values.size(), false);
    check_counted_by(start, keyless, values.data() + begin, end - begin, what + ", no keys kept");
}

// Parts of keyed batches: the whole, a middle, one value, a part interleaved with foreign values,
// into sketches of the batch's accuracy or another, empty or started, roomy or nearly full.
TEST_CASE("keyed parts") {
    std::mt19937_64 random(13);
    const DDSketch wide(0.01, tallyloom::BoundedStore::kMaxCapacity);
    DDSketch started(0.01);
    started.add(-0.0);
    started.add(4.0);
    for (const double alpha : {1e-4, 0.001, 0.01, 0.1, 0.5}) {
        const std::string at = "keyed at alpha " + std::to_string(alpha);
        const DDSketch same(alpha, tallyloom::BoundedStore::kMaxCapacity);
        const std::vector<double> latencies = log_normal(random, 5000);
        check_keyed(same, latencies, alpha, 0, latencies.size(), at + ", whole");
        check_keyed(same, latencies, alpha, 1200, 1900, at + ", middle");
        check_keyed(same, latencies, alpha, 4999, 5000, at + ", last");
        std::vector<double> edges = accepted(alpha, boundaries(alpha, random));
        std::shuffle(edges.begin(), edges.end(), random);
        check_keyed(same, edges, alpha, 0, edges.size(), at + ", key boundaries");
        check_keyed(same, edges, alpha, 10, edges.size() / 2, at + ", some key boundaries");
        const std::vector<double> spread = accepted(alpha, anywhere(random, 3000));
        check_keyed(same, spread, alpha, 100, 2000, at + ", doubles anywhere");
        check_keyed(wide, latencies, alpha, 0, 700, at + ", into another accuracy");
    }
    std::vector<double> mixed = log_normal(random, 2000);
    for (std::size_t i = 0; i < mixed.size(); i += 5) mixed[i] = -mixed[i];
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const double special : {0.0, -0.0, nan, HUGE_VAL, -HUGE_VAL, 5e-324, -1e-310, 1.7e308}) {
        mixed.insert(mixed.begin() + static_cast<std::ptrdiff_t>(random() % mixed.size()), special);
    }
    check_keyed(DDSketch(0.01), mixed, 0.01, 0, mixed.size(), "special values");
    check_keyed(started, mixed, 0.01, 0, mixed.size(), "special values into a started sketch");
    for (std::size_t at = 0; at + 300 <= mixed.size(); at += 300) {
        check_keyed(started, mixed, 0.01, at, at + 300,
                    "special values from " + std::to_string(at));
    }
    // A refused value leaves the batch without keys.
    std::vector<double> refused = log_normal(random, 1000);
    refused[300] = 3e-322;
    check_keyed(started, refused, 0.01, 0, refused.size(), "a refused value");
    check_keyed(started, refused, 0.01, 0, 299, "before a refused value");
    // Values the batch never met: beyond its keys, between them, or refused with the key of
    // accepted ones.
    std::vector<double> gapped;
    for (int i = 0; i < 300; ++i) gapped.insert(gapped.end(), {1.0, 100.0, -5.0});
    const DDSketch::KeyedBatch gapped_keys = DDSketch(0.01).keyed(gapped.data(), gapped.size());
    for (const double stranger : {1e6, -3.0, 10.0, 1e-9, 3e-322, 0.0}) {
        std::vector<double> values = gapped;
        values.insert(values.begin() + 400, stranger);
        check_counted_by(started, gapped_keys, values.data(), values.size(),
                         "a stranger " + std::to_string(stranger));
    }
    for (const double alpha : {0.01, 0.05}) {
        std::vector<double> top = top_of_range(alpha);
        const double refused_top = top.back();
        top.pop_back();
        const DDSketch::KeyedBatch top_keys = DDSketch(alpha).keyed(top.data(), top.size());
        top.insert(top.begin() + 100, refused_top);
        check_counted_by(DDSketch(alpha), top_keys, top.data(), top.size(),
                         "refused beside accepted at " + std::to_string(alpha));
    }
    // Full: more keys than a small sketch holds.
    std::vector<double> keys_apart;
    for (int i = 0; i < 1100; ++i) keys_apart.push_back(std::pow(1.03, i));
    std::shuffle(keys_apart.begin(), keys_apart.end(), random);
    check_keyed(DDSketch(0.01, 64), keys_apart, 0.01, 0, 70, "full");
    check_keyed(DDSketch(0.01), keys_apart, 0.01, 0, keys_apart.size(), "full, whole");
}

// Timeline rows counted by a keyed batch's keys end as rows that work their keys out.
TEST_CASE("keyed timelines") {
    std::mt19937_64 random(14);
    // Keyed at the rows' accuracy, and at another, which the rows must not take.
    for (const double alpha : {0.01, 0.05}) {
        tallyloom::Timeline keyed_rows(1.0, 16, alpha);
        tallyloom::Timeline own_keys(1.0, 16, alpha);
        std::uniform_real_distribution<double> step(0.0, 0.02);
        double now = 1000.0;
        for (int block = 0; block < 20; ++block) {
            std::vector<double> latencies = log_normal(random, 3000);
            std::vector<double> timestamps;
            std::vector<double> errors;
            for (std::size_t i = 0; i < latencies.size(); ++i) {
                // Requests without a latency, which have no key, among those with one.
                if (random() % 8 == 0) latencies[i] = std::numeric_limits<double>::quiet_NaN();
                now += step(random);
                timestamps.push_back(std::floor(now));
                errors.push_back(random() % 10 == 0 ? 1.0 : 0.0);
            }
            const DDSketch::KeyedBatch keyed =
                DDSketch(0.01).keyed(latencies.data(), latencies.size());
            keyed_rows.add_batch(timestamps.data(), latencies.data(), errors.data(),
                                 latencies.size(), &keyed);
            own_keys.add_batch(timestamps.data(), latencies.data(), errors.data(),
                               latencies.size());
        }
        CHECK_MESSAGE((own_keys.coarsenings() > 0), "keyed timeline coarsened");
        CHECK_MESSAGE((own_keys.count() == 20 * 3000),
                      "keyed timeline counts requests without latency");
        CHECK_MESSAGE((keyed_rows == own_keys),
                      ("keyed timeline at alpha " + std::to_string(alpha)));
    }
}

TEST_CASE("batches match adds") {
    std::mt19937_64 random(11);
    for (const double alpha : {1e-6, 1e-4, 2.4e-4, 3e-4, 0.001, 0.0123, 0.01, 0.05, 0.1, 0.3, 0.34,
                               0.5, 0.9, 0.999999}) {
        const std::string at = "alpha " + std::to_string(alpha);
        const DDSketch wide(alpha, tallyloom::BoundedStore::kMaxCapacity);
        std::vector<double> edges = accepted(alpha, boundaries(alpha, random));
        std::shuffle(edges.begin(), edges.end(), random);
        // Batches are counted by key down to 2.4e-4, as long as their keys span at most about
        // twice as many keys as they hold values: here from 0.001.
        const bool tabled = alpha >= 0.001;
        check_batch(wide, edges, at + ", key boundaries");
        std::vector<double> negated = edges;
        for (double& value : negated) value = -value;
        check_batch(wide, negated, at + ", negated key boundaries");
        for (int place = 0; place < 10; ++place) {
            const std::vector<double> values = accepted(alpha, anywhere(random, 3000));
            check_batch(wide, values, at + ", doubles anywhere", tabled && values.size() == 3000);
        }
        check_batch(wide, log_normal(random, 5000), at + ", log-normal", tabled);
    }
}

TEST_CASE("special values and refusals") {
    std::mt19937_64 random(12);
    std::vector<double> mixed = log_normal(random, 1000);
    for (std::size_t i = 0; i < mixed.size(); i += 7) mixed[i] = -mixed[i];
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const double special : {0.0, -0.0, nan, HUGE_VAL, -HUGE_VAL, 5e-324, -1e-310, 1.7e308}) {
        mixed.insert(mixed.begin() + static_cast<std::ptrdiff_t>(random() % mixed.size()), special);
    }
    DDSketch started(0.01);
    started.add(-0.0);
    started.add(4.0);
    check_batch(DDSketch(0.01), mixed, "special values");
    check_batch(started, mixed, "special values into a started sketch");
    check_batch(DDSketch(0.01), {0.0, -0.0, 2.0}, "zero first");
    check_batch(DDSketch(0.01), {-0.0, 0.0, 2.0}, "negative zero first");
    // Refused within a batch large enough for the table, at every place.
    std::vector<double> refused = log_normal(random, 600);
    for (const std::size_t at : {0, 300, 599}) {
        std::vector<double> batch = refused;
        batch[at] = 3e-322;
        check_batch(started, batch, "too small at " + std::to_string(at));
    }
    // The first magnitude met of a range must not vouch for the others.
    for (const double alpha : {0.01, 0.05}) {
        check_batch(DDSketch(alpha), top_of_range(alpha),
                    "near the largest double at " + std::to_string(alpha));
    }
    // Full: more keys than bins, in small batches and in one large one.
    std::vector<double> spread;
    for (int i = 0; i < 1100; ++i) spread.push_back(std::pow(1.03, i));
    check_batch(DDSketch(0.01), spread, "full");
    check_batch(DDSketch(0.01, 64), std::vector<double>(spread.begin(), spread.begin() + 70),
                "full, small batch");
    // Keys too scattered for one window: the one-by-one path.
    check_batch(DDSketch(0.001, 4096), {1e-300, 1e300, 1.0, 2.0}, "scattered");
    std::vector<double> far = log_normal(random, 2000);
    far.push_back(1e-200);
    far.push_back(1e200);
    check_batch(DDSketch(0.001, 4096), far, "scattered, large");
}

TEST_CASE("merges match adds") {
    std::mt19937_64 random(13);
    for (const double alpha : {0.001, 0.01, 0.2}) {
        const std::vector<double> left = log_normal(random, 3000);
        std::vector<double> right = log_normal(random, 2000);
        for (std::size_t i = 0; i < right.size(); i += 3) right[i] = -right[i] * 1e3;
        right.push_back(0.0);
        DDSketch merged(alpha, 4096);
        DDSketch other(alpha, 4096);
        DDSketch added(alpha, 4096);
        merged.add_batch(left.data(), left.size());
        other.add_batch(right.data(), right.size());
        added.add_batch(left.data(), left.size());
        added.add_batch(right.data(), right.size());
        merged.merge(other);
        CHECK_MESSAGE((Held(merged) == Held(added)), ("merge at alpha " + std::to_string(alpha)));
        DDSketch doubled = added;
        doubled.add_batch(left.data(), left.size());
        doubled.add_batch(right.data(), right.size());
        added.merge(added);
        CHECK_MESSAGE((Held(added) == Held(doubled)),
                      ("merge with itself at alpha " + std::to_string(alpha)));
    }
    // A refused merge changes nothing: the target is full, or a count would overflow.
    DDSketch full(0.01, 8);
    DDSketch wider(0.01, 8);
    for (int i = 0; i < 8; ++i) full.add(std::pow(1.03, i));
    for (int i = 4; i < 12; ++i) wider.add(std::pow(1.03, i));
    const Held before(full);
    CHECK_MESSAGE((outcome([&] {
                       full.merge(wider);
                   }).find("occupied bucket count exceeds bounded sparse-store capacity") !=
                   std::string::npos),
                  "full merge refused");
    CHECK_MESSAGE((Held(full) == before), "full merge changes nothing");
}

TEST_CASE("stream log merges") {
    std::mt19937_64 random(14);
    const std::vector<double> values = log_normal(random, 3000);
    tallyloom::StreamLog log;
    tallyloom::StreamLog other;
    log.add_batch(values.data(), 1000);
    other.add_batch(values.data() + 1000, 2000);
    other.add_event(std::string_view("GET /"), 3);
    other.add_unique(std::uint64_t{42});
    tallyloom::StreamLog expected = log;
    expected.add_batch(values.data() + 1000, 2000);
    expected.add_event(std::string_view("GET /"), 3);
    expected.add_unique(std::uint64_t{42});
    log.merge(tallyloom::StreamLog());
    log.merge(other);
    CHECK_MESSAGE((Held(log.latency()) == Held(expected.latency())), "log merge: latency");
    CHECK_MESSAGE((log.events().export_state().table == expected.events().export_state().table),
                  "log merge: events");
    CHECK_MESSAGE(
        (log.uniques().export_state().registers == expected.uniques().export_state().registers),
        "log merge: uniques");
    CHECK_MESSAGE((log.total_events() == expected.total_events()), "log merge: total");
    // The latency sketch fits, the event table does not: nothing changes.
    const tallyloom::StreamLog narrow(0.01, 10, 16, 5);
    const Held latency_before(log.latency());
    const std::uint64_t total_before = log.total_events();
    CHECK_MESSAGE((outcome([&] { log.merge(narrow); }).find("width and depth must match") !=
                   std::string::npos),
                  "log merge refused");
    CHECK_MESSAGE((Held(log.latency()) == latency_before && log.total_events() == total_before),
                  "refused log merge changes nothing");
}

}  // namespace
