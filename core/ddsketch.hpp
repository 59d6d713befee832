#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "batch_keys.hpp"
#include "bounded_store.hpp"
#include "messages.hpp"
#include "store_state.hpp"

namespace tallyloom {

// Takes [low, high] into [min, max], or starts there when nothing was recorded yet. Only a value
// strictly beyond moves an end, so of equal values (0.0 and -0.0) the first recorded stays.
inline void widen_extrema(double& min, double& max, bool first, double low, double high) noexcept {
    if (first) {
        min = low;
        max = high;
    } else {
        if (low < min) min = low;
        if (high > max) max = high;
    }
}

// Relative-error quantile sketch: every value maps to a key on a logarithmic scale, and each
// key's representative lies within relative_accuracy of every value in that key's range.
class DDSketch {
public:
    static constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();
    static constexpr std::int64_t kMaxZeroCount = std::numeric_limits<std::int64_t>::max();
    static constexpr std::uint64_t kFixedBytes = 120;
    static constexpr std::uint64_t kBytesPerBin = 40;
    // A value on a key boundary is exactly α from its representative, so the error as computed
    // lands a few rounding steps either side of α. γ, 2/(γ+1), the power and the product each
    // round once, which puts the computed relative error within about 8 machine epsilons of the
    // exact one (measured: 4.5 at worst over α in [1e-6, 1)). Twice that is forgiven; a
    // representative really off by more, as where γ^k overflows or underflows, is still refused.
    static constexpr double kRoundingSlack = 16 * std::numeric_limits<double>::epsilon();

    explicit DDSketch(double relative_accuracy = 0.01,
                      std::size_t bin_limit = BoundedStore::kDefaultCapacity)
        : relative_accuracy_(checked_accuracy(relative_accuracy)),
          gamma_((relative_accuracy + 1.0) / (1.0 - relative_accuracy)),
          multiplier_(1.0 / std::log(gamma_)),
          accepted_error_(relative_accuracy + kRoundingSlack),
          positive_(checked_bin_limit(bin_limit)),
          negative_(bin_limit) {}

    void add(double value) {
        if (!std::isfinite(value)) return;
        if (value == 0.0) {
            check_count();
            if (zero_count_ == kMaxZeroCount)
                throw std::overflow_error(messages::kDDSketchZeroCountOverflow);
            ++zero_count_;
        } else {
            const double magnitude = std::abs(value);
            const std::int32_t key = key_for(magnitude);
            BoundedStore& store = value > 0.0 ? positive_ : negative_;
            const BoundedStore::Slot slot = store.locate(key);
            const double representative = representative_in(store, slot, key);
            if (refuses(representative, magnitude)) throw inaccurate();
            check_count();
            store.add_count(slot, key, 1, representative, messages::kDDSketchDenseCapacity);
        }
        widen_extrema(min_, max_, count_ == 0, value, value);
        ++count_;
    }

    // What a batch would add, counted by key without changing the sketch.
    struct BatchTally {
        struct Side {
            KeyWindow window;
            KeyTable table;
        };
        std::uint64_t finite = 0;  // the values that count; non-finite ones are skipped
        std::uint64_t zeros = 0;
        double min = 0.0;
        double max = 0.0;
        // The values must go in one by one: one is refused (which one first decides the error),
        // or their keys are too scattered to count densely.
        bool one_by_one = false;
        Side positive;
        Side negative;
    };

    // Most magnitudes find their key in a table of narrow ranges of magnitudes, each worked out
    // once per batch; the others take the path of add.
    BatchTally tally(const double* values, std::size_t n) const {
        return scan<false>(values, n, nullptr);
    }

    // A batch's tally with the key of each of its values, for the other sketches of the same
    // accuracy that take some of these values: they count by key without working keys out again.
    struct KeyedBatch {
        double relative_accuracy = 0.0;
        const double* values = nullptr;  // the values keyed, which must outlive this
        std::size_t n = 0;
        BatchTally tally;
        // Of each nonzero finite value, until a refusal; the others' are never set.
        std::unique_ptr<std::int32_t[]> keys;
        // Counts by key over the span of the bins of each sign, lent to each tally by this batch
        // and handed back all zero: a tally clears only the keys it met, not the whole span.
        mutable std::vector<std::int64_t> positive_counts;
        mutable std::vector<std::int64_t> negative_counts;
    };

    // With `with_keys` false, the keys are not kept (a large batch's keys take fresh pages,
    // which may cost more than finding them again in the table).
    KeyedBatch keyed(const double* values, std::size_t n, bool with_keys = true) const {
        KeyedBatch keyed;
        keyed.relative_accuracy = relative_accuracy_;
        if (!with_keys) {
            keyed.tally = scan<false>(values, n, nullptr);
            return keyed;
        }
        keyed.values = values;
        keyed.n = n;
        keyed.keys = std::make_unique_for_overwrite<std::int32_t[]>(n);
        keyed.tally = scan<true>(values, n, keyed.keys.get());
        return keyed;
    }

    // As tally(values, n), counted by the keys of a keyed batch: by position for values within
    // its values, else found in its table. Falls back to tally(values, n) where the batch cannot
    // answer for every value: another accuracy, a value refused or keyed by neither, a key
    // outside its bins.
    BatchTally tally(const double* values, std::size_t n, const KeyedBatch& keyed) const {
        if (keyed.relative_accuracy != relative_accuracy_ || keyed.tally.one_by_one) {
            return tally(values, n);
        }
        const std::less<const double*> before;
        const bool within = keyed.keys != nullptr && !before(values, keyed.values) &&
                            !before(keyed.values + keyed.n, values + n);
        const std::int32_t* keys = within ? keyed.keys.get() + (values - keyed.values) : nullptr;
        BatchTally counted;
        DenseCounts positive(keyed.tally.positive.window.bins().keys, keyed.positive_counts);
        DenseCounts negative(keyed.tally.negative.window.bins().keys, keyed.negative_counts);
        std::uint64_t finite = 0;
        std::uint64_t zeros = 0;
        std::uint64_t negatives = 0;
        double min = std::numeric_limits<double>::infinity();
        double max = -min;
        // Of the keys counted, of either sign.
        std::int32_t low = std::numeric_limits<std::int32_t>::max();
        std::int32_t high = std::numeric_limits<std::int32_t>::min();
        bool answered = true;
        // Split on where the keys come from, so the loop over a keyed run makes no test for it.
        const auto count_all = [&]<bool kByPosition>(std::bool_constant<kByPosition>) {
            for (std::size_t i = 0; i < n; ++i) {
                const double value = values[i];
                if (!std::isfinite(value)) continue;
                ++finite;
                min = value < min ? value : min;
                max = value > max ? value : max;
                if (value == 0.0) {
                    ++zeros;
                    continue;
                }
                const bool negative_value = std::signbit(value);
                negatives += negative_value ? 1 : 0;
                std::int32_t key = 0;
                if constexpr (kByPosition) {
                    key = keys[i];
                } else if (!key_in(negative_value ? keyed.tally.negative : keyed.tally.positive,
                                   std::abs(value), key)) {
                    answered = false;
                    return;
                }
                if (!(negative_value ? negative.count(key) : positive.count(key))) {
                    answered = false;
                    return;
                }
                low = key < low ? key : low;
                high = key > high ? key : high;
            }
        };
        if (keys != nullptr) {
            count_all(std::true_type{});
        } else {
            count_all(std::false_type{});
        }
        positive.met(low, high);
        negative.met(low, high);
        if (!answered ||
            !positive.pick(keyed.tally.positive.window.bins(), finite - zeros - negatives,
                           counted.positive.window) ||
            !negative.pick(keyed.tally.negative.window.bins(), negatives,
                           counted.negative.window)) {
            return tally(values, n);
        }
        counted.finite = finite;
        counted.zeros = zeros;
        counted.min = min;
        counted.max = max;
        return counted;
    }

    // A tallied batch found to fit: adding it can no longer fail.
    struct CheckedBatch {
        BoundedStore::Addition positive;
        BoundedStore::Addition negative;
        // The sketch to become, where the values must go in one by one.
        std::unique_ptr<DDSketch> replacement;
    };

    // Throws what adding the batch that gave the tally would throw, changing nothing; so a
    // caller adding to several sketches can check them all first.
    CheckedBatch check_tallied(const BatchTally& tally, const double* values, std::size_t n) const {
        CheckedBatch checked;
        if (tally.finite == 0) return checked;
        if (!tally.one_by_one && kMaxCount - count_ >= tally.finite &&
            static_cast<std::uint64_t>(kMaxZeroCount - zero_count_) >= tally.zeros) {
            checked.positive = positive_.plan(tally.positive.window.bins());
            checked.negative = negative_.plan(tally.negative.window.bins());
            if (checked.positive.refusal == BoundedStore::Addition::Refusal::kNone &&
                checked.negative.refusal == BoundedStore::Addition::Refusal::kNone) {
                return checked;
            }
        }
        // Rare: the values go into a copy one by one, which throws the first refusal.
        checked.replacement = std::make_unique<DDSketch>(*this);
        for (std::size_t i = 0; i < n; ++i) checked.replacement->add(values[i]);
        return checked;
    }

    // Adds the batch that gave the tally, as check_tallied found it fits.
    void add_checked(const BatchTally& tally, CheckedBatch&& checked) {
        if (checked.replacement) {
            *this = std::move(*checked.replacement);
            return;
        }
        if (tally.finite == 0) return;
        positive_.reserve(checked.positive);
        negative_.reserve(checked.negative);
        positive_.add(tally.positive.window.bins(), checked.positive);
        negative_.add(tally.negative.window.bins(), checked.negative);
        zero_count_ += static_cast<std::int64_t>(tally.zeros);
        widen_extrema(min_, max_, count_ == 0, tally.min, tally.max);
        count_ += tally.finite;
    }

    // All or nothing: adds the batch that gave the tally, or throws what adding its values one
    // by one would throw first and changes nothing.
    void add_tallied(const BatchTally& tally, const double* values, std::size_t n) {
        add_checked(tally, check_tallied(tally, values, n));
    }

    void add_batch(const double* values, std::size_t n) {
        add_tallied(tally(values, n), values, n);
    }

    double quantile(double q) const { return ranked(q).value; }

    // The interval that holds the value of rank ceil(q * count) (counting from 1, q * count as
    // quantile() computes it), of which quantile(q) is the estimate: every value lies within α
    // of its bin's representative r, so in [r / (1 + α), r / (1 - α)], cut to [min, max]. α gets
    // twice the rounding slack that add() forgives. An empty sketch answers (0.0, 0.0).
    std::pair<double, double> quantile_bounds(double q) const {
        const Ranked found = ranked(q);
        if (found.exact) return {found.value, found.value};
        const double error = relative_accuracy_ + 2 * kRoundingSlack;
        const double magnitude = std::abs(found.value);
        const double smallest = magnitude / (1.0 + error);
        const double shrink = 1.0 - error;
        const double largest =
            shrink > 0.0 ? magnitude / shrink : std::numeric_limits<double>::infinity();
        const double low = found.value > 0.0 ? smallest : -largest;
        const double high = found.value > 0.0 ? largest : -smallest;
        return {low < min_ ? min_ : low, high > max_ ? max_ : high};
    }

    // Observations above the threshold, counting whole bins: a value sharing the threshold's
    // bin counts as greater. A NaN threshold counts the positive bins only.
    std::uint64_t count_greater_than(double threshold) const noexcept {
        if (count_ == 0 || threshold >= max_) return 0;
        if (threshold < min_) return count_;
        const auto positive_total = sum_counts(positive_, [](std::int32_t) { return true; });
        if (threshold < 0.0) {
            const std::int32_t key = key_for(-threshold);
            return sum_counts(negative_, [key](std::int32_t k) { return k <= key; }) +
                   static_cast<std::uint64_t>(zero_count_) + positive_total;
        }
        if (threshold > 0.0) {
            const std::int32_t key = key_for(threshold);
            return sum_counts(positive_, [key](std::int32_t k) { return k >= key; });
        }
        return positive_total;
    }

    // All or nothing; `other` may be this sketch itself.
    void merge(const DDSketch& other) {
        const MergePlan plan = plan_merge(other);
        reserve(plan);
        apply_merge(other, plan);
    }

    // A merge in three steps, so that an owner can check all of its sketches before it changes
    // any: plan_merge throws what merge would throw, reserve may fail only to allocate, and
    // neither changes anything; apply_merge cannot fail.
    struct MergePlan {
        BoundedStore::Addition positive;
        BoundedStore::Addition negative;
    };

    MergePlan plan_merge(const DDSketch& other) const {
        if (relative_accuracy_ != other.relative_accuracy_) {
            throw std::invalid_argument(messages::kDDSketchMergeAccuracyMismatch);
        }
        if (other.count_ == 0) return {};
        if (kMaxCount - count_ < other.count_) {
            throw std::overflow_error(messages::kDDSketchTotalCountOverflow);
        }
        if (kMaxZeroCount - zero_count_ < other.zero_count_) {
            throw std::overflow_error(messages::kDDSketchZeroCountOverflow);
        }
        static constexpr const char* kFull = messages::kDDSketchSparseCapacity;
        MergePlan plan;
        plan.positive = positive_.plan(other.positive_.bins());
        BoundedStore::refuse(plan.positive, kFull);
        plan.negative = negative_.plan(other.negative_.bins());
        BoundedStore::refuse(plan.negative, kFull);
        return plan;
    }

    void reserve(const MergePlan& plan) {
        positive_.reserve(plan.positive);
        negative_.reserve(plan.negative);
    }

    void apply_merge(const DDSketch& other, const MergePlan& plan) noexcept {
        if (other.count_ == 0) return;
        positive_.add(other.positive_.bins(), plan.positive);
        negative_.add(other.negative_.bins(), plan.negative);
        min_ = count_ == 0 ? other.min_ : std::min(min_, other.min_);
        max_ = count_ == 0 ? other.max_ : std::max(max_, other.max_);
        count_ += other.count_;
        zero_count_ += other.zero_count_;
    }

    void reset() noexcept {
        positive_.clear();
        negative_.clear();
        zero_count_ = 0;
        count_ = 0;
        min_ = max_ = 0.0;
    }

    std::uint64_t memory_bytes() const noexcept {
        return kFixedBytes + kBytesPerBin * (positive_.size() + negative_.size());
    }

    DDSketchState export_state() const {
        return DDSketchState{
            relative_accuracy_,      zero_count_, count_, min_, max_, positive_.export_state(),
            negative_.export_state()};
    }

    // Validates the whole snapshot before replacing anything.
    void restore_state(const DDSketchState& state) {
        if (std::abs(relative_accuracy_ - state.alpha) > 1e-9) {
            throw std::invalid_argument(messages::kRestoreMismatchedAlpha);
        }
        if (state.zero_count < 0) {
            throw std::invalid_argument(messages::kRestoreNegativeZeroCount);
        }
        const std::uint64_t positive_sum = positive_.validate(state.positive);
        const std::uint64_t negative_sum = negative_.validate(state.negative);
        const auto zeros = static_cast<std::uint64_t>(state.zero_count);
        if (kMaxCount - zeros < positive_sum || kMaxCount - zeros - positive_sum < negative_sum) {
            throw std::invalid_argument(messages::kDDSketchRestoredCountOverflows);
        }
        if (zeros + positive_sum + negative_sum != state.count) {
            throw std::invalid_argument(messages::kDDSketchRestoredBinsSumCount);
        }
        if (!std::isfinite(state.min) || !std::isfinite(state.max) ||
            (state.count != 0 && state.min > state.max)) {
            throw std::invalid_argument(messages::kDDSketchRestoredExtremaAreInvalid);
        }
        if (state.count != 0 && !extrema_fit_bins(state)) {
            throw std::invalid_argument(messages::kDDSketchRestoredExtremaLieOutside);
        }
        RepresentativeMemo& memo = representative_memo();
        const auto representative_of = [this, &memo](std::int32_t key) {
            return remembered_representative(memo, key);
        };
        BoundedStore positive(bin_limit());
        BoundedStore negative(bin_limit());
        positive.restore(state.positive, representative_of);
        negative.restore(state.negative, representative_of);
        positive_ = std::move(positive);
        negative_ = std::move(negative);
        zero_count_ = state.zero_count;
        count_ = state.count;
        min_ = state.min;
        max_ = state.max;
    }

    // Index mapping for a finite magnitude m > 0; exact for every double at accuracies >= 1e-6.
    std::int32_t key_for(double magnitude) const noexcept {
        const double scaled = std::log(magnitude) * multiplier_;
        // The ceiling without a libm call: truncation already rounds negatives up.
        const auto truncated = static_cast<std::int32_t>(scaled);
        return truncated + static_cast<std::int32_t>(truncated < scaled);
    }

    // The value standing for a key, clamped to the positive finite doubles.
    double representative(std::int32_t key) const noexcept {
        const double power = std::pow(gamma_, key);
        const double value = (2.0 / (gamma_ + 1.0)) * power;
        if (value == 0.0) return std::numeric_limits<double>::denorm_min();
        if (std::isinf(value)) return std::numeric_limits<double>::max();
        return value;
    }

    std::uint64_t count() const noexcept { return count_; }
    std::size_t bin_limit() const noexcept { return positive_.capacity(); }
    double relative_accuracy() const noexcept { return relative_accuracy_; }
    std::size_t bins() const noexcept { return positive_.size() + negative_.size(); }
    double min() const noexcept { return min_; }
    double max() const noexcept { return max_; }

    // The same configuration and the same values in the same bins.
    bool operator==(const DDSketch& other) const {
        const auto same_bins = [](const BoundedStore& a, const BoundedStore& b) {
            return std::ranges::equal(a.keys(), b.keys()) &&
                   std::ranges::equal(a.counts(), b.counts());
        };
        return relative_accuracy_ == other.relative_accuracy_ && bin_limit() == other.bin_limit() &&
               zero_count_ == other.zero_count_ && count_ == other.count_ && min_ == other.min_ &&
               max_ == other.max_ && same_bins(positive_, other.positive_) &&
               same_bins(negative_, other.negative_);
    }

private:
    // What quantile(q) answers, and whether that is exactly a value added (an extremum or
    // zero) rather than a bin's representative.
    struct Ranked {
        double value;
        bool exact;
    };

    Ranked ranked(double q) const {
        if (!std::isfinite(q)) throw std::invalid_argument(messages::kQuantileRange);
        if (count_ == 0) return {0.0, true};
        if (q <= 0.0) return {min_, true};
        if (q >= 1.0) return {max_, true};
        double target = static_cast<double>(count_) * q;
        const auto reached = [&target](std::int64_t count) {
            target -= static_cast<double>(count);
            return target <= 0.0;
        };
        const auto negative_counts = negative_.counts();
        for (std::size_t i = negative_counts.size(); i-- > 0;) {
            if (reached(negative_counts[i])) return {-negative_.representatives()[i], false};
        }
        if (reached(zero_count_)) return {0.0, true};
        const auto positive_counts = positive_.counts();
        for (std::size_t i = 0; i < positive_counts.size(); ++i) {
            if (reached(positive_counts[i])) return {positive_.representatives()[i], false};
        }
        return {max_, true};
    }

    template <bool kKeys>
    BatchTally scan(const double* values, std::size_t n, std::int32_t* keys) const {
        BatchTally tally;
        const unsigned bits = n >= kTabledBatch ? table_bits() : 0;
        tally.positive.table.start(bits);
        tally.negative.table.start(bits);
        const std::size_t widest = std::min(kWidestWindow, 2 * n + 64);
        // Kept in locals: the counting stores could otherwise alias them.
        std::uint64_t finite = 0;
        std::uint64_t zeros = 0;
        double min = std::numeric_limits<double>::infinity();
        double max = -min;
        std::size_t i = 0;
        for (; i < n; ++i) {
            const double value = values[i];
            const std::uint64_t bits_of_value = std::bit_cast<std::uint64_t>(value);
            const std::uint64_t magnitude = bits_of_value & ~kSignBit;
            const bool positive = bits_of_value == magnitude;
            BatchTally::Side& side = positive ? tally.positive : tally.negative;
            std::int32_t key = 0;
            if (tabled_key(side.table, magnitude, key)) {
                ++side.window.count(key);
            } else if (!std::isfinite(value)) {
                continue;
            } else if (value == 0.0) {
                ++zeros;
            } else if (!count_exactly(side, positive ? positive_ : negative_, std::abs(value),
                                      widest, key)) {
                tally.one_by_one = true;
                ++finite;
                break;
            }
            if constexpr (kKeys) keys[i] = key;
            ++finite;
            min = value < min ? value : min;
            max = value > max ? value : max;
        }
        // After a refusal only the number of values counting matters.
        while (++i < n) finite += std::isfinite(values[i]) ? 1 : 0;
        if (!tally.one_by_one) {
            tally.positive.window.finish();
            tally.negative.window.finish();
        }
        tally.finite = finite;
        tally.zeros = zeros;
        tally.min = min;
        tally.max = max;
        return tally;
    }

    // Counts by key over the span of a keyed batch's bins, in the batch's room for them, then
    // keeps the bins counted. Only the keys between the lowest and the highest met are visited
    // after the counting, and the room is left all zero, whichever way the counting ends.
    class DenseCounts {
    public:
        DenseCounts(std::span<const std::int32_t> keys, std::vector<std::int64_t>& room)
            : lowest_(keys.empty() ? 0 : keys.front()), highest_(keys.empty() ? -1 : keys.back()) {
            const auto span = static_cast<std::size_t>(std::int64_t{highest_} - lowest_ + 1);
            if (room.size() < span) room.resize(span);
            counts_ = room.data();
        }
        DenseCounts(const DenseCounts&) = delete;
        DenseCounts& operator=(const DenseCounts&) = delete;
        ~DenseCounts() {
            if (low_ <= high_) std::fill(counts_ + slot_of(low_), counts_ + slot_of(high_) + 1, 0);
        }

        // False for a key outside the span.
        bool count(std::int32_t key) noexcept {
            if (key < lowest_ || key > highest_) return false;
            ++counts_[slot_of(key)];
            return true;
        }

        // Every key counted lies in [low, high].
        void met(std::int32_t low, std::int32_t high) noexcept {
            low_ = std::max(low, lowest_);
            high_ = std::min(high, highest_);
        }

        // The `counted` values' bins, with the batch's representatives, into an empty window;
        // false when a key counted is none of the bins.
        bool pick(const BoundedStore::Bins& bins, std::uint64_t counted, KeyWindow& window) {
            if (low_ > high_) return counted == 0;
            const auto begin = static_cast<std::size_t>(std::ranges::lower_bound(bins.keys, low_) -
                                                        bins.keys.begin());
            const auto end = static_cast<std::size_t>(std::ranges::upper_bound(bins.keys, high_) -
                                                      bins.keys.begin());
            std::uint64_t picked = 0;
            window.fill(end - begin,
                        [&](std::int32_t* keys, std::int64_t* counts, double* representatives) {
                            std::size_t kept = 0;
                            for (std::size_t i = begin; i < end; ++i) {
                                std::int64_t& count = counts_[slot_of(bins.keys[i])];
                                keys[kept] = bins.keys[i];
                                counts[kept] = count;
                                representatives[kept] = bins.representatives[i];
                                kept += count != 0 ? 1 : 0;
                                picked += static_cast<std::uint64_t>(count);
                                count = 0;
                            }
                            return kept;
                        });
            if (picked != counted) return false;
            high_ = low_ - 1;  // all clear
            return true;
        }

    private:
        std::size_t slot_of(std::int32_t key) const noexcept {
            return static_cast<std::size_t>(std::int64_t{key} - lowest_);
        }

        std::int32_t lowest_;
        std::int32_t highest_;
        std::int64_t* counts_ = nullptr;
        std::int32_t low_ = 0;
        std::int32_t high_ = -1;
    };

    // The key of a nonzero finite magnitude as the batch's table gives it, else as add works it
    // out; false where add would refuse the magnitude, or its key has no known representative.
    bool key_in(const BatchTally::Side& side, double magnitude, std::int32_t& key) const {
        if (tabled_key(side.table, std::bit_cast<std::uint64_t>(magnitude), key)) return true;
        key = key_for(magnitude);
        return !refuses(representative(key), magnitude);
    }

    // Where the table knows the magnitude's key.
    static bool tabled_key(const KeyTable& table, std::uint64_t magnitude,
                           std::int32_t& key) noexcept {
        const KeyBucket* bucket = table.find(magnitude);
        if (bucket == nullptr || bucket->state != KeyBucket::State::kClean ||
            magnitude - bucket->threshold + kZone <= 2 * kZone) {
            return false;
        }
        key = bucket->key + (magnitude > bucket->threshold ? 1 : 0);
        return true;
    }

    // A batch whose keys of one sign span more than this goes in one by one.
    static constexpr std::size_t kWidestWindow = 65536;

    static constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
    // Below this many values a table costs more than it saves.
    static constexpr std::size_t kTabledBatch = 256;

    // Leading mantissa bits that make each bucket narrower than half a key, so that it holds at
    // most one key boundary with room to spare; 0, for no table, where that takes over 12 bits.
    unsigned table_bits() const noexcept {
        for (unsigned bits = 1; bits <= 12; ++bits) {
            if (std::ldexp(1.0, -static_cast<int>(bits)) <= (gamma_ - 1.0) / 2) return bits;
        }
        return 0;
    }

    // Counts a nonzero finite magnitude of a batch as add would (making its bucket first, for the
    // values after it); false when it must go in one by one instead: refused, or its key too far
    // from the others.
    bool count_exactly(BatchTally::Side& side, const BoundedStore& store, double magnitude,
                       std::size_t widest, std::int32_t& key) const {
        KeyBucket* bucket = side.table.cover(std::bit_cast<std::uint64_t>(magnitude));
        if (bucket != nullptr && bucket->state == KeyBucket::State::kUnbuilt) {
            build(*bucket, side, store, widest);
        }
        key = key_for(magnitude);
        if (!side.window.include(key, widest)) return false;
        ++side.window.count(key);
        return !refuses(known_representative(side.window, store, key), magnitude);
    }

    // The representative of an included key, set in the window the first time.
    double known_representative(KeyWindow& window, const BoundedStore& store,
                                std::int32_t key) const {
        double& representative = window.representative(key);
        if (representative == 0.0)
            representative = representative_in(store, store.locate(key), key);
        return representative;
    }

    // Works out a bucket from the key boundaries around it. Its magnitudes lie between two
    // boundaries, or one boundary splits them; it is clean if none lies within kZone steps of
    // its edges and every magnitude outside the zone of the splitting boundary is accepted. The
    // error |r - m| / m, as computed, only grows as m moves away from r within [r/2, 2r] (there
    // r - m is exact, and rounding keeps the order), so the ends of each key's share decide.
    void build(KeyBucket& bucket, BatchTally::Side& side, const BoundedStore& store,
               std::size_t widest) const {
        bucket.state = KeyBucket::State::kExact;
        const std::uint64_t low = side.table.lowest(bucket);
        const std::uint64_t high = side.table.highest(bucket);
        const std::int32_t key = key_for(std::bit_cast<double>(low));
        const auto boundary = [this](std::int32_t k) {
            return std::bit_cast<std::uint64_t>(std::exp(static_cast<double>(k) / multiplier_));
        };
        const std::uint64_t below = boundary(key - 1);
        const std::uint64_t split = boundary(key);
        const std::uint64_t above = boundary(key + 1);
        if (below + kZone >= low || above <= high + kZone) return;
        struct Share {
            std::uint64_t first;
            std::uint64_t last;
            std::int32_t key;
        };
        Share shares[2];
        std::size_t count = 0;
        if (split + kZone < low) {
            shares[count++] = {low, high, key + 1};
            bucket.threshold = ~std::uint64_t{0};
        } else if (split > high + kZone) {
            shares[count++] = {low, high, key};
            bucket.threshold = ~std::uint64_t{0};
        } else if (split >= low + kZone && split + kZone <= high) {
            shares[count++] = {low, split - kZone - 1, key};
            shares[count++] = {split + kZone + 1, high, key + 1};
            bucket.threshold = split;
        } else {
            return;
        }
        for (std::size_t s = 0; s < count; ++s) {
            if (!side.window.include(shares[s].key, widest)) return;
            const double representative = known_representative(side.window, store, shares[s].key);
            const double first = std::bit_cast<double>(shares[s].first);
            const double last = std::bit_cast<double>(shares[s].last);
            if (representative > 2 * first || last > 2 * representative ||
                refuses(representative, first) || refuses(representative, last)) {
                return;
            }
        }
        bucket.key = shares[0].key;
        bucket.state = KeyBucket::State::kClean;
    }

    double representative_in(const BoundedStore& store, BoundedStore::Slot slot,
                             std::int32_t key) const noexcept {
        return slot.exists ? store.representatives()[slot.position] : representative(key);
    }

    bool refuses(double representative, double magnitude) const noexcept {
        return std::abs(representative - magnitude) / magnitude > accepted_error_;
    }

    static std::invalid_argument inaccurate() {
        return std::invalid_argument(messages::kDDSketchValueTooSmall);
    }

    static double checked_accuracy(double relative_accuracy) {
        if (!std::isfinite(relative_accuracy) || relative_accuracy < 1e-6 ||
            relative_accuracy >= 1.0) {
            throw std::invalid_argument(messages::kDDSketchRelativeAccuracyRange);
        }
        return relative_accuracy;
    }

    static std::size_t checked_bin_limit(std::size_t bin_limit) {
        if (bin_limit < 1 || bin_limit > BoundedStore::kMaxCapacity) {
            throw std::invalid_argument(messages::kDDSketchBinLimitRange);
        }
        return bin_limit;
    }

    template <typename KeySelected>
    static std::uint64_t sum_counts(const BoundedStore& store, KeySelected selected) noexcept {
        std::uint64_t total = 0;
        const auto keys = store.keys();
        const auto counts = store.counts();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (selected(keys[i])) total += static_cast<std::uint64_t>(counts[i]);
        }
        return total;
    }

    // The smallest value lies in the outermost negative bin, else is zero, else lies in the
    // innermost positive bin; the largest mirrors it. Every written state has its extrema there:
    // bins are only ever added, and add() checks the very representative used here.
    bool extrema_fit_bins(const DDSketchState& state) const noexcept {
        const bool lowest_fits =
            !state.negative.empty  ? in_bin(-state.min, state.negative.max_index)
            : state.zero_count > 0 ? state.min == 0.0
                                   : in_bin(state.min, state.positive.min_index);
        const bool highest_fits =
            !state.positive.empty  ? in_bin(state.max, state.positive.max_index)
            : state.zero_count > 0 ? state.max == 0.0
                                   : in_bin(-state.max, state.negative.min_index);
        return lowest_fits && highest_fits;
    }

    // Whether a magnitude lies within a bin of the key's: one bin of slack on either side, a
    // relative α, so that rounding never refuses a real state.
    bool in_bin(double magnitude, std::int32_t key) const noexcept {
        const double stands_for = representative(key);
        return magnitude > 0.0 && stands_for / gamma_ <= magnitude &&
               magnitude <= stands_for * gamma_;
    }

    // pow() is most of what a restore costs, and the sketches a process restores mostly share
    // their accuracy and keys: each thread keeps the representatives it computed last, in a
    // slot per key's low bits. Spans of up to 2,048 consecutive keys never collide.
    struct RepresentativeMemo {
        struct Slot {
            double gamma = 0.0;  // no accuracy gives 0, so an unused slot never matches
            double value = 0.0;
            std::int32_t key = 0;
        };
        std::array<Slot, 2048> slots;
    };

    static RepresentativeMemo& representative_memo() {
        thread_local RepresentativeMemo memo;
        return memo;
    }

    double remembered_representative(RepresentativeMemo& memo, std::int32_t key) const noexcept {
        auto& slot = memo.slots[static_cast<std::uint32_t>(key) % memo.slots.size()];
        if (slot.gamma != gamma_ || slot.key != key) slot = {gamma_, representative(key), key};
        return slot.value;
    }

    void check_count() const {
        if (count_ == kMaxCount) throw std::overflow_error(messages::kDDSketchTotalCountOverflow);
    }

    double relative_accuracy_;
    double gamma_;
    double multiplier_;
    double accepted_error_;
    BoundedStore positive_;
    BoundedStore negative_;
    std::int64_t zero_count_ = 0;
    std::uint64_t count_ = 0;
    double min_ = 0.0;
    double max_ = 0.0;
};

}  // namespace tallyloom
