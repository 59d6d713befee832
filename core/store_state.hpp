#pragma once

#include <cstdint>
#include <vector>

namespace tallyloom {

// Owned snapshot of one BoundedStore, as written to and read from a state dictionary.
struct StoreState {
    std::vector<std::int32_t> indexes;  // ascending
    std::vector<std::int64_t> counts;   // counts[i] belongs to indexes[i]
    std::int32_t min_index = 0;
    std::int32_t max_index = 0;
    bool empty = true;

    friend bool operator==(const StoreState&, const StoreState&) = default;
};

// Owned snapshot of a whole DDSketch; shares nothing with the sketch it came from.
struct DDSketchState {
    double alpha = 0.0;
    std::int64_t zero_count = 0;
    std::uint64_t count = 0;
    double min = 0.0;
    double max = 0.0;
    StoreState positive;
    StoreState negative;

    friend bool operator==(const DDSketchState&, const DDSketchState&) = default;
};

}  // namespace tallyloom
