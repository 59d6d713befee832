// A batch must leave a DDSketch exactly as adding its values one by one does, and a merge exactly
// as adding the other sketch's values: on key boundaries, a step either side of them, and
// doubles from the whole range, at accuracies from the finest to the coarsest. A refused batch
// or merge throws what the one-by-one adds throw first, and changes nothing.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "ddsketch.hpp"
#include "stream_log.hpp"

using tallyloom::DDSketch;

namespace {

int passed = 0;
int failed = 0;

void check(bool condition, const std::string& what) {
    if (condition) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAIL: %s\n", what.c_str());
    }
}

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
        check(!start.tally(values.data(), values.size()).one_by_one, what + ": counted by key");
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
    check(batch_outcome == single_outcome,
          what + ": outcome '" + batch_outcome + "' vs '" + single_outcome + "'");
    check(Held(batched) == Held(one_by_one), what + ": state");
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

void batches_match_adds() {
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

void special_values_and_refusals() {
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
    // Near the largest double the representatives are clamped, and one range of magnitudes can
    // hold accepted ones above refused ones: the first one met must not vouch for the others.
    for (const double alpha : {0.01, 0.05}) {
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
        for (double value = accepted_top; top.size() < 300;
             value = std::nextafter(value, HUGE_VAL)) {
            top.push_back(value);
        }
        top.push_back(refused_top);
        check_batch(DDSketch(alpha), top, "near the largest double at " + std::to_string(alpha));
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

void merges_match_adds() {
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
        check(Held(merged) == Held(added), "merge at alpha " + std::to_string(alpha));
        DDSketch doubled = added;
        doubled.add_batch(left.data(), left.size());
        doubled.add_batch(right.data(), right.size());
        added.merge(added);
        check(Held(added) == Held(doubled), "merge with itself at alpha " + std::to_string(alpha));
    }
    // A refused merge changes nothing: the target is full, or a count would overflow.
    DDSketch full(0.01, 8);
    DDSketch wider(0.01, 8);
    for (int i = 0; i < 8; ++i) full.add(std::pow(1.03, i));
    for (int i = 4; i < 12; ++i) wider.add(std::pow(1.03, i));
    const Held before(full);
    check(
        outcome([&] {
            full.merge(wider);
        }).find("occupied bucket count exceeds bounded sparse-store capacity") != std::string::npos,
        "full merge refused");
    check(Held(full) == before, "full merge changes nothing");
}

void stream_log_merges() {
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
    check(Held(log.latency()) == Held(expected.latency()), "log merge: latency");
    check(log.events().export_state().table == expected.events().export_state().table,
          "log merge: events");
    check(log.uniques().export_state().registers == expected.uniques().export_state().registers,
          "log merge: uniques");
    check(log.total_events() == expected.total_events(), "log merge: total");
    // The latency sketch fits, the event table does not: nothing changes.
    const tallyloom::StreamLog narrow(0.01, 10, 16, 5);
    const Held latency_before(log.latency());
    const std::uint64_t total_before = log.total_events();
    check(
        outcome([&] { log.merge(narrow); }).find("width and depth must match") != std::string::npos,
        "log merge refused");
    check(Held(log.latency()) == latency_before && log.total_events() == total_before,
          "refused log merge changes nothing");
}

}  // namespace

int main() {
    batches_match_adds();
    special_values_and_refusals();
    merges_match_adds();
    stream_log_merges();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
