// Native cost per item of the HyperLogLog and CountMinSketch adds, without Python.
// Prints one "<operation> <ns per item>" line per operation, best of several rounds.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "count_min_sketch.hpp"
#include "hyperloglog.hpp"

namespace {

// Times five ways of filling a sketch with a million items and prints a line for each. main builds
// the names once, then hands report one body per operation; each body creates its own sketch,
// fills it and returns an estimate that goes into the shared checksum. Nothing carries over
// between rounds except that checksum and the read-only names.
constexpr std::uint64_t kItems = 1'000'000;
constexpr int kRounds = 5;

// The checksum keeps the compiler from dropping the measured work.
std::uint64_t checksum = 0;

// Runs the body kRounds times and keeps the fastest. The body must handle exactly kItems items,
// because its time is divided by that constant.
template <typename Body>
void report(const char* operation, Body&& body) {
    double best = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        checksum += body();
        const std::chrono::duration<double, std::nano> elapsed =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count() / static_cast<double>(kItems));
    }
    std::printf("%s %.2f\n", operation, best);
}

}  // namespace

int main() {
    std::vector<std::string> names;
    names.reserve(kItems);
    for (std::uint64_t i = 0; i < kItems; ++i) {
        // Every name is different, so the string adds never repeat an item.
        names.push_back("user-" + std::to_string(i));
    }

    report("hll.add_string", [&] {
        // Creating the sketch and asking for its estimate are both timed, spread over the million
        // adds.
        tallyloom::HyperLogLog sketch(14);
        for (const std::string& name : names) sketch.add_string(name);
        return static_cast<std::uint64_t>(sketch.estimate());
    });
    report("hll.add_int", [&] {
        tallyloom::HyperLogLog sketch(14);
        for (std::uint64_t id = 0; id < kItems; ++id) sketch.add_int(id);
        return static_cast<std::uint64_t>(sketch.estimate());
    });
    report("cms.add_string", [&] {
        tallyloom::CountMinSketch sketch(2048, 5);
        for (const std::string& name : names) sketch.add_string(name, 1);
        // Reading back a single item ties the result to the table's contents.
        return static_cast<std::uint64_t>(sketch.estimate_string(names.front()));
    });
    report("cms.add_int", [&] {
        tallyloom::CountMinSketch sketch(2048, 5);
        for (std::uint64_t key = 0; key < kItems; ++key) sketch.add_int(key, 1);
        return static_cast<std::uint64_t>(sketch.estimate_int(0));
    });
    // The same keys and width as the row above with 13 times the depth, which shows how the cost
    // of an add grows with the number of rows.
    report("cms.add_int depth 65", [&] {
        tallyloom::CountMinSketch sketch(2048, 65);
        for (std::uint64_t key = 0; key < kItems; ++key) sketch.add_int(key, 1);
        return static_cast<std::uint64_t>(sketch.estimate_int(0));
    });
    std::fprintf(stderr, "checksum %llu\n", static_cast<unsigned long long>(checksum));
}
