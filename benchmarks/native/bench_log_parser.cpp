// The native access-log path without Python: a file read in 4 MB blocks, parsed, and added to
// the summary's sketches, as tallyloom summarize does. Prints lines per CPU second (this
// program's one thread; steadier than wall time on a shared machine) of parsing alone and of
// parsing plus the sketches, best of several rounds over the file in memory.
//
//   bench_log_parser FILE [combined|json|csv|alb] [ROUNDS]
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "logs/ingest.hpp"
#include "logs/parser.hpp"

namespace {

constexpr std::size_t kBlockBytes = 4 << 20;

using tallyloom::logs::LogBatch;
using tallyloom::logs::LogParser;

// Seconds of the fastest round, and the lines parsed in it.
template <typename Body>
std::pair<double, std::uint64_t> best_of(int rounds, Body&& body) {
    double best = 1e300;
    std::uint64_t lines = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::clock_t start = std::clock();
        lines = body();
        best = std::min(best, static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
    }
    return {best, lines};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [combined|json|csv|alb] [ROUNDS]\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    const auto format = tallyloom::logs::format_named(argc > 2 ? argv[2] : "combined");
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    if (!file || !format || rounds < 1) {
        std::fprintf(stderr, "cannot read %s, or unknown format or rounds\n", argv[1]);
        return 2;
    }
    const std::string_view all(data);

    const auto run = [&](bool sketches) {
        LogParser parser(*format, {});
        tallyloom::StreamLog log(0.01, 14);
        tallyloom::TopK top(1024);
        tallyloom::Timeline timeline(60.0, 1440, 0.01);
        LogBatch batch;
        std::uint64_t parsed = 0;
        for (std::size_t at = 0; at < all.size(); at += kBlockBytes) {
            batch.clear();
            parser.feed(all.substr(at, kBlockBytes), batch);
            if (sketches) tallyloom::logs::ingest(batch, log, top, timeline, {});
            parsed += batch.parsed();
        }
        return parsed;
    };
    for (const bool sketches : {false, true}) {
        const auto [seconds, lines] = best_of(rounds, [&] { return run(sketches); });
        std::printf(
            "%-22s %8.2f M lines/CPU-s  %6.1f ns/line  (%llu lines)\n",
            sketches ? "parse + sketches" : "parse", static_cast<double>(lines) / seconds / 1e6,
            seconds * 1e9 / static_cast<double>(lines), static_cast<unsigned long long>(lines));
    }
    return 0;
}
