// The text forms of the sketches: their configuration and how much they hold, e.g.
// "DDSketch(relative_accuracy=0.01, count=5, bins=3)".
#pragma once

#include <charconv>
#include <count_min_sketch.hpp>
#include <ddsketch.hpp>
#include <hyperloglog.hpp>
#include <string>

namespace tallyloom::bindings {

// A relative accuracy, in [1e-6, 1), as Python's repr() writes it: the shortest digits that
// read back the same, positional down to 1e-4 and scientific below.
inline std::string accuracy_text(double accuracy) {
    char buffer[32];
    const std::to_chars_result written =
        std::to_chars(buffer, buffer + sizeof buffer, accuracy, std::chars_format::scientific);
    std::string scientific(buffer, written.ptr);  // "1.25e-03"
    const std::size_t exponent_at = scientific.find('e');
    const int exponent = std::stoi(scientific.substr(exponent_at + 1));
    if (exponent < -4) return scientific;
    std::string digits = scientific.substr(0, exponent_at);
    if (digits.size() > 1) digits.erase(1, 1);  // the point
    return "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
}

inline std::string ddsketch_text(const DDSketch& sketch) {
    const std::string limit = sketch.bin_limit() == BoundedStore::kDefaultCapacity
                                  ? ""
                                  : ", bin_limit=" + std::to_string(sketch.bin_limit());
    return "DDSketch(relative_accuracy=" + accuracy_text(sketch.relative_accuracy()) + limit +
           ", count=" + std::to_string(sketch.count()) + ", bins=" + std::to_string(sketch.bins()) +
           ")";
}

// The estimate rounded half up, as StreamLog.unique_count() rounds it.
inline std::string hyperloglog_text(const HyperLogLog& sketch) {
    return "HyperLogLog(precision=" + std::to_string(sketch.precision()) +
           ", estimate=" + std::to_string(HyperLogLog::as_count(sketch.estimate() + 0.5)) + ")";
}

inline std::string count_min_sketch_text(const CountMinSketch& sketch) {
    return "CountMinSketch(width=" + std::to_string(sketch.width()) +
           ", depth=" + std::to_string(sketch.depth()) +
           ", total=" + std::to_string(sketch.total_count()) + ")";
}

}  // namespace tallyloom::bindings
