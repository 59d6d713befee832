/*
 * Binds Timeline to Python and moves its state in and out, as a dictionary or as bytes. Both
 * exports start from export_rows(); both imports build an empty Timeline from the parameters and
 * hand it the rows through restore_state(), so a refused state leaves the caller with an exception
 * and no object. A batch reaches the timeline in one call, after its columns have been converted
 * and their lengths compared. A single add has a fast path for exact floats and bools beside the
 * general method.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <timeline.hpp>
#include <utility>
#include <vector>

#include "batch_ingest.hpp"
#include "fast_calls.hpp"
#include "messages.hpp"
#include "native_registration.hpp"
#include "state_bytes.hpp"
#include "state_dict.hpp"
#include "state_fields.hpp"
#include "state_protocol.hpp"

namespace py = pybind11;

namespace tallyloom::ext {
namespace {

// Version 1 had neither round widths nor requests without a latency.
constexpr int kStateVersion = 2;
// Replaces a missing `start` or `end` in quantile(): minus or plus infinity leaves that side open.
constexpr double kNoBound = std::numeric_limits<double>::infinity();

// Each column converted as DDSketch.add_batch converts its values, in argument order.
void add_batch(Timeline& self, py::handle timestamps, py::handle latencies, py::handle errors) {
    // The calls are nested because a column is handed to a callback, not returned: the outer
    // pointers are still in use when the innermost callback runs, and that is the first place
    // where all lengths are known.
    bindings::ingest_batch(timestamps, [&](const double* times, std::size_t n) {
        bindings::ingest_batch(latencies, [&](const double* values, std::size_t m) {
            const auto add = [&](const double* flags, std::size_t k) {
                // Must come before self.add_batch, which takes a single length for all columns: 3
                // timestamps with 2 latencies stop here, with the timeline untouched.
                if (m != n || k != n) {
                    throw py::value_error(messages::kTimelineBatchLengths);
                }
                self.add_batch(times, values, flags, n);
            };
            // A null pointer stands for no errors column. Passing n as its length lets the shared
            // length check hold for it.
            if (errors.is_none()) {
                add(nullptr, n);
            } else {
                bindings::ingest_batch(errors, add);
            }
        });
    });
}

// add(timestamp, latency, error=False) with floats and a bool, from a loop of single adds.
bool add_observation(Timeline& timeline, PyObject* const* args, Py_ssize_t count) {
    // False means that the arguments were not taken and nothing was recorded. Ints and float
    // subclasses, such as NumPy's float64, end here too, because the checks ask for the exact
    // type.
    if (count < 2 || count > 3 || !PyFloat_CheckExact(args[0]) || !PyFloat_CheckExact(args[1])) {
        return false;
    }
    // Compared by identity with the two bool singletons, so 0, 1 or a NumPy bool is not taken
    // here.
    if (count == 3 && args[2] != Py_True && args[2] != Py_False) return false;
    // PyFloat_AS_DOUBLE checks nothing itself and relies on the exact-type tests above. With two
    // arguments `count == 3` is false, so args[2] is not read and the error flag is false.
    timeline.add(PyFloat_AS_DOUBLE(args[0]), PyFloat_AS_DOUBLE(args[1]),
                 count == 3 && args[2] == Py_True);
    return true;
}

// Callers unpack these tuples by position, so the order of the members is part of the Python
// interface and has to match the docstring of rows().
py::list rows_list(const Timeline& self) {
    const std::vector<TimelineRowSummary> rows = self.rows();
    py::list result(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const TimelineRowSummary& row = rows[i];
        result[i] = py::make_tuple(row.start, row.requests, row.errors, row.p50, row.p95, row.p99,
                                   row.max, row.latencies);
    }
    return result;
}

// Writes the parameters and one nested dictionary per exported row. timeline_from_dict and
// read_row look the same keys up by name, so a renamed or added key has to change on both sides,
// and a change of form needs a new kStateVersion.
py::dict timeline_to_dict(const Timeline& self) {
    const std::vector<TimelineRowState> rows = self.export_rows();
    py::list sections(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        py::dict section;
        section["index"] = rows[i].index;
        // `requests` is optional because read_row leaves it empty for a version 1 state. The
        // dereference relies on export_rows() having set it for every row.
        section["requests"] = *rows[i].requests;
        section["errors"] = rows[i].errors;
        section["latency"] =
            bindings::ddsketch_section(rows[i].latency, BoundedStore::kDefaultCapacity);
        sections[i] = std::move(section);
    }
    py::dict state;
    state["version"] = kStateVersion;
    state["interval"] = self.interval();
    state["max_intervals"] = self.max_intervals();
    state["relative_accuracy"] = self.relative_accuracy();
    // Only a limit the user chose is written, as a DDSketch section writes its own.
    if (self.bin_limit() != BoundedStore::kDefaultCapacity) state["bin_limit"] = self.bin_limit();
    state["round_widths"] = self.round_widths();
    state["coarsenings"] = self.coarsenings();
    state["rows"] = std::move(sections);
    return state;
}

// Turns one row dictionary into a TimelineRowState, checking types and integer ranges field by
// field. It sees a single row, so nothing about the order or spread of the rows is decided here;
// that goes on to restore_state() with the whole list.
TimelineRowState read_row(py::handle row, std::int64_t version, std::size_t bin_limit) {
    // reinterpret_borrow does not check the type, so this test has to come before it. The latency
    // section below gets the same treatment.
    if (!PyDict_Check(row.ptr())) throw std::invalid_argument(messages::kTimelineStateEachRowDict);
    const auto section = py::reinterpret_borrow<py::dict>(row);
    const std::string owner = "Timeline";
    TimelineRowState state;
    state.index = signed_field(
        field(section, owner, "index"), std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max(), messages::kTimelineStateRowIndexType);
    // Version 1 rows have no such key. The member then stays empty and is not set to 0, which
    // keeps a missing count apart from a stored count of zero.
    if (version >= 2) {
        state.requests = unsigned_field(field(section, owner, "requests"), 0,
                                        std::numeric_limits<std::uint64_t>::max(),
                                        messages::kTimelineStateRowRequestsInteger);
    }
    state.errors = unsigned_field(field(section, owner, "errors"), 0,
                                  std::numeric_limits<std::uint64_t>::max(),
                                  messages::kTimelineStateRowErrorsInteger);
    const py::object latency = field(section, owner, "latency");
    if (!PyDict_Check(latency.ptr())) {
        throw std::invalid_argument(messages::kTimelineStateRowLatencyDict);
    }
    state.latency =
        bindings::read_ddsketch_section(py::reinterpret_borrow<py::dict>(latency), bin_limit);
    return state;
}

// Reads the parameters, builds an empty timeline from them, then reads the rows and restores them.
// The timeline is a local until the end, so an exception at any step discards it.
Timeline timeline_from_dict(const py::dict& state) {
    const std::string owner = "Timeline";
    // Accepts 1 and 2. It is read first because later steps depend on it: round_widths here and
    // requests in read_row are looked up from version 2 on.
    const std::int64_t version = signed_field(field(state, owner, "version"), 1, kStateVersion,
                                              messages::kTimelineStateUnsupportedVersion);
    const double interval =
        number_field(field(state, owner, "interval"), messages::kTimelineStateIntervalNumber);
    const std::uint64_t max_intervals =
        unsigned_field(field(state, owner, "max_intervals"), 2, Timeline::kMaxIntervals,
                       messages::kTimelineStateMaxIntervalsInteger);
    const double accuracy = number_field(field(state, owner, "relative_accuracy"),
                                         messages::kTimelineStateRelativeAccuracyNumber);
    // The && keeps field() from looking for a key that version 1 does not have; such a state gets
    // false.
    const bool round_widths =
        version >= 2 && bool_field(field(state, owner, "round_widths"),
                                   messages::kTimelineStateRoundWidthsTrueOrFalse);
    std::size_t bin_limit = BoundedStore::kDefaultCapacity;
    // timeline_to_dict leaves the key out when the limit is the default capacity, so a missing key
    // has to mean that default and is no error.
    if (state.contains("bin_limit")) {
        bin_limit = static_cast<std::size_t>(
            unsigned_field(state["bin_limit"], 1, BoundedStore::kMaxCapacity,
                           messages::kTimelineStateBinLimitInteger));
    }
    // The integer parameters were given their bounds above; interval and accuracy were read
    // without any, and the constructor receives them as they stand. The same bin_limit goes to
    // read_row below, so the sketches are read under the limit the timeline was built with.
    Timeline timeline(interval, max_intervals, accuracy, round_widths, bin_limit);
    const std::uint64_t coarsenings = unsigned_field(field(state, owner, "coarsenings"), 0,
                                                     std::numeric_limits<std::uint64_t>::max(),
                                                     messages::kTimelineStateCoarseningsInteger);
    // max_intervals goes in as the longest list accepted, ahead of reserve() and of reading any
    // row: with max_intervals 2, a third row is too many.
    const py::list sections =
        list_field(field(state, owner, "rows"), max_intervals, messages::kTimelineStateRowsList,
                   messages::kTimelineStateMoreRowsMaxIntervals);
    std::vector<TimelineRowState> rows;
    rows.reserve(sections.size());
    for (const py::handle section : sections) {
        rows.push_back(read_row(section, version, bin_limit));
    }
    timeline.restore_state(coarsenings, rows);
    return timeline;
}

// The layout of tallyloom/_python/timeline.py: the parameters, then per row its index, requests,
// errors and latency sketch without accuracy and limit.
py::bytes timeline_to_bytes(const Timeline& self) {
    // Fixed-width fields in a fixed order, with no names or tags between them: timeline_from_bytes
    // has to take the same types in the same sequence, or every later field shifts.
    const std::vector<TimelineRowState> rows = self.export_rows();
    bindings::ByteWriter writer("Timeline");
    writer.put(self.interval());
    // Fits 32 bits, as max_intervals is at most 1048576.
    writer.put(static_cast<std::uint32_t>(self.max_intervals()));
    writer.put(self.relative_accuracy());
    writer.put(static_cast<std::uint32_t>(self.bin_limit()));
    writer.put(static_cast<std::uint8_t>(self.round_widths()));
    writer.put(self.coarsenings());
    writer.put(static_cast<std::uint32_t>(rows.size()));
    for (const TimelineRowState& row : rows) {
        writer.put(row.index);
        writer.put(*row.requests);
        writer.put(row.errors);
        // The accuracy and limit are in the header once for all rows; the reader hands them back
        // to its own sketch_core for each row.
        writer.sketch_core(row.latency);
    }
    return writer.done();
}

// Takes every field off the reader first, then checks the values, builds the timeline and restores
// the rows. In between, rows wait as StoredRow, because their sketches are turned into states with
// bin_limit, which is checked only after the reading.
Timeline timeline_from_bytes(py::handle data) {
    bindings::ByteReader reader("Timeline", data);
    const auto interval = reader.take<double>();
    const auto max_intervals = reader.take<std::uint32_t>();
    const auto accuracy = reader.take<double>();
    const auto bin_limit = reader.take<std::uint32_t>();
    const auto round_widths = reader.take<std::uint8_t>();
    const auto coarsenings = reader.take<std::uint64_t>();
    const auto size = reader.take<std::uint32_t>();
    struct StoredRow {
        std::int64_t index;
        std::uint64_t requests;
        std::uint64_t errors;
        bindings::SketchFields latency;
    };
    // Each row takes 68 bytes at least: a false count runs out of bytes soon.
    std::vector<StoredRow> stored;
    // `size` is still unchecked here, so no memory is reserved for it: the vector grows with the
    // rows that were really read. A count of 4,000,000,000 in a short input therefore fails in the
    // reader and not in a huge allocation.
    for (std::uint32_t i = 0; i < size; ++i) {
        const auto index = reader.take<std::int64_t>();
        const auto requests = reader.take<std::uint64_t>();
        const auto errors = reader.take<std::uint64_t>();
        // Each take moves the reader on, so the three integers are taken in statements of their
        // own before the sketch that follows them in the layout.
        stored.push_back({index, requests, errors, reader.sketch_core(accuracy, bin_limit)});
    }
    reader.end();
    // take() gives raw numbers of the asked width, so the bounds that timeline_from_dict passes to
    // its field readers are tested by hand here, with the same messages.
    if (max_intervals < 2 || max_intervals > Timeline::kMaxIntervals) {
        throw std::invalid_argument(messages::kTimelineStateMaxIntervalsInteger);
    }
    // The flag fills a whole byte: 0 and 1 are accepted, and 2 to 255 are refused where a plain
    // conversion would read them as true.
    if (round_widths > 1)
        throw std::invalid_argument(messages::kTimelineStateRoundWidthsTrueOrFalse);
    if (bin_limit < 1 || bin_limit > BoundedStore::kMaxCapacity) {
        throw std::invalid_argument(messages::kTimelineStateBinLimitInteger);
    }
    Timeline timeline(interval, max_intervals, accuracy, round_widths == 1, bin_limit);
    // Comes after the constructor, as in timeline_from_dict, so parameters that the constructor
    // refuses are reported ahead of surplus rows in both forms.
    if (size > max_intervals)
        throw std::invalid_argument(messages::kTimelineStateMoreRowsMaxIntervals);
    std::vector<TimelineRowState> rows;
    rows.reserve(stored.size());
    for (const StoredRow& row : stored) {
        // The byte layout has a request count in every row, so the optional member is set for all
        // rows on this path.
        rows.push_back({row.index, row.requests, row.errors, row.latency.state(bin_limit)});
    }
    timeline.restore_state(coarsenings, rows);
    return timeline;
}

// Floats as Python writes them, so both engines print the same text.
std::string timeline_repr(const Timeline& self) {
    // Python's repr gives the shortest text that reads back as the same double: 0.01 prints as
    // 0.01, where std::to_string would print 0.010000.
    const auto number = [](double value) {
        return py::repr(py::float_(value)).cast<std::string>();
    };
    // round_widths and bin_limit appear only when they differ from their defaults. The bin_limit
    // choice comes last, so both of its branches carry the closing bracket.
    return "Timeline(interval=" + number(self.interval()) +
           ", max_intervals=" + std::to_string(self.max_intervals()) +
           ", relative_accuracy=" + number(self.relative_accuracy()) +
           ", current_interval=" + number(self.current_interval()) +
           ", intervals=" + std::to_string(self.size()) +
           ", count=" + std::to_string(self.count()) +
           (self.round_widths() ? ", round_widths=True" : "") +
           (self.bin_limit() != BoundedStore::kDefaultCapacity
                ? ", bin_limit=" + std::to_string(self.bin_limit()) + ")"
                : ")");
}

}  // namespace

void register_timeline(py::module_& module) {
    py::class_<Timeline> timeline(
        module, "Timeline",
        "Requests, errors and latency over time, in fixed memory.\n\n"
        "Time is cut into intervals [k * w, (k + 1) * w) of width w (at first `interval`); each\n"
        "interval that received observations keeps a count of requests, a count of errors and\n"
        "a DDSketch of the latencies (quantiles within `relative_accuracy`). At most\n"
        "`max_intervals` intervals are kept: when the timestamps would span more, neighbouring\n"
        "intervals merge and the width grows, so a year of data takes the memory of an hour.\n"
        "It doubles; with `round_widths` it steps along 1, 5, 15, 30, 60, 300, 900, 1800,\n"
        "3600, 7200, 21600, 43200 and 86400 seconds, then doubles, so intervals start on round\n"
        "UTC times. Timestamps may come in any order; one before the covered range widens it\n"
        "the same way. Timelines merge when their widths differ by a power of two, or when\n"
        "both have round widths (the result has the wider one). An observation with a\n"
        "non-finite timestamp is skipped; one with a non-finite latency is a request (and\n"
        "maybe an error) with no latency, as DDSketch skips non-finite values.");
    timeline
        .def(py::init<double, std::uint64_t, double, bool, std::size_t>(),
             py::arg("interval") = 60.0, py::arg("max_intervals") = 1440,
             py::arg("relative_accuracy") = 0.01, py::kw_only(), py::arg("round_widths") = false,
             py::arg("bin_limit") = BoundedStore::kDefaultCapacity,
             "Create an empty timeline: `interval` > 0 seconds (or any unit), `max_intervals`\n"
             "in [2, 1048576], `relative_accuracy` in [1e-6, 1.0). With `round_widths` the\n"
             "unit is the second and `interval` one of the round widths. `bin_limit` bounds\n"
             "each interval's latency sketch, as DDSketch's does.")
        .def("add", &Timeline::add, py::arg("timestamp"), py::arg("latency"),
             py::arg("error") = false,
             "Record one observation: its timestamp, its latency, and whether it failed.\n\n"
             "Raises ValueError, leaving the timeline unchanged, when the timestamp is too far\n"
             "from zero for the width (beyond 2**53 intervals) or the latency cannot enter its\n"
             "interval's sketch.")
        .def(
            "add_batch",
            [](Timeline& self, py::handle timestamps, py::handle latencies, py::handle errors) {
                // Inside the lambda this name is the free function above, which converts the
                // columns, and not the member that takes pointers.
                add_batch(self, timestamps, latencies, errors);
            },
            py::arg("timestamps"), py::arg("latencies"), py::arg("errors") = py::none(),
            "Record many observations at once, all or nothing.\n\n"
            "Each argument is a NumPy array (read in place when one-dimensional float64) or an\n"
            "iterable of numbers, all of the same length; `errors` is None (no errors) or flags,\n"
            "nonzero for an error. On any error the timeline is unchanged.")
        .def("merge", &Timeline::merge, py::arg("other"),
             "Add another timeline of the same relative_accuracy into this one, all or nothing.\n\n"
             "The narrower width is coarsened to the wider one; both must have round widths, or\n"
             "neither and widths that differ by a power of two. The result keeps this\n"
             "timeline's max_intervals, coarsening further if the union spans more.")
        .def("rows", &rows_list,
             "One tuple per interval that holds observations, oldest first:\n"
             "(start, requests, errors, p50, p95, p99, max, latencies), start being the\n"
             "interval's start time and latencies how many requests had one; the quantiles and\n"
             "max are NaN where none had.")
        .def(
            "quantile",
            [](const Timeline& self, double q, std::optional<double> start,
               std::optional<double> end) {
                // Either bound may be missing by itself: start=None with end=100.0 asks for
                // everything from minus infinity to 100.0.
                return self.quantile(q, start.value_or(-kNoBound), end.value_or(kNoBound));
            },
            py::arg("q"), py::arg("start") = py::none(), py::arg("end") = py::none(),
            "The q-quantile of the latencies in every interval that overlaps [start, end)\n"
            "(None: no bound), within relative_accuracy; 0.0 when those intervals are empty.")
        .def("current_interval", &Timeline::current_interval,
             "The width of the intervals now: `interval`, grown at each coarsening.")
        .def("count", &Timeline::count, "The number of requests recorded, with a latency or not.")
        .def("memory_bytes", &Timeline::memory_bytes,
             "The bytes the timeline holds: 112, plus per interval 56 and its latency sketch's\n"
             "memory_bytes().")
        .def("reset", &Timeline::reset,
             "Forget every observation and return to the constructor's interval.")
        .def("to_dict", &timeline_to_dict,
             "The state as a plain dictionary (JSON-ready): version, interval, max_intervals,\n"
             "relative_accuracy, round_widths, coarsenings and rows, each {index, requests,\n"
             "errors, latency} with the latency sketch in the form of a StreamLog state's latency\n"
             "section.")

        .def("__repr__", &timeline_repr);
    bindings::call_once_per_object(timeline, "__init__");
    bindings::def_from_dict(
        timeline, &timeline_from_dict,
        py::doc("Rebuild a timeline from to_dict()'s dictionary. Every field is checked first;\n"
                "a malformed or inconsistent state is refused with ValueError, and nothing\n"
                "is built."));
    // The two pairs travel together: what a writer here produces, the reader beside it must
    // accept, so change them in pairs.
    bindings::def_travel(timeline,
                         bindings::Travel<Timeline>{&timeline_to_dict, &timeline_from_dict,
                                                    &timeline_to_bytes, &timeline_from_bytes});
    // The general add defined above is still needed, since add_observation returns false, with
    // nothing recorded, for calls such as one with an int timestamp.
    bindings::add_fast_path<Timeline, &add_observation>(timeline, "add");
}

}  // namespace tallyloom::ext
