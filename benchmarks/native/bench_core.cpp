// Native cost per value of every sketch's updates, without Python, each beside a floor timed in
// the same run: a read of the same data, the library logarithm, the string hash.
//
// Build and run: g++ -std=c++20 -O3 -I core benchmarks/native/bench_core.cpp && ./a.out [--quick]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "count_min_sketch.hpp"
#include "ddsketch.hpp"
#include "hash.hpp"
#include "hyperloglog.hpp"
#include "stream_log.hpp"

namespace {

using tallyloom::CountMinSketch;
using tallyloom::DDSketch;
using tallyloom::HyperLogLog;
using tallyloom::StreamLog;

// Builds one array of log-normal doubles and one list of short names in main, then passes them
// through three groups of measurements: latency values, hashed items and merges of whole logs.
// Each group times its plain loops first and keeps those figures in locals, because later rows
// divide by them. All timing goes through best_ns_after, which adds what each body returns to the
// shared checksum, printed at the very end. The globals items and rounds are read while measuring,
// so main settles them before it sizes any data.
std::uint64_t items = 1'000'000;
// Many rounds: on a shared machine the fastest of many is the least disturbed.
int rounds = 15;

// The checksum keeps the compiler from dropping the measured work.
std::uint64_t checksum = 0;

// Best ns per item of `body(prepare())`, which handles `per_round` items each round; only the
// body is timed.
template <typename Prepare, typename Body>
double best_ns_after(Prepare&& prepare, Body&& body, std::uint64_t per_round) {
    // Larger than any real timing, so the first round always replaces it.
    double best = 1e300;
    for (int round = 0; round < rounds; ++round) {
        // Built before the clock starts and destroyed after it has been read, so neither cost
        // reaches the figure. A new one each round means no round sees state left by the one
        // before.
        auto prepared = prepare();
        const auto start = std::chrono::steady_clock::now();
        // The cast lets bodies return doubles, signed counts or unsigned sums alike; the result
        // must be a value that fits 64 unsigned bits.
        checksum += static_cast<std::uint64_t>(body(prepared));
        const std::chrono::duration<double, std::nano> elapsed =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count() / static_cast<double>(per_round));
    }
    return best;
}

// For bodies that need no fresh input: the prepared value is a dummy int that the wrapper ignores.
// The default per_round is evaluated at each call, so it follows the smaller items of a --quick
// run.
template <typename Body>
double best_ns(Body&& body, std::uint64_t per_round = items) {
    return best_ns_after([] { return 0; }, [&body](int) { return body(); }, per_round);
}

// Without beside, only the figure and its time are printed. With it, the last column is ns /
// floor_ns, so 12 ns beside a floor of 4 ns prints 3.00, and floor_ns must not be left at zero.
void row(const char* figure, double ns, const char* beside = nullptr, double floor_ns = 0.0) {
    if (beside == nullptr) {
        std::printf("  %-40s %9.2f\n", figure, ns);
    } else {
        std::printf("  %-40s %9.2f   %-26s %9.2f %7.2f\n", figure, ns, beside, floor_ns,
                    ns / floor_ns);
    }
}

void latencies(const std::vector<double>& values) {
    const double* data = values.data();
    const std::size_t n = values.size();
    const double read = best_ns([&] {
        double sum = 0.0;
        for (const double value : values) sum += value;
        return sum;
    });
    const double log = best_ns([&] {
        double sum = 0.0;
        for (const double value : values) sum += std::log(value);
        return sum;
    });
    // Wraps a fill step into a body that starts from an empty sketch. Construction and destruction
    // happen inside the body and are therefore timed, spread over all the values. The fill is
    // copied into the closure, but what it captured by reference must outlive the measurement.
    const auto sketch_with = [](auto&& fill) {
        return [fill] {
            DDSketch sketch(0.01);
            fill(sketch);
            return sketch.count();
        };
    };
    std::printf(
        "\n%zu log-normal doubles, alpha = 0.01     ns/value   beside"
        "                        ns/value   ratio\n",
        n);
    row("sum of the array", read);
    row("std::log of each value", log, "sum of the array", read);
    row("DDSketch::add", best_ns(sketch_with([&](DDSketch& s) {
            for (const double value : values) s.add(value);
        })),
        "std::log", log);
    // The whole array goes over in one call, so its floor is a bare pass over the data rather than
    // a logarithm per value.
    row("DDSketch::add_batch", best_ns(sketch_with([&](DDSketch& s) { s.add_batch(data, n); })),
        "sum of the array", read);
    row("StreamLog::add_latency", best_ns([&] {
            StreamLog log;
            for (const double value : values) log.add_latency(value);
            return log.total_events();
        }),
        "std::log", log);
    row("StreamLog::add_batch", best_ns([&] {
            StreamLog log;
            log.add_batch(data, n);
            return log.total_events();
        }),
        "sum of the array", read);
}

void hashed(const std::vector<std::string>& names) {
    const double hash = best_ns([&] {
        std::uint64_t sum = 0;
        for (const std::string& name : names) sum += tallyloom::fnv1a64(name);
        return sum;
    });
    // Ids are the integers from 0 to items - 1, all distinct, while the names repeat; the string
    // and integer rows therefore differ in their data as well as in their hash.
    const double ids = best_ns([&] {
        std::uint64_t sum = 0;
        for (std::uint64_t id = 0; id < items; ++id) sum += tallyloom::item_hash(id);
        return sum;
    });
    std::printf(
        "\n%zu short names and integer ids           ns/item   beside"
        "                         ns/item   ratio\n",
        names.size());
    row("fnv1a64 of each name", hash);
    row("item_hash of each id", ids);
    // The closing estimate is inside the timed body here and in the other HyperLogLog rows, as one
    // fixed cost shared by all the items.
    row("HyperLogLog::add_string", best_ns([&] {
            HyperLogLog sketch(14);
            for (const std::string& name : names) sketch.add_string(name);
            return sketch.estimate();
        }),
        "fnv1a64", hash);
    row("HyperLogLog::add_int", best_ns([&] {
            HyperLogLog sketch(14);
            for (std::uint64_t id = 0; id < items; ++id) sketch.add_int(id);
            return sketch.estimate();
        }),
        "item_hash", ids);
    row("CountMinSketch::add_string (depth 5)", best_ns([&] {
            CountMinSketch sketch(2048, 5);
            for (const std::string& name : names) sketch.add_string(name, 1);
            return sketch.total_count();
        }),
        "fnv1a64", hash);
    row("CountMinSketch::add_int (depth 5)", best_ns([&] {
            CountMinSketch sketch(2048, 5);
            for (std::uint64_t key = 0; key < items; ++key) sketch.add_int(key, 1);
            return sketch.total_count();
        }),
        "item_hash", ids);
    row("StreamLog::add_event (name)", best_ns([&] {
            StreamLog log;
            for (const std::string& name : names) log.add_event(name, 1);
            return log.total_events();
        }),
        "fnv1a64", hash);
    // Views and keys are laid out before the batch rows, so building them is not timed. The views
    // point into names, which must not change while they are used.
    std::vector<std::string_view> texts(names.begin(), names.end());
    std::vector<std::uint64_t> keys(items);
    for (std::uint64_t i = 0; i < items; ++i) keys[i] = i;
    row("fnv1a64_each of the names, 64 at a time", best_ns([&] {
            std::uint64_t hashes[64];
            std::uint64_t sum = 0;
            for (std::size_t start = 0; start < texts.size(); start += 64) {
                // The last block may be short: 20,000 names make 312 full blocks and one of 32.
                const std::size_t n = std::min<std::size_t>(64, texts.size() - start);
                tallyloom::fnv1a64_each(texts.data() + start, hashes, n);
                // One hash per block is enough to make the result depend on the call, and keeps
                // the summing from adding to the cost.
                sum += hashes[0];
            }
            return sum;
        }),
        "fnv1a64", hash);
    row("HyperLogLog::add_ints", best_ns([&] {
            HyperLogLog sketch(14);
            sketch.add_ints(keys);
            return sketch.estimate();
        }),
        "item_hash", ids);
    row("CountMinSketch::add_keys (depth 5)", best_ns([&] {
            CountMinSketch sketch(2048, 5);
            sketch.add_keys(keys, nullptr);
            return sketch.total_count();
        }),
        "item_hash", ids);
    row("StreamLog::add_unique (id)", best_ns([&] {
            StreamLog log;
            for (std::uint64_t id = 0; id < items; ++id) log.add_unique(id);
            return log.unique_count();
        }),
        "item_hash", ids);
}

void merges() {
    // Few enough targets that they stay in cache, as a log being merged into usually is.
    const std::uint64_t calls = 16;
    using Tables = std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>;
    // The floor for a merge: each call adds 2048 * 5 = 10,240 counters to as many others. The
    // tables come from the untimed prepare step, and per_round is calls, so the figure is per
    // whole addition, not per counter.
    const double copy = best_ns_after(
        [] {
            return Tables(std::vector<std::int64_t>(2048 * 5, 1),
                          std::vector<std::int64_t>(2048 * 5, 2));
        },
        [&](Tables& tables) {
            for (std::uint64_t call = 0; call < calls; ++call) {
                for (std::size_t i = 0; i < tables.first.size(); ++i)
                    tables.first[i] += tables.second[i];
            }
            // Any one element will do for the checksum; this one ends at 1 + 16 * 2 = 33.
            return tables.first[7];
        },
        calls);
    std::vector<double> steps;
    // Powers of 1.03 from 1 up to about 1.2e13, spread evenly on a logarithmic scale.
    for (int i = 0; i < 1020; ++i) steps.push_back(std::pow(1.03, i));
    StreamLog source;
    // The source takes powers 20 to 1019 and the targets below take 0 to 999, so 980 values are
    // common to both and each side has 20 of its own.
    source.add_batch(steps.data() + 20, 1000);
    std::printf(
        "\nMerging default StreamLogs                  ns/call   beside"
        "                         ns/call   ratio\n");
    row("add two 5 x 2048 counter tables", copy);
    // All 16 calls merge into the same target, which stays empty, so repeating them does not
    // change the work.
    row("merge an empty StreamLog",
        best_ns_after([] { return std::pair<StreamLog, StreamLog>(); },
                      [&](std::pair<StreamLog, StreamLog>& logs) {
                          for (std::uint64_t call = 0; call < calls; ++call)
                              logs.first.merge(logs.second);
                          return logs.first.total_events();
                      },
                      calls),
        "adding the tables", copy);
    // Fresh targets each round, so no merge finds its bins already there.
    const auto targets = [&] {
        std::vector<StreamLog> filled(calls);
        for (StreamLog& target : filled) target.add_batch(steps.data(), 1000);
        return filled;
    };
    row("merge two logs of 1,000 bins each",
        best_ns_after(
            targets,
            [&](std::vector<StreamLog>& filled) {
                // Each target is merged into just once, since a second merge would find the
                // source's values already added. That is why the prepare step fills one log per
                // call.
                for (StreamLog& target : filled) target.merge(source);
                return filled.front().total_events();
            },
            calls),
        "adding the tables", copy);
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the vectors below, which take their size from items. The flag is
    // recognised only as the first argument.
    if (argc > 1 && std::strcmp(argv[1], "--quick") == 0) {
        items = 20'000;
        rounds = 2;
    }
    // A fixed seed gives the same values on every run of one build, so figures can be compared
    // between runs.
    std::mt19937_64 random(1);
    // The parameters are those of the underlying normal, so the median value is e^3, about 20.
    std::lognormal_distribution<double> lognormal(3.0, 0.8);
    std::vector<double> values(items);
    for (double& value : values) value = lognormal(random);
    std::vector<std::string> names;
    names.reserve(items);
    // Only 50 distinct names, cycled, so the string rows mostly update entries that they have
    // touched before.
    for (std::uint64_t i = 0; i < items; ++i)
        names.push_back("GET /api/resource-" + std::to_string(i % 50));

    latencies(values);
    hashed(names);
    merges();
    // Printing the sum makes the measured results observable; stderr keeps it out of the table on
    // stdout.
    std::fprintf(stderr, "checksum %llu\n", static_cast<unsigned long long>(checksum));
}
