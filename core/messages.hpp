// The fixed texts of the refusals both engines raise alike. The pure-Python engine and the tests
// read them from tallyloom/_core_constants.py, which scripts/gen-core-constants.py writes
// from this header; lint fails when the two differ.
#pragma once

namespace tallyloom::messages {

inline constexpr char kQuantileRange[] = "Quantile must be in [0, 1]";
inline constexpr char kConfidenceRange[] = "Confidence must be in (0, 1)";
inline constexpr char kEventCountNotPositive[] = "Event count must be strictly positive";

inline constexpr char kDDSketchRelativeAccuracyRange[] =
    "DDSketch: relative_accuracy must be in [1e-6, 1.0)";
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

inline constexpr char kStreamLogTotalEventsOverflow[] = "StreamLog: total_events overflow";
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
inline constexpr char kTopKBatchOfOneKey[] =
    "TopK: add_batch takes a sequence of keys, not one key";
inline constexpr char kTopKBatchLengths[] = "TopK: keys and counts differ in length";
inline constexpr char kTopKTotalOverflow[] = "TopK: total overflow";
inline constexpr char kTopKMergeTotalOverflow[] = "TopK: total overflow during merge";
inline constexpr char kTopKMergeCapacityMismatch[] = "TopK::merge: capacity mismatch";

inline constexpr char kTimelineIntervalRange[] = "Timeline: interval must be positive and finite";
inline constexpr char kTimelineMaxIntervalsRange[] =
    "Timeline: max_intervals must be in [2, 1048576]";
inline constexpr char kTimelineRangeNotANumber[] = "Timeline: start and end must not be NaN";
inline constexpr char kTimelineIntervalOverflow[] = "Timeline: the interval overflows";
inline constexpr char kTimelineTimestampRange[] =
    "Timeline: timestamp too far from zero for the interval";
inline constexpr char kTimelineTotalOverflow[] = "Timeline: total count overflow";
inline constexpr char kTimelineMergeTotalOverflow[] = "Timeline: total count overflow during merge";
inline constexpr char kTimelineMergeBinLimitMismatch[] = "Timeline::merge: bin_limit mismatch";
inline constexpr char kTimelineMergeAccuracyMismatch[] =
    "Timeline::merge: relative_accuracy mismatch";

}  // namespace tallyloom::messages
