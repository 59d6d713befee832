// Export and restore of the sketch states, checked without Python: every refusal carries its
// message and leaves the sketch exactly as it was, including refusals that no state dictionary
// can reach because the reader derives those fields itself.
#include <doctest/doctest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "count_min_sketch.hpp"
#include "ddsketch.hpp"
#include "hyperloglog.hpp"
#include "messages.hpp"

using tallyloom::CountMinSketch;
using tallyloom::DDSketch;
using tallyloom::DDSketchState;
using tallyloom::HyperLogLog;

namespace {

// Refused with an invalid_argument carrying exactly `message`.
template <typename Operation>
void check_refused(Operation&& operation, const std::string& message) {
    // A missing exception or one of another type fails here as well. CHECK does not end the test
    // case, so the refusals that follow still run after a failure.
    CHECK_THROWS_WITH_AS(operation(), message.c_str(), std::invalid_argument);
}

// Returns a bool instead of checking by itself, so each caller attaches its own message to the
// comparison.
bool same_state(const HyperLogLog& sketch, const tallyloom::HyperLogLogState& expected) {
    const auto state = sketch.export_state();
    return state.precision == expected.precision && state.registers == expected.registers;
}

bool same_state(const CountMinSketch& sketch, const tallyloom::CountMinSketchState& expected) {
    const auto state = sketch.export_state();
    return state.width == expected.width && state.depth == expected.depth &&
           state.total_count == expected.total_count && state.table == expected.table;
}

// Gives flat positions in ascending order. The table is stored row by row, so position i is row i
// / width, column i % width, and a sketch holding one key yields its cells in row order.
std::vector<std::uint64_t> nonzero_cells(const CountMinSketch& sketch) {
    std::vector<std::uint64_t> cells;
    const auto table = sketch.export_state().table;
    for (std::uint64_t i = 0; i < table.size(); ++i) {
        if (table[i] != 0) {
            cells.push_back(i);
        }
    }
    return cells;
}

TEST_CASE("hyperloglog export") {
    HyperLogLog sketch(14);
    sketch.add_string("abc");
    const auto state = sketch.export_state();
    CHECK_MESSAGE((state.precision == 14 && state.registers.size() == 16384),
                  "export: precision, length");
    // Pins the result of hashing "abc": a hash that picks another register or rank fails here.
    // Rank 1 means the first bit below the 14 index bits is set.
    std::vector<std::uint8_t> expected(16384, 0);
    expected[3322] = 1;
    CHECK_MESSAGE((state.registers == expected), "abc sets register 3322 to 1 and nothing else");

    HyperLogLog by_int(14);
    HyperLogLog by_bytes(14);
    // The lowest byte, 0x01, comes first in little-endian order, which is the order of the string
    // below. The eight bytes all differ, so a swapped order would change the hashed input.
    by_int.add_int(0x0807060504030201ULL);
    by_bytes.add_string(std::string_view("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    CHECK_MESSAGE(same_state(by_int, by_bytes.export_state()),
                  "integer hashed as little-endian bytes");
}

TEST_CASE("hyperloglog largest rank") {
    for (const std::uint8_t precision : {std::uint8_t{4}, std::uint8_t{18}}) {
        HyperLogLog sketch(precision);
        // Sets the top p bits and clears the rest. At p = 4 this is 0xF000000000000000: the index
        // is 15, the last register, and the 60 zero bits below it give rank 61. At p = 18 the rank
        // is 47.
        const std::uint64_t last_register = ~std::uint64_t{0} << (64 - precision);
        sketch.add_hash(last_register);
        const auto registers = sketch.export_state().registers;
        CHECK_MESSAGE((registers.back() == 65 - precision), "all-zero low bits give rank 65 - p");
    }
}

// Batches work out registers and ranks a block at a time, in vector code where the processor
// has it: over several blocks, with the rank's extremes, they set what single adds set.
TEST_CASE("hyperloglog batches match adds") {
    std::mt19937_64 random(11);
    for (const std::uint8_t precision : {std::uint8_t{4}, std::uint8_t{10}, std::uint8_t{18}}) {
        std::vector<std::uint64_t> hashes(700);
        // The random shift varies the number of leading zeros, so high ranks turn up that plain
        // random numbers would rarely give. At p = 4, a shift by 20 leaves index 0 followed by at
        // least 16 zeros, hence a rank of 17 or more.
        for (std::uint64_t& hash : hashes) hash = random() >> (random() % 64);
        const std::uint64_t top = ~std::uint64_t{0} << (64 - precision);
        hashes[3] = top;                                             // all-zero rest: rank 65 - p
        hashes[300] = top | 1;                                       // rank 64 - p
        hashes[555] = top | (std::uint64_t{1} << (63 - precision));  // rank 1
        // Index 0 with an all-zero rest: the highest rank, this time in the first register instead
        // of the last.
        hashes[600] = 0;
        HyperLogLog batched(precision);
        HyperLogLog single(precision);
        batched.add_hashes(hashes);
        // The same numbers serve first as finished hashes and then as ids still to be hashed. Both
        // kinds may share one sketch because a register keeps the maximum rank, whatever the order
        // of the adds.
        batched.add_ints(hashes);
        for (const std::uint64_t hash : hashes) single.add_hash(hash);
        for (const std::uint64_t id : hashes) single.add_int(id);
        CHECK_MESSAGE(same_state(batched, single.export_state()),
                      ("batches of hashes and ids set the registers single adds set, p = " +
                       std::to_string(precision)));
    }
}

TEST_CASE("hyperloglog restore") {
    HyperLogLog source(10);
    for (std::uint64_t id = 0; id < 5000; ++id) {
        source.add_int(id);
    }
    HyperLogLog target(10);
    const auto state = source.export_state();
    target.restore_state(state.precision, state.registers);
    CHECK_MESSAGE(same_state(target, state), "restore copies the registers");
    CHECK_MESSAGE((target.estimate() == source.estimate()), "restored estimate matches");
    // Precision 10 means 2^10 = 1024 registers of one byte each.
    CHECK_MESSAGE((target.memory_bytes() == 1024), "restore keeps the allocation");

    // 55 is 65 - 10, the rank of a hash whose 54 bits below the index are all zero. The refusal
    // test puts 56 in a register to probe the other side of this limit.
    std::vector<std::uint8_t> highest(1024, 55);
    target.restore_state(10, highest);
    CHECK_MESSAGE((target.export_state().registers == highest), "65 - p is a valid register value");
}

// The sketch holds a nonzero register before the refusals start. A restore that copied zeros
// before finding its error would wipe it, and the comparison at the end would fail.
TEST_CASE("hyperloglog restore refusals") {
    HyperLogLog sketch(10);
    sketch.add_string("kept");
    const auto before = sketch.export_state();
    const std::vector<std::uint8_t> zeros(1024, 0);
    std::vector<std::uint8_t> last_too_high(1024, 0);
    last_too_high.back() = 56;

    // 2048 registers are right for precision 11, so the input agrees with itself and is refused
    // because the sketch has precision 10.
    check_refused([&] { sketch.restore_state(11, std::vector<std::uint8_t>(2048, 0)); },
                  tallyloom::messages::kRestoreMismatchedPrecision);
    // One register too few here and one too many in the next call, so the length has to match
    // exactly.
    check_refused([&] { sketch.restore_state(10, std::span(zeros).first(1023)); },
                  tallyloom::messages::kRestoreMismatchedRegisterCount);
    check_refused([&] { sketch.restore_state(10, std::vector<std::uint8_t>(1025, 0)); },
                  tallyloom::messages::kRestoreMismatchedRegisterCount);
    // The bad value sits in the last register, so it is found only if the check reads to the end
    // before anything is copied.
    check_refused([&] { sketch.restore_state(10, last_too_high); },
                  tallyloom::messages::kRestoreInvalidRegisterValues);
    CHECK_MESSAGE(same_state(sketch, before), "refused restores leave the registers unchanged");
}

TEST_CASE("count min sketch export") {
    CountMinSketch sketch(2048, 5);
    sketch.add_string("abc", 3);
    const auto state = sketch.export_state();
    CHECK_MESSAGE((state.width == 2048 && state.depth == 5 && state.total_count == 3 &&
                   state.table.size() == 10240),
                  "export: dimensions, total, length");
    // One cell per row, as flat positions. Row 1 starts at 2048, so 3284 is column 1236; row 4
    // starts at 8192, so 9637 is column 1445. These are the columns listed below for the wider
    // sketch.
    CHECK_MESSAGE(
        (nonzero_cells(sketch) == std::vector<std::uint64_t>{1407, 3284, 5863, 7775, 9637}),
        "abc cells at 2048 x 5");

    // Doubling the width keeps every column modulo the old width only if the seeds are the
    // same for both widths.
    CountMinSketch wider(4096, 5);
    wider.add_string("abc", 3);
    const std::vector<std::uint64_t> wider_cells = nonzero_cells(wider);
    const std::vector<std::uint64_t> columns = {1407, 1236, 1767, 1631, 1445};
    // Exactly five cells are needed before the loop may index wider_cells by row; with another
    // number the loop does not run.
    bool columns_agree = wider_cells.size() == 5;
    for (std::uint64_t row = 0; columns_agree && row < 5; ++row) {
        // Taking off the row's start leaves the column in the wide table, which is the narrow
        // column or that plus 2048. In row 1 it may be 1236 or 3284, and both are 1236 modulo
        // 2048.
        columns_agree = (wider_cells[row] - row * 4096) % 2048 == columns[row];
    }
    CHECK_MESSAGE(columns_agree, "row seeds do not depend on the width");
}

// An add puts its count into one cell of every row and into the total, so each row must sum to the
// total however the keys collide. A lost or doubled cell update breaks the equality in its row.
bool rows_sum_to_total(const CountMinSketch& sketch) {
    const auto state = sketch.export_state();
    for (std::uint64_t row = 0; row < state.depth; ++row) {
        std::int64_t sum = 0;
        for (std::uint64_t column = 0; column < state.width; ++column) {
            sum += state.table[row * state.width + column];
        }
        if (sum != state.total_count) {
            return false;
        }
    }
    return true;
}

TEST_CASE("count min sketch rows after updates") {
    // With 7 columns for 200 keys, many keys must share cells, and the row sums have to hold all
    // the same.
    CountMinSketch sketch(7, 66);
    CountMinSketch other(7, 66);
    for (std::uint64_t key = 0; key < 200; ++key) {
        sketch.add_int(key * 7919, static_cast<std::int64_t>(key % 9 + 1));
        other.add_string(std::to_string(key), 3);
    }
    CHECK_MESSAGE(rows_sum_to_total(sketch), "rows sum to the total after adds");
    sketch.merge(other);
    // Merging a sketch into itself reads and writes the same table. The rows match the total
    // afterwards only if cells and total grow by the same amount.
    sketch.merge(sketch);
    CHECK_MESSAGE(rows_sum_to_total(sketch), "rows sum to the total after merges");
    sketch.reset();
    sketch.add_string("again", 2);
    // Rows and total could still agree if reset had kept both, so the total is also compared with
    // the 2 just added.
    CHECK_MESSAGE((rows_sum_to_total(sketch) && sketch.total_count() == 2), "rows sum after reset");
}

// Batches land a block of keys on one row at a time: over several blocks, with counts, and at
// widths that are and are not powers of two, the table is that of single adds.
TEST_CASE("count min sketch batches match adds") {
    std::mt19937_64 random(12);
    std::vector<std::uint64_t> keys(1000);
    std::vector<std::int64_t> counts(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        keys[i] = i % 3 == 0 ? i % 17 : random();  // repeats, which meet on the same cells
        counts[i] = static_cast<std::int64_t>(random() % 1000) + 1;
    }
    // Width 1 sends every key to the single column, so each row is one cell that collects all the
    // counts.
    for (const std::uint64_t width : {std::uint64_t{2048}, std::uint64_t{50}, std::uint64_t{1}}) {
        CountMinSketch batched(width, 5);
        CountMinSketch single(width, 5);
        // The pointer carries no length, so counts must hold one entry per key. With nullptr each
        // key counts once, as the single adds of 1 below expect.
        batched.add_keys(keys, counts.data());
        batched.add_keys(keys, nullptr);
        for (std::size_t i = 0; i < keys.size(); ++i) single.add_key(keys[i], counts[i]);
        for (const std::uint64_t key : keys) single.add_key(key, 1);
        CHECK_MESSAGE(same_state(batched, single.export_state()),
                      ("batches fill the table single adds fill, width " + std::to_string(width)));
    }
}

TEST_CASE("count min sketch restore") {
    CountMinSketch source(16, 3);
    for (std::uint64_t key = 0; key < 40; ++key) {
        source.add_int(key, static_cast<std::int64_t>(key + 1));
    }
    CountMinSketch target(16, 3);
    const auto state = source.export_state();
    target.restore_state(state.width, state.depth, state.total_count, state.table);
    CHECK_MESSAGE(same_state(target, state), "restore copies table and total");
    CHECK_MESSAGE((target.estimate_int(7) == source.estimate_int(7)), "restored estimates match");
    CHECK_MESSAGE((target.memory_bytes() == source.memory_bytes()), "restore keeps the allocation");

    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    CountMinSketch full(2, 2);
    // The rows are {max, 0} and {1, max - 1}. Both reach the limit without passing it, so an
    // overflow check that is off by one would refuse them.
    full.restore_state(2, 2, max, std::vector<std::int64_t>{max, 0, 1, max - 1});
    CHECK_MESSAGE((full.total_count() == max), "a row may sum to exactly 2^63 - 1");
}

TEST_CASE("count min sketch restore refusals") {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    CountMinSketch sketch(2, 2);
    sketch.add_int(1, 4);
    const auto before = sketch.export_state();
    using Cells = std::vector<std::int64_t>;

    // Six cells fit 3 x 2, and two cells fit 2 x 1 in the next call, so the refusal comes from the
    // sketch's own dimensions and not from the table size.
    check_refused([&] { sketch.restore_state(3, 2, 0, Cells(6, 0)); },
                  tallyloom::messages::kRestoreCountMinSketchDifferentDimensions);
    check_refused([&] { sketch.restore_state(2, 1, 0, Cells(2, 0)); },
                  tallyloom::messages::kRestoreCountMinSketchDifferentDimensions);
    check_refused([&] { sketch.restore_state(2, 2, 0, Cells(3, 0)); },
                  tallyloom::messages::kRestoreTableSizeMismatch);
    // Both rows sum to -1 and so agree with the total. The cells are negative too, so the expected
    // message also fixes that the total is checked before the cells.
    check_refused([&] { sketch.restore_state(2, 2, -1, Cells{0, -1, 0, -1}); },
                  tallyloom::messages::kRestoreNegativeTotalCount);
    // Both rows sum to the total of 1, so the sums alone would not reveal the negative cell.
    check_refused([&] { sketch.restore_state(2, 2, 1, Cells{2, -1, 1, 0}); },
                  tallyloom::messages::kRestoreNegativeCountsCMSTable);
    // max + 1 does not fit in a signed 64-bit sum, and signed overflow is undefined in C++. The
    // message requires the overflow to be noticed as such, not reported as a sum that differs from
    // the total.
    check_refused([&] { sketch.restore_state(2, 2, max, Cells{max, 1, max, 0}); },
                  tallyloom::messages::kRestoreOverflowingCMSRow);
    // The first row is valid, so only checking every row before copying keeps it out.
    check_refused([&] { sketch.restore_state(2, 2, 5, Cells{2, 3, 1, 3}); },
                  tallyloom::messages::kRestoreCMSRowSumsDifferTotal);
    CHECK_MESSAGE(same_state(sketch, before), "refused restores leave table and total unchanged");
}

// The doubles are compared with ==, without tolerance, because a restore has to carry alpha, min
// and max over unchanged.
bool same_state(const DDSketch& sketch, const DDSketchState& expected) {
    const auto state = sketch.export_state();
    const auto same_store = [](const tallyloom::StoreState& a, const tallyloom::StoreState& b) {
        return a.indexes == b.indexes && a.counts == b.counts && a.min_index == b.min_index &&
               a.max_index == b.max_index && a.empty == b.empty;
    };
    return state.alpha == expected.alpha && state.zero_count == expected.zero_count &&
           state.count == expected.count && state.min == expected.min &&
           state.max == expected.max && same_store(state.positive, expected.positive) &&
           same_store(state.negative, expected.negative);
}

TEST_CASE("ddsketch restore") {
    DDSketch source;
    for (const double value : {2.0, 0.5, -2.0, 0.0, 2.0}) source.add(value);
    DDSketch target;
    // Something to be replaced: if restore merged or left old bins behind, the count and the
    // maximum of 7.0 would show it.
    target.add(7.0);
    target.restore_state(source.export_state());
    CHECK_MESSAGE(same_state(target, source.export_state()),
                  "a restored sketch exports what it took");
    bool answers_alike = true;
    for (const double q : {0.1, 0.3, 0.5, 0.7, 0.9}) {
        answers_alike = answers_alike && target.quantile(q) == source.quantile(q);
    }
    CHECK_MESSAGE(answers_alike, "a restored sketch answers like its source");
    // 0.5 already has a bin from the source, so the count goes from 5 to 6 while the memory must
    // stay equal to the source's.
    target.add(0.5);
    CHECK_MESSAGE((target.count() == 6 && target.memory_bytes() == source.memory_bytes()),
                  "a restored sketch goes on with the bins it took");
}

TEST_CASE("ddsketch restore refusals") {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    DDSketch sketch;
    // Leaves one bin in each store and a zero count of 1, so count is 3. The edits below are
    // measured against these numbers.
    for (const double value : {2.0, -2.0, 0.0}) sketch.add(value);
    const DDSketchState valid = sketch.export_state();
    // Every edit works on a fresh copy of the valid state, so edits do not add up and each message
    // belongs to its own edit.
    const auto refused = [&](auto&& edit, const std::string& message) {
        DDSketchState state = valid;
        edit(state);
        check_refused([&] { sketch.restore_state(state); }, message);
    };

    refused([](DDSketchState& s) { s.alpha = 0.02; }, tallyloom::messages::kRestoreMismatchedAlpha);
    refused([](DDSketchState& s) { s.zero_count = -1; },
            tallyloom::messages::kRestoreNegativeZeroCount);
    refused([](DDSketchState& s) { s.positive.empty = true; },
            tallyloom::messages::kDDSketchEmptyStoreHasBins);
    refused([](DDSketchState& s) { s.negative.counts.push_back(1); },
            tallyloom::messages::kDDSketchStoreSizeInvalid);
    // Not marked empty, yet without bins: the reverse of the store above that is marked empty but
    // has some.
    refused([](DDSketchState& s) { s.positive = {{}, {}, 0, 0, false}; },
            tallyloom::messages::kDDSketchStoreSizeInvalid);
    // Raising min_index alone lifts it above max_index. Raising max_index alone, as in the next
    // case, keeps the order but names an index that no bin has.
    refused([](DDSketchState& s) { s.positive.min_index = 99; },
            tallyloom::messages::kRestoreMinIndexAboveMax);
    refused([](DDSketchState& s) { s.positive.max_index = 99; },
            tallyloom::messages::kDDSketchExtremaIndexesNotBins);
    refused(
        [](DDSketchState& s) {
            // The doubled index brings the positive store to 2, so count becomes 1 + 1 + 2 = 4.
            // The sums agree, and the repeated index is what remains to refuse.
            s.positive = {{1, 1}, {1, 1}, 1, 1, false};
            s.count = 4;
        },
        tallyloom::messages::kDDSketchRestoredIndexesStrictlyIncreasing);
    refused([](DDSketchState& s) { s.positive.counts = {0}; },
            tallyloom::messages::kDDSketchRestoredBinCountsPositive);
    // max + max is 2^64 - 2, which still fits in an unsigned 64-bit total; the last 2 makes it
    // 2^64, which would wrap to 0.
    refused([](DDSketchState& s) { s.positive = {{1, 2, 3}, {max, max, 2}, 1, 3, false}; },
            tallyloom::messages::kDDSketchBinTotalsOverflow);
    refused(
        [](DDSketchState& s) {
            // The positive store sums to 2^63 + 1, within unsigned 64 bits, so the refusal is
            // expected from the count and not from the store. Adding the zero count of 2^63 - 1
            // reaches 2^64.
            s.zero_count = max;
            s.positive = {{1, 2}, {max, 2}, 1, 2, false};
        },
        tallyloom::messages::kDDSketchRestoredCountOverflows);
    refused([](DDSketchState& s) { s.count = 4; },
            tallyloom::messages::kDDSketchRestoredBinsSumCount);
    refused([](DDSketchState& s) { s.min = 3.0; },
            tallyloom::messages::kDDSketchRestoredExtremaAreInvalid);
    // Infinity lies above min, so comparing the two extremes would not be enough to refuse it.
    refused([](DDSketchState& s) { s.max = std::numeric_limits<double>::infinity(); },
            tallyloom::messages::kDDSketchRestoredExtremaAreInvalid);
    refused(
        [](DDSketchState& s) {
            // Starts from a sketch without values. A bin with count 0 keeps the sum equal to count
            // 0, so the sum check cannot catch it and the bin's own count has to be checked.
            s = DDSketchState{0.01, 0, 0, 0.0, 0.0, {}, {}};
            s.negative = {{5}, {0}, 5, 5, false};
        },
        tallyloom::messages::kDDSketchRestoredBinCountsPositive);
    refused(
        [](DDSketchState& s) {
            s = DDSketchState{0.01, 0, 0, 0.0, 0.0, {}, {}};
            // Count and bins agree at 0 here, so the refusal has to come from the flag
            // contradicting the missing bins.
            s.positive.empty = false;
        },
        tallyloom::messages::kDDSketchStoreSizeInvalid);
    CHECK_MESSAGE(same_state(sketch, valid), "refused restores leave the sketch unchanged");
}

}  // namespace
