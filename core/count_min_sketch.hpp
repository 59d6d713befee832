// Count-Min sketch: per-key frequency estimates that never undercount, in a width x depth
// table of signed 64-bit counters fixed at construction.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "error_bounds.hpp"
#include "hash.hpp"
#include "messages.hpp"

namespace tallyloom {

// The most cells a stored state may make a reader allocate, checked before any counter is read.
inline constexpr std::uint64_t kMaxRestoredCells = 1'000'000;

struct CountMinSketchState {
    std::uint64_t width;
    std::uint64_t depth;
    std::int64_t total_count;
    std::vector<std::int64_t> table;
};

namespace detail {

// The cells of a row, `mask` + 1 wide, that keys land on.
[[gnu::always_inline]] inline void masked_cells(const std::uint64_t* keys, std::uint64_t* cells,
                                                std::size_t n, std::uint64_t seed,
                                                std::uint64_t mask) noexcept {
    for (std::size_t i = 0; i < n; ++i) cells[i] = fmix64(keys[i] ^ seed) & mask;
}

}  // namespace detail

class CountMinSketch {
public:
    static constexpr std::int64_t kMaxCount = std::numeric_limits<std::int64_t>::max();

    CountMinSketch(std::uint64_t width, std::uint64_t depth)
        : width_(width),
          depth_(depth),
          table_(allocate_zeroed<std::int64_t>(checked_cell_count(width, depth))),
          row_seeds_(derive_row_seeds(depth)) {}

    void add_key(std::uint64_t key, std::int64_t count) {
        if (count <= 0) {
            throw std::invalid_argument(messages::kEventCountNotPositive);
        }
        if (kMaxCount - total_count_ < count) {
            throw std::overflow_error(messages::kCountMinSketchTotalOverflow);
        }
        // No cell can overflow: every row sums to total_count, whose room was checked above.
        for (std::uint64_t row = 0; row < depth_; ++row) table_[cell_index(key, row)] += count;
        total_count_ += count;
    }

    // As add_key for each key with its count (1 each without counts), all or nothing: throws
    // what the first refused one would throw, and then adds none.
    void add_keys(std::span<const std::uint64_t> keys, const std::int64_t* counts) {
        add_checked(keys, counts,
                    checked_total(keys.size(), counts, [](std::int64_t, std::int64_t) {}));
    }

    // The sum of n counts (1 each without counts), refused as add_key refuses them one by one;
    // `check(sum so far, count)` runs after a count is found positive, for an owner's own limit.
    template <typename Check>
    std::int64_t checked_total(std::size_t n, const std::int64_t* counts, Check&& check) const {
        std::int64_t total = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t count = counts == nullptr ? 1 : counts[i];
            if (count <= 0) throw std::invalid_argument(messages::kEventCountNotPositive);
            check(total, count);
            if (kMaxCount - total_count_ - total < count) {
                throw std::overflow_error(messages::kCountMinSketchTotalOverflow);
            }
            total += count;
        }
        return total;
    }

    // Adds keys whose counts checked_total summed to `total`. A block of keys at a time, one row
    // at a time: the row's cells stay in cache while the block's keys land on them.
    void add_checked(std::span<const std::uint64_t> keys, const std::int64_t* counts,
                     std::int64_t total) noexcept {
        std::array<std::uint64_t, 256> cells;
        for (std::size_t start = 0; start < keys.size(); start += cells.size()) {
            const std::size_t n = std::min(cells.size(), keys.size() - start);
            for (std::uint64_t row = 0; row < depth_; ++row) {
                if (is_power_of_two(width_)) {
                    run_kernel<&detail::masked_cells>(keys.data() + start, cells.data(), n,
                                                      row_seeds_[row], width_ - 1);
                } else {
                    for (std::size_t i = 0; i < n; ++i)
                        cells[i] = fmix64(keys[start + i] ^ row_seeds_[row]) % width_;
                }
                std::int64_t* const cell = table_.data() + row * width_;
                if (counts == nullptr) {
                    for (std::size_t i = 0; i < n; ++i) ++cell[cells[i]];
                } else {
                    for (std::size_t i = 0; i < n; ++i) cell[cells[i]] += counts[start + i];
                }
            }
        }
        total_count_ += total;
    }

    std::int64_t estimate_key(std::uint64_t key) const {
        std::int64_t smallest = kMaxCount;
        for (std::uint64_t row = 0; row < depth_; ++row) {
            smallest = std::min(smallest, table_[cell_index(key, row)]);
        }
        return smallest;
    }

    void add_string(std::string_view item, std::int64_t count) { add_key(fnv1a64(item), count); }

    void add_int(std::uint64_t key, std::int64_t count) { add_key(key, count); }

    std::int64_t estimate_string(std::string_view item) const {
        return estimate_key(fnv1a64(item));
    }

    std::int64_t estimate_int(std::uint64_t key) const { return estimate_key(key); }

    std::int64_t total_count() const { return total_count_; }

    // How far an estimate may exceed the true count, with at least the given probability. A
    // row's excess has mean at most total / width, so by Markov's inequality it exceeds k times
    // that with probability at most 1/k, and all `depth` independent rows do with at most
    // k^-depth. Solving k^-depth = 1 - confidence gives k = (1 - confidence)^(-1/depth): at
    // confidence 1 - e^-depth this is the classic ε·total with ε = e / width.
    double error_bound(double confidence) const {
        return static_cast<double>(total_count_) / static_cast<double>(width_) *
               std::pow(1.0 - checked_confidence(confidence), -1.0 / static_cast<double>(depth_));
    }

    // The counts the key may truly have: the estimate never undercounts, and exceeds the count
    // by at most error_bound(confidence) with that probability.
    std::pair<std::int64_t, std::int64_t> key_bounds(std::uint64_t key, double confidence) const {
        const double slack = std::floor(error_bound(confidence));
        const std::int64_t estimate = estimate_key(key);
        constexpr double kBeyondCounts = 9223372036854775808.0;  // 2^63
        const std::int64_t low =
            slack >= kBeyondCounts
                ? 0
                : std::max<std::int64_t>(0, estimate - static_cast<std::int64_t>(slack));
        return {low, estimate};
    }

    std::uint64_t width() const { return width_; }

    std::uint64_t depth() const { return depth_; }

    // The counters, row-major, as export_state() copies them.
    std::span<const std::int64_t> table() const noexcept { return table_; }

    // Counter table and seed array, plus the fixed fields.
    std::uint64_t memory_bytes() const { return 8 * (table_.size() + row_seeds_.size()) + 72; }

    void merge(const CountMinSketch& other) {
        check_merge(other);
        apply_merge(other);
    }

    // Throws what merge would throw, changing nothing.
    void check_merge(const CountMinSketch& other) const {
        if (other.width_ != width_ || other.depth_ != depth_) {
            throw std::invalid_argument(messages::kCountMinSketchMergeDimensionsMismatch);
        }
        if (kMaxCount - total_count_ < other.total_count_) {
            throw std::overflow_error(messages::kCountMinSketchMergeTotalOverflow);
        }
    }

    // A merge that check_merge accepted; `other` may be this sketch itself.
    void apply_merge(const CountMinSketch& other) noexcept {
        // Every row sums to total_count and no cell is negative: an empty table is all zeros.
        if (other.total_count_ == 0) return;
        // Each cell is at most its sketch's total_count, so the cell sums fit as well.
        for (std::size_t i = 0; i < table_.size(); ++i) {
            table_[i] += other.table_[i];
        }
        total_count_ += other.total_count_;
    }

    void reset() {
        std::fill(table_.begin(), table_.end(), std::int64_t{0});
        total_count_ = 0;
    }

    CountMinSketchState export_state() const { return {width_, depth_, total_count_, table_}; }

    // The seeds follow from the depth, so the table and its sizes are the whole state.
    bool operator==(const CountMinSketch& other) const {
        return width_ == other.width_ && depth_ == other.depth_ &&
               total_count_ == other.total_count_ && table_ == other.table_;
    }

    void restore_state(std::uint64_t width, std::uint64_t depth, std::int64_t total,
                       std::span<const std::int64_t> cells) {
        check_restorable(width, depth, total, cells);
        std::copy(cells.begin(), cells.end(), table_.begin());
        total_count_ = total;
    }

    // The same, taking over cells read for this sketch alone instead of copying them.
    void restore_state(std::uint64_t width, std::uint64_t depth, std::int64_t total,
                       std::vector<std::int64_t>&& cells) {
        check_restorable(width, depth, total, cells);
        table_ = std::move(cells);
        total_count_ = total;
    }

    static std::uint64_t checked_cell_count(std::uint64_t width, std::uint64_t depth) {
        if (width == 0 || depth == 0) {
            throw std::invalid_argument(messages::kCountMinSketchDimensionsNotPositive);
        }
        if (width > std::numeric_limits<std::uint64_t>::max() / depth) {
            throw std::invalid_argument(messages::kCountMinSketchSizeOverflow);
        }
        return width * depth;
    }

private:
    // The checks of a restore, all made before it changes anything.
    void check_restorable(std::uint64_t width, std::uint64_t depth, std::int64_t total,
                          std::span<const std::int64_t> cells) const {
        if (width != width_ || depth != depth_) {
            throw std::invalid_argument(messages::kRestoreCountMinSketchDifferentDimensions);
        }
        if (cells.size() != table_.size()) {
            throw std::invalid_argument(messages::kRestoreTableSizeMismatch);
        }
        if (total < 0) {
            throw std::invalid_argument(messages::kRestoreNegativeTotalCount);
        }
        for (std::uint64_t row = 0; row < depth_; ++row) {
            const std::span<const std::int64_t> counters = cells.subspan(row * width_, width_);
            // A row whose counters are all below 2^63 / width can neither hold a negative one
            // nor overflow: summed at once, it is judged by its sum alone.
            std::uint64_t bits = 0;
            std::uint64_t sum = 0;
            for (const std::int64_t cell : counters) {
                bits |= static_cast<std::uint64_t>(cell);
                sum += static_cast<std::uint64_t>(cell);
            }
            if (bits < (std::uint64_t{1} << 63) / width_) {
                if (sum != static_cast<std::uint64_t>(total)) {
                    throw std::invalid_argument(messages::kRestoreCMSRowSumsDifferTotal);
                }
                continue;
            }
            std::int64_t row_sum = 0;
            for (const std::int64_t cell : counters) {
                if (cell < 0) {
                    throw std::invalid_argument(messages::kRestoreNegativeCountsCMSTable);
                }
                if (cell > kMaxCount - row_sum) {
                    throw std::invalid_argument(messages::kRestoreOverflowingCMSRow);
                }
                row_sum += cell;
            }
            if (row_sum != total) {
                throw std::invalid_argument(messages::kRestoreCMSRowSumsDifferTotal);
            }
        }
    }

    // A size the vector cannot even represent is reported like any other failed allocation.
    template <typename T>
    static std::vector<T> allocate_zeroed(std::uint64_t count) {
        if (count > std::vector<T>().max_size()) {
            throw std::bad_alloc();
        }
        return std::vector<T>(count);
    }

    // SplitMix64 from state 42: the seeds depend on the row index only, so sketches of equal
    // depth hash alike and can be merged or restored into one another.
    static std::vector<std::uint64_t> derive_row_seeds(std::uint64_t depth) {
        std::vector<std::uint64_t> seeds = allocate_zeroed<std::uint64_t>(depth);
        std::uint64_t state = 42;
        for (std::uint64_t& seed : seeds) {
            state += 0x9e3779b97f4a7c15ULL;
            std::uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            seed = z ^ (z >> 31);
        }
        return seeds;
    }

    // A mask takes the remainder without a division where the width is a power of two.
    static bool is_power_of_two(std::uint64_t width) noexcept { return (width & (width - 1)) == 0; }

    std::uint64_t cell_index(std::uint64_t key, std::uint64_t row) const {
        const std::uint64_t hash = fmix64(key ^ row_seeds_[row]);
        return row * width_ + (is_power_of_two(width_) ? hash & (width_ - 1) : hash % width_);
    }

    std::uint64_t width_;
    std::uint64_t depth_;
    std::int64_t total_count_ = 0;
    std::vector<std::int64_t> table_;
    std::vector<std::uint64_t> row_seeds_;
};

}  // namespace tallyloom
