// The native access-log path without Python: a file read in 4 MB blocks, parsed, and added to
// the summary's sketches, as tallyloom summarize does (every endpoint the ranking monitors with
// a latency sketch of its own). Prints the CPU time per line (this program's one thread; steadier
// than wall time on a shared machine) of parsing alone, of parsing plus the sketches, and of
// each sketch's part on its own over the parsed blocks, best of several rounds over the file in
// memory.
//
//   bench_log_parser FILE [combined|json|csv|alb|traefik] [ROUNDS]
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logs/ingest.hpp"
#include "logs/parser.hpp"

namespace {

constexpr std::size_t kBlockBytes = 4 << 20;

using tallyloom::DDSketch;
using tallyloom::StreamLog;
using tallyloom::Timeline;
using tallyloom::TopK;
using tallyloom::logs::LogBatch;
using tallyloom::logs::LogParser;

// Seconds of the fastest round.
template <typename Body>
double best_of(int rounds, Body&& body) {
    double best = 1e300;
    for (int round = 0; round < rounds; ++round) {
        const std::clock_t start = std::clock();
        body();
        best = std::min(best, static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
    }
    return best;
}

// The sketches of a summary, fed block by block as LogSummary does.
struct Summary {
    StreamLog log{0.01, 14};
    TopK top{1024};
    Timeline timeline{60.0, 1440, 0.01};
    std::map<std::uint64_t, DDSketch> endpoints;

    void feed(const LogBatch& batch) {
        tallyloom::logs::ingest_with_endpoints(
            batch, log, top, timeline,
            [this](std::uint64_t key) -> DDSketch* {
                const auto found = endpoints.find(key);
                return found == endpoints.end() ? nullptr : &found->second;
            },
            [this](std::uint64_t key) -> DDSketch& {
                return endpoints.try_emplace(key, 0.01).first->second;
            });
        std::erase_if(endpoints, [&](const auto& item) {
            char bytes[8];
            return !top.monitors(tallyloom::integer_key(item.first, bytes));
        });
    }
};

// The blocks of `data` parsed, into `batches` if given, and fed to a summary if given.
void run(std::string_view data, tallyloom::logs::Format format, std::vector<LogBatch>* batches,
         Summary* summary) {
    LogParser parser(format, {});
    LogBatch scratch;
    for (std::size_t at = 0; at < data.size(); at += kBlockBytes) {
        LogBatch& batch = batches != nullptr ? batches->emplace_back() : scratch;
        batch.clear();
        parser.feed(data.substr(at, kBlockBytes), batch);
        if (summary == nullptr) continue;
        summary->feed(batch);
    }
}

void print(const char* name, double seconds, std::uint64_t lines) {
    std::printf("%-26s %8.2f M lines/CPU-s  %6.1f ns/line\n", name,
                static_cast<double>(lines) / seconds / 1e6,
                seconds * 1e9 / static_cast<double>(lines));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [combined|json|csv|alb|traefik] [ROUNDS]\n", argv[0]);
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
    // The blocks as the summary saw them, each key's latencies included, for the parts below.
    std::vector<LogBatch> batches;
    Summary tracking;
    run(data, *format, &batches, &tracking);
    std::uint64_t lines = 0;
    for (const LogBatch& batch : batches) lines += batch.parsed();
    std::printf("%llu lines in %zu blocks, %zu distinct keys\n",
                static_cast<unsigned long long>(lines), batches.size(),
                static_cast<std::size_t>(tracking.top.size()));

    print("parse", best_of(rounds, [&] { run(data, *format, nullptr, nullptr); }), lines);
    print("parse + sketches",
          best_of(rounds,
                  [&] {
                      Summary summary;
                      run(data, *format, nullptr, &summary);
                  }),
          lines);
    std::printf("the sketches' parts:\n");
    print("  latencies",
          best_of(rounds,
                  [&] {
                      StreamLog log(0.01, 14);
                      for (const LogBatch& b : batches)
                          log.add_batch(b.latency.data(), b.latency.size());
                  }),
          lines);
    print("  client hashes",
          best_of(rounds,
                  [&] {
                      StreamLog log(0.01, 14);
                      for (const LogBatch& b : batches) log.add_unique_hashes(b.client);
                  }),
          lines);
    print("  keys to the TopK",
          best_of(rounds,
                  [&] {
                      TopK top(1024);
                      for (const LogBatch& b : batches) tallyloom::logs::detail::add_keys(b, top);
                  }),
          lines);
    for (const bool round_widths : {false, true}) {
        print(round_widths ? "  timeline, round widths" : "  timeline",
              best_of(rounds,
                      [&] {
                          Timeline timeline(60.0, 1440, 0.01, round_widths);
                          for (const LogBatch& b : batches) {
                              timeline.add_batch(b.timestamp.data(), b.latency.data(),
                                                 b.error.data(), b.parsed());
                          }
                      }),
              lines);
    }
    print("  endpoint latencies",
          best_of(rounds,
                  [&] {
                      std::map<std::uint64_t, DDSketch> endpoints;
                      for (const LogBatch& b : batches) {
                          for (const tallyloom::logs::KeyCount& entry : b.key_counts) {
                              const std::span<const double> values = b.latencies(entry);
                              endpoints.try_emplace(entry.key, 0.01)
                                  .first->second.add_batch(values.data(), values.size());
                          }
                      }
                  }),
          lines);
    // The latencies into the log, its timeline rows and the endpoints' sketches: each working
    // out its own keys, and as ingest does, with the keys worked out once per block.
    const auto latency_sketches = [&](bool keyed_once) {
        StreamLog log(0.01, 14);
        Timeline timeline(60.0, 1440, 0.01);
        std::map<std::uint64_t, DDSketch> endpoints;
        for (const LogBatch& b : batches) {
            tallyloom::DDSketch::KeyedBatch keyed;
            if (keyed_once) keyed = log.latency().keyed(b.latency.data(), b.parsed());
            const auto* shared = keyed_once ? &keyed : nullptr;
            timeline.add_batch(b.timestamp.data(), b.latency.data(), b.error.data(), b.parsed(),
                               shared);
            if (keyed_once) {
                log.add_tallied(keyed.tally, b.latency.data(), b.parsed());
            } else {
                log.add_batch(b.latency.data(), b.parsed());
            }
            for (const tallyloom::logs::KeyCount& entry : b.key_counts) {
                DDSketch& endpoint = endpoints.try_emplace(entry.key, 0.01).first->second;
                const std::span<const double> values = b.latencies(entry);
                endpoint.add_tallied(keyed_once
                                         ? endpoint.tally(values.data(), values.size(), keyed)
                                         : endpoint.tally(values.data(), values.size()),
                                     values.data(), values.size());
            }
        }
    };
    print("  latency sketches, each", best_of(rounds, [&] { latency_sketches(false); }), lines);
    print("  latency sketches, once", best_of(rounds, [&] { latency_sketches(true); }), lines);
    return 0;
}
