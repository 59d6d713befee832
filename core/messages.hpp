// The fixed texts of the refusals both engines raise alike. The pure-Python engine and the tests
// read them from tallyloom/_core_constants.py, which scripts/gen-core-constants.py writes
// from this header; lint fails when the two differ.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tallyloom::messages {

// Null-terminated arrays rather than string views, because the standard exceptions take a C
// string; fill() can still read the same arrays as string views. Being inline, each has one
// definition however many sources include the header.
inline constexpr char kQuantileRange[] = "Quantile must be in [0, 1]";
inline constexpr char kConfidenceRange[] = "Confidence must be in (0, 1)";
// StreamLog::add_event raises this before its room check, because the count is cast to unsigned
// there: -1 would turn into 2^64 - 1.
inline constexpr char kEventCountNotPositive[] = "Event count must be strictly positive";

inline constexpr char kDDSketchRelativeAccuracyRange[] =
    "DDSketch: relative_accuracy must be in [1e-6, 1.0)";
// The bounds are spelled out in the text, not derived from a constant, and
// kTimelineStateBinLimitInteger repeats them, so a changed limit has to be edited in both.
inline constexpr char kDDSketchBinLimitRange[] = "DDSketch: bin_limit must be in [1, 65536]";
inline constexpr char kDDSketchValueTooSmall[] =
    "DDSketch: value magnitude too small to satisfy relative accuracy";
inline constexpr char kDDSketchDenseCapacity[] =
    "DDSketch: value range exceeds the bounded dense-store capacity";
inline constexpr char kDDSketchSparseCapacity[] =
    "DDSketch: occupied bucket count exceeds bounded sparse-store capacity";
inline constexpr char kDDSketchBinCountOverflow[] = "DDSketch: bin count overflow";
inline constexpr char kDDSketchZeroCountOverflow[] = "DDSketch: zero count overflow";
inline constexpr char kDDSketchTotalCountOverflow[] = "DDSketch: total count overflow";
inline constexpr char kDDSketchMergeAccuracyMismatch[] =
    "DDSketch::merge: relative_accuracy mismatch";

inline constexpr char kHyperLogLogPrecisionRange[] = "HyperLogLog: precision must be in [4, 18]";
inline constexpr char kHyperLogLogMergePrecisionMismatch[] =
    "HyperLogLog::merge: precision mismatch";

inline constexpr char kCountMinSketchDimensionsNotPositive[] =
    "CountMinSketch: width and depth must be > 0";
inline constexpr char kCountMinSketchSizeOverflow[] =
    "CountMinSketch: width * depth overflows size_t";
inline constexpr char kCountMinSketchTotalOverflow[] = "CountMinSketch: total_count overflow";
inline constexpr char kCountMinSketchMergeTotalOverflow[] =
    "CountMinSketch: total_count overflow during merge";
inline constexpr char kCountMinSketchMergeDimensionsMismatch[] =
    "CountMinSketch::merge: width and depth must match";

// Raised when kMaxTotalEvents - total_events_ is less than what is to be added; comparing this way
// round cannot wrap, as the sum could. The total holds finite latencies and event counts, not
// unique identifiers.
inline constexpr char kStreamLogTotalEventsOverflow[] = "StreamLog: total_events overflow";
// StreamLog::merge compares the totals before it consults any sketch, so this refusal comes ahead
// of an accuracy, dimension or precision mismatch.
inline constexpr char kStreamLogMergeTotalEventsOverflow[] =
    "StreamLog: total_events overflow during merge";

inline constexpr char kTopKCapacityRange[] = "TopK: capacity must be in [1, 1048576]";
inline constexpr char kTopKCountNotPositive[] = "TopK: count must be strictly positive";
inline constexpr char kTopKKeyTooLong[] = "TopK: keys are limited to 1024 bytes";
inline constexpr char kTopKKeyType[] = "TopK: keys must be str, bytes or int";
inline constexpr char kTopKIntKeyRange[] = "TopK: int keys must be in [0, 2**64)";
inline constexpr char kTopKCountsNotIntegers[] = "TopK: counts must be integers";
inline constexpr char kTopKArrayNotOneDimensional[] =
    "TopK: integer arrays must be one-dimensional";
// A Python str is itself a sequence, so without this refusal 'abc' could pass for the three keys
// 'a', 'b' and 'c'.
inline constexpr char kTopKBatchOfOneKey[] =
    "TopK: add_batch takes a sequence of keys, not one key";
inline constexpr char kTopKBatchLengths[] = "TopK: keys and counts differ in length";
inline constexpr char kTopKTotalOverflow[] = "TopK: total overflow";
inline constexpr char kTopKMergeTotalOverflow[] = "TopK: total overflow during merge";
inline constexpr char kTopKMergeCapacityMismatch[] = "TopK::merge: capacity mismatch";

// Timeline's members are initialised in declaration order, so with several bad arguments this one
// is reported first, then max_intervals, then the sketch's own refusals, and last an interval that
// is not round.
inline constexpr char kTimelineIntervalRange[] = "Timeline: interval must be positive and finite";
// The upper bound is Timeline::kMaxIntervals, 2^20. The lower one is 2 because coarsening rounds
// down: indexes -1 and 0 stay -1 and 0 under any divisor, so with a limit of 1 the loop in
// Timeline::to_fit would not end.
inline constexpr char kTimelineMaxIntervalsRange[] =
    "Timeline: max_intervals must be in [2, 1048576]";
// Infinite bounds are welcome in Timeline::quantile, which clamps them to 2^62 either way before
// the cast to an integer. A NaN has no place in that order and no integer to become.
inline constexpr char kTimelineRangeNotANumber[] = "Timeline: start and end must not be NaN";
// Timeline::widened raises this once a step makes the width infinite. add_batch and merge work the
// width out before they commit, so the timeline keeps its rows and its old width.
inline constexpr char kTimelineIntervalOverflow[] = "Timeline: the interval overflows";
// The quotient of timestamp and current width may be at most 2^53 in size; with a width of 60 that
// is about 5.4e17 seconds. The limit grows as the timeline coarsens.
inline constexpr char kTimelineTimestampRange[] =
    "Timeline: timestamp too far from zero for the interval";
// The total counts observations with a finite timestamp, including those whose latency is not
// finite and so stays out of the sketch.
inline constexpr char kTimelineTotalOverflow[] = "Timeline: total count overflow";
inline constexpr char kTimelineMergeTotalOverflow[] = "Timeline: total count overflow during merge";
// The power of two applies to 86400 alone: 172800 is accepted as the step after it, but 120 is
// refused although it is twice 60. For 90000, Timeline::round_step_of doubles 86400 to 172800,
// passes the interval without meeting it, and refuses.
inline constexpr char kTimelineIntervalNotRound[] =
    "Timeline: with round widths the interval must be 1, 5, 15, 30, 60, 300, 900, "
    "1800, 3600, 7200, 21600, 43200, or 86400 times a power of two";
// Timeline::merge compares accuracy, then bin limit, then round widths, then the intervals and
// last the totals; that order decides which text a caller sees when several differ.
inline constexpr char kTimelineMergeBinLimitMismatch[] = "Timeline::merge: bin_limit mismatch";
inline constexpr char kTimelineMergeAccuracyMismatch[] =
    "Timeline::merge: relative_accuracy mismatch";

inline constexpr char kLogSummaryCountOverflow[] = "log summary: a count would overflow";

// Refusals of a stored state, read from a dictionary, from bytes or by the core.
inline constexpr char kBatchBufferNotAnArray[] = "Batch buffer cannot be interpreted as an array";
inline constexpr char kRestoreCountMinSketchDifferentDimensions[] =
    "Cannot restore state into CountMinSketch with different dimensions";
// An added count lands in one cell of every row, so each row must sum to the same total: 3 of one
// key and 2 of another give 5 in each row, even where the two collide.
inline constexpr char kRestoreCMSRowSumsDifferTotal[] =
    "Cannot restore state whose CMS row sums differ from total_count";
inline constexpr char kRestoreInvalidRegisterValues[] =
    "Cannot restore state with invalid register values";
inline constexpr char kRestoreMinIndexAboveMax[] =
    "Cannot restore state with min_index > max_index";
inline constexpr char kRestoreMismatchedAlpha[] = "Cannot restore state with mismatched alpha";
inline constexpr char kRestoreMismatchedPrecision[] =
    "Cannot restore state with mismatched precision";
inline constexpr char kRestoreMismatchedRegisterCount[] =
    "Cannot restore state with mismatched register count";
inline constexpr char kRestoreNegativeCountsCMSTable[] =
    "Cannot restore state with negative counts in CMS table";
inline constexpr char kRestoreNegativeTotalCount[] =
    "Cannot restore state with negative total_count";
inline constexpr char kRestoreNegativeZeroCount[] = "Cannot restore state with negative zero_count";
inline constexpr char kRestoreOverflowingCMSRow[] = "Cannot restore state with overflowing CMS row";
inline constexpr char kRestoreTableSizeMismatch[] = "Cannot restore state: table size mismatch";
inline constexpr char kCountMinSketchColumnCountMismatch[] = "CountMinSketch column count mismatch";
inline constexpr char kCountMinSketchDimensionsTooLarge[] =
    "CountMinSketch dimensions exceed bounded capacity";
inline constexpr char kCountMinSketchRowCountMismatch[] = "CountMinSketch row count mismatch";
inline constexpr char kDDSketchBinTotalsOverflow[] = "DDSketch bin totals overflow";
// A canonical string gives each integer one spelling. If '7' and '07' were both taken, one bucket
// could appear twice in a dictionary under different keys.
inline constexpr char kDDSketchBucketKeyNotCanonical[] =
    "DDSketch bucket keys must be canonical integer strings";
inline constexpr char kDDSketchBucketKeyType[] =
    "DDSketch bucket keys must be integers or canonical integer strings";
inline constexpr char kDDSketchExtremaIndexesNotBins[] =
    "DDSketch min/max indexes must reference positive bins";
inline constexpr char kDDSketchRestoredBinCountsPositive[] =
    "DDSketch restored bin counts must be positive";
inline constexpr char kDDSketchRestoredBinsSumCount[] =
    "DDSketch restored bins do not sum to count";
inline constexpr char kDDSketchRestoredCountOverflows[] = "DDSketch restored count overflows";
inline constexpr char kDDSketchRestoredExtremaAreInvalid[] =
    "DDSketch restored extrema are invalid";
inline constexpr char kDDSketchRestoredExtremaLieOutside[] =
    "DDSketch restored extrema lie outside their bins";
inline constexpr char kDDSketchRestoredIndexesStrictlyIncreasing[] =
    "DDSketch restored indexes must be strictly increasing";
inline constexpr char kDDSketchStoreSizeInvalid[] = "DDSketch store has an invalid bounded size";
inline constexpr char kDeterministicStateNeedsPython[] =
    "Deterministic serialized state must use the Python backend";
inline constexpr char kDDSketchEmptyStoreHasBins[] = "Empty DDSketch store must not contain bins";
inline constexpr char kHyperLogLogRegisterCountMismatch[] = "HyperLogLog register count mismatch";
inline constexpr char kHyperLogLogRegisterValueOutRange[] =
    "HyperLogLog register value out of range";
inline constexpr char kDDSketchBucketKeyInvalid[] = "Invalid DDSketch bucket key";
inline constexpr char kNumpyBatchNotFloat64[] =
    "NumPy batch input cannot be converted to contiguous float64 values";
inline constexpr char kNumpyBatchNotOneDimensional[] = "NumPy batch input must be one-dimensional";
inline constexpr char kStateSectionTooManyEntries[] = "State section has too many entries";
// StreamLog::restore_total_events reads the counts of the restored sketches, so latencies and
// events must be restored before it. With 3 latencies and events adding up to 5, the stored total
// must be 8. A sum past 64 bits is refused before it is compared, so a wrapped one cannot match.
inline constexpr char kStreamLogTotalsDisagree[] =
    "StreamLog total does not match latency and event totals";
inline constexpr char kTimelineStateBinLimitInteger[] =
    "Timeline state: 'bin_limit' must be an integer in [1, 65536]";
// This range is that of the 64-bit field. Timeline::restore_state has a much lower cap, so 5000
// fits the range here and is then refused with kTimelineStateIntervalOverflows.
inline constexpr char kTimelineStateCoarseningsInteger[] =
    "Timeline state: 'coarsenings' must be an integer in [0, 2**64)";
inline constexpr char kTimelineStateIntervalNumber[] =
    "Timeline state: 'interval' must be a number";
inline constexpr char kTimelineStateMaxIntervalsInteger[] =
    "Timeline state: 'max_intervals' must be an integer in [2, 1048576]";
inline constexpr char kTimelineStateRelativeAccuracyNumber[] =
    "Timeline state: 'relative_accuracy' must be a number";
inline constexpr char kTimelineStateRoundWidthsTrueOrFalse[] =
    "Timeline state: 'round_widths' must be True or False";
inline constexpr char kTimelineStateRowsList[] = "Timeline state: 'rows' must be a list";
inline constexpr char kTimelineStateRowIndexType[] =
    "Timeline state: a row 'index' must be a 64-bit integer";
// Each observation adds one request and at most one error, so errors cannot outnumber requests in
// a row that was built by adding.
inline constexpr char kTimelineStateRowHasMoreErrorsObservations[] =
    "Timeline state: a row has more errors than observations";
// A latency that is not finite counts as a request but never reaches the sketch: 10 requests, 3 of
// them without a latency, leave 7 in it. When the state has no request count, the sketch's count
// stands in for it and the two agree.
inline constexpr char kTimelineStateRowHasMoreLatenciesRequests[] =
    "Timeline state: a row has more latencies than requests";
// A live row comes into being together with its first observation. This also catches a row without
// a request count whose sketch is empty.
inline constexpr char kTimelineStateRowHoldsNoObservations[] =
    "Timeline state: a row holds no observations";
inline constexpr char kTimelineStateRowIndexOutRange[] =
    "Timeline state: a row index is out of range";
inline constexpr char kTimelineStateRowErrorsInteger[] =
    "Timeline state: a row's 'errors' must be an integer in [0, 2**64)";
inline constexpr char kTimelineStateRowLatencyDict[] =
    "Timeline state: a row's 'latency' must be a dict";
inline constexpr char kTimelineStateRowRequestsInteger[] =
    "Timeline state: a row's 'requests' must be an integer in [0, 2**64)";
inline constexpr char kTimelineStateEachRowDict[] = "Timeline state: each row must be a dict";
// Strictly increasing indexes within the permitted span cannot outnumber max_intervals, which is
// why Timeline::restore_state tests the span and not the number of rows.
inline constexpr char kTimelineStateMoreRowsMaxIntervals[] =
    "Timeline state: more rows than max_intervals";
// Equal neighbours are refused too. The order lets Timeline::restore_state append each row at the
// end of its map and measure the span from the first row.
inline constexpr char kTimelineStateRowIndexesStrictlyIncreasing[] =
    "Timeline state: row indexes must be strictly increasing";
// Gaps count: with max_intervals at 1440, rows at 0 and 1439 fit, while rows at 0 and 1440 do not,
// even if there are no others.
inline constexpr char kTimelineStateRowsSpanMoreMaxIntervals[] =
    "Timeline state: rows span more than max_intervals";
// Raised for more than Timeline::kMaxCoarsenings steps, before the width is worked out, which
// keeps that loop short. Even the smallest double, 2^-1074, becomes infinite after 2098 doublings.
// A smaller number of steps that still overflows gets kTimelineIntervalOverflow instead.
inline constexpr char kTimelineStateIntervalOverflows[] = "Timeline state: the interval overflows";
// Thrown as std::invalid_argument, since the stored state is at fault; the same overflow while
// adding or merging is a std::overflow_error.
inline constexpr char kTimelineStateTotalCountOverflows[] =
    "Timeline state: the total count overflows";
inline constexpr char kTimelineStateUnsupportedVersion[] = "Timeline state: unsupported version";
// Timeline::add_batch takes bare pointers and one length for all the columns, so it cannot notice
// a difference itself; the lengths have to be compared before the call.
inline constexpr char kTimelineBatchLengths[] =
    "Timeline: timestamps, latencies and errors differ in length";
// The widths must have equal mantissas under std::frexp, and the difference of the exponents is
// the number of steps. 60 is 0.9375 * 2^6 and 240 is 0.9375 * 2^8, so the narrower timeline
// coarsens twice; 90 is 0.703125 * 2^7 and cannot meet either.
inline constexpr char kTimelineMergeIntervalsNotPowerOfTwo[] =
    "Timeline::merge: intervals must differ by a power of two";
// With round widths the two places in the sequence are subtracted instead of the exponents, which
// makes sense only when both timelines step along the same sequence.
inline constexpr char kTimelineMergeRoundWidthsMismatch[] =
    "Timeline::merge: one timeline has round widths and the other not";
inline constexpr char kTopKStateCapacityInteger[] =
    "TopK state: 'capacity' must be an integer in [1, 1048576]";
inline constexpr char kTopKStateEntriesList[] = "TopK state: 'entries' must be a list";
inline constexpr char kTopKStateTotalInteger[] =
    "TopK state: 'total' must be an integer in [0, 2**63 - 1]";
inline constexpr char kTopKStateBytesKeyLowercaseHex[] =
    "TopK state: a 'bytes' key must be lowercase hex";
inline constexpr char kTopKStateStrKeyStr[] = "TopK state: a 'str' key must be a str";
// A Python str may hold a lone surrogate such as U+D800, which UTF-8 cannot encode.
inline constexpr char kTopKStateStrKeyLoneSurrogate[] =
    "TopK state: a 'str' key must have a UTF-8 form (no lone surrogates)";
inline constexpr char kTopKStateKeyAppearsTwice[] = "TopK state: a key appears twice";
inline constexpr char kTopKStateIntKeyInteger[] =
    "TopK state: an 'int' key must be an integer in [0, 2**64)";
inline constexpr char kTopKStateErrorExceedsSmallestCount[] =
    "TopK state: an error exceeds the smallest count";
inline constexpr char kTopKStateCountsBelowTotal[] =
    "TopK state: counts do not add up to the total";
inline constexpr char kTopKStateCountsExceedTotal[] = "TopK state: counts exceed the total";
inline constexpr char kTopKStateEntryShape[] =
    "TopK state: each entry must be [kind, key, count, error]";
inline constexpr char kTopKStateEntryErrorRange[] =
    "TopK state: each entry needs 0 <= error < count";
inline constexpr char kTopKStateEntryCountType[] =
    "TopK state: entry counts and errors must be 64-bit integers";
inline constexpr char kTopKStateEntryKind[] =
    "TopK state: entry kinds are 'int', 'bytes' and 'str'";
inline constexpr char kTopKStateMoreEntriesCapacity[] =
    "TopK state: more entries than the capacity";
inline constexpr char kTopKStateUnsupportedVersion[] = "TopK state: unsupported version";
inline constexpr char kFromDictNotADict[] =
    "from_dict(): incompatible function arguments: a dict is required";

// Texts that take values: each {name} is filled in by fill() here and by str.format() in Python.
inline constexpr char kStateFieldMissing[] = "{owner} state: missing '{name}'";
inline constexpr char kBytesNotBytesLike[] =
    "from_bytes(): incompatible function arguments: a bytes-like object is required";
inline constexpr char kBytesNotAState[] = "{owner}.from_bytes: not a tallyloom binary state";
// A placeholder may occur twice, as fill() looks each one up afresh: owner TopK and detail
// Timeline give 'TopK.from_bytes: a Timeline state, not a TopK one'.
inline constexpr char kBytesOtherClass[] =
    "{owner}.from_bytes: a {detail} state, not a {owner} one";
// fill() takes its values as string views, so a numeric version must first be turned into text
// that lives until the call returns.
inline constexpr char kBytesUnknownVersion[] =
    "{owner}.from_bytes: format version {detail} is not one this reads";
inline constexpr char kBytesTruncated[] = "{owner}.from_bytes: the state is truncated";
inline constexpr char kBytesTrailing[] = "{owner}.from_bytes: bytes past the end of the state";
inline constexpr char kBytesBadFlag[] = "{owner}.from_bytes: a flag that is neither 0 nor 1";
inline constexpr char kBytesBadPackedRun[] =
    "{owner}.from_bytes: a packed run of integers that is malformed";
inline constexpr char kBytesKeyNotUtf8[] = "{owner}.from_bytes: a 'str' key that is not UTF-8";

// `text` with each {name} of `values` replaced by its value.
inline std::string fill(
    std::string_view text,
    std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    // Each pass moves the text up to one placeholder, and then its value, into `out`. For
    // kStateFieldMissing with owner TopK and name total, the first pass adds 'TopK', the second
    // adds the middle and 'total', and the third finds no brace and leaves the closing quote for
    // the final append.
    std::string out;
    while (!text.empty()) {
        const auto open = text.find('{');
        // Searching from the opening brace skips a stray closing one before it. When there is no
        // opening brace the search starts at npos, which is well defined and finds nothing.
        const auto close = text.find('}', open);
        // An opening brace that is never closed ends the loop, and it stays in the result as
        // written.
        if (open == std::string_view::npos || close == std::string_view::npos) break;
        out.append(text.substr(0, open));
        const auto name = text.substr(open + 1, close - open - 1);
        // Values go straight to the output and are not scanned again, so braces inside a value
        // survive. A name that matches no key adds nothing, and its placeholder is dropped.
        // Doubled braces are no escape here, though str.format() treats them as one, so the texts
        // must do without literal braces to read alike in both engines.
        for (const auto& [key, value] : values) {
            if (key == name) out.append(value);
        }
        // Dropping everything through the closing brace shortens the text on every pass, so the
        // loop ends.
        text.remove_prefix(close + 1);
    }
    // What follows the last placeholder, or the whole text when it has none.
    out.append(text);
    return out;
}

}  // namespace tallyloom::messages
