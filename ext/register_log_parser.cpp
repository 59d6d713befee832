/*
 * Exposes access-log parsing to Python: blocks of bytes go into a locked parser, each call hands
 * back a separate LogBatch, and the batch is either read as Python lists or added straight to the
 * sketches. Arguments are checked and Python objects read before the parser's lock is taken, and
 * results become Python objects after it is released. That order is what lets feed() run without
 * the GIL beside other threads using the same parser. Format detection stands apart: it works on a
 * sample with options of its own and touches no parser object.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <logs/ingest.hpp>
#include <logs/mapped_window.hpp>
#include <logs/parser.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stream_log.hpp>
#include <string>
#include <timeline.hpp>
#include <top_k.hpp>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lifecycle.hpp"
#include "registration.hpp"

namespace py = pybind11;

namespace tallyloom::ext {
namespace {

using logs::LogBatch;
using logs::LogParser;
using logs::ParserOptions;

ParserOptions options_of(double unit, bool keep_query, std::string latency_field,
                         std::string key_field, std::string id_field, std::size_t key_texts,
                         std::size_t max_line_bytes, bool strict) {
    // The negated comparison turns away NaN along with negative numbers, since NaN >= 0.0 is
    // false; isfinite then stops infinity, which passes the first test. Zero is let through and
    // means the format's own unit.
    if (!(unit >= 0.0) || !std::isfinite(unit)) {
        throw py::value_error("LogParser: unit must be a finite number of seconds, or 0");
    }
    // The message writes the lower limit as a literal, so a change to LogBatch::kBadLineBytes has
    // to be carried into the text by hand.
    if (key_texts == 0 || max_line_bytes < LogBatch::kBadLineBytes) {
        throw py::value_error("LogParser: key_texts must be positive and max_line_bytes >= 200");
    }
    ParserOptions options;
    // Filled by position: latency, key, id, then unit. The three names share one type, so swapping
    // two of them would still compile.
    options.fields = {std::move(latency_field), std::move(key_field), std::move(id_field), unit};
    options.keep_query = keep_query;
    options.key_texts = key_texts;
    options.max_line_bytes = max_line_bytes;
    options.strict = strict;
    return options;
}

// Runs while PyLogParser is being constructed, after options_of has checked the other arguments,
// so a call with both a bad unit and a bad format reports the unit.
logs::Format format_of(const std::string& name) {
    const auto format = logs::format_named(name);
    if (!format) {
        throw py::value_error("LogParser: format must be combined, common, json, csv or alb, not " +
                              name);
    }
    return *format;
}

// Iterating may run Python code, so callers build the set before taking a parser's lock.
// Duplicates collapse, and an item that does not convert to an unsigned 64-bit integer, such as
// -1, throws before the parser is touched.
std::unordered_set<std::uint64_t> key_set(const py::iterable& keys) {
    std::unordered_set<std::uint64_t> set;
    for (const py::handle key : keys) set.insert(key.cast<std::uint64_t>());
    return set;
}

// A parser for Python: blocks in, LogBatch columns out. feed() parses without the GIL, so every
// use of the parser takes its lock: threads sharing one take turns, as with the sketches. The
// GIL is never waited for while the lock is held, so the two cannot deadlock.
class PyLogParser {
public:
    PyLogParser(const std::string& format, const ParserOptions& options)
        : parser_(format_of(format), options) {}

    LogBatch feed(const py::buffer& block) {
        // Declared outside the unlocked block on purpose: the view keeps the exporter's memory in
        // place during the parse, and releasing it needs the GIL, which is held again by the time
        // it is destroyed.
        const py::buffer_info view = block.request();
        if (view.ndim > 1 || view.itemsize != 1) {
            throw py::type_error("LogParser.feed takes bytes or a one-dimensional byte buffer");
        }
        LogBatch batch;
        {
            // The order of these two declarations matters. Destruction runs backwards, so the lock
            // is released before the GIL is reacquired, also when parsing throws. Swapped, this
            // thread would wait for the GIL while holding the lock, and a thread in with_parser
            // could hold the GIL while waiting for the lock.
            const py::gil_scoped_release unlocked;
            const std::scoped_lock guard(lock_);
            // The block may be a file mapping: its bus-error guard holds whatever handler was
            // installed since.
            logs::detail::rearm_sigbus_guard();
            parser_.feed(std::string_view(static_cast<const char*>(view.ptr),
                                          static_cast<std::size_t>(view.size)),
                         batch);
        }
        return batch;
    }

    // Runs `use` on the parser, holding its lock.
    template <typename Use>
    decltype(auto) with_parser(Use&& use) {
        // Waits with the GIL held, which is sound because feed() lets go of the lock without
        // needing the GIL. For the same reason `use` must not run Python code: that could hand the
        // GIL to another thread, or call back into this parser and lock the mutex twice.
        const std::scoped_lock guard(lock_);
        // The result is formed before the guard goes. Return values from `use`, not references
        // into the parser, which would outlive the lock.
        return use(parser_);
    }

    LogBatch finish() {
        LogBatch batch;
        with_parser([&batch](LogParser& parser) { parser.finish(batch); });
        return batch;
    }

private:
    LogParser parser_;
    std::mutex lock_;
};

// Works in two passes: first it resolves each tracked key to its StreamLog, then a single ingest
// call does all the adding. A failed lookup or a value of the wrong type therefore throws before
// anything has been added.
std::size_t feed_batch(const LogBatch& batch, StreamLog& log, TopK& top, Timeline& timeline,
                       const py::dict& endpoints) {
    // The sketches are read from the dict itself, so no Python code runs between finding them
    // and adding to them, and held until then.
    std::vector<py::object> held;
    std::vector<logs::TrackedLatencies> tracked;
    held.reserve(batch.tracked_latency.size());
    for (const auto& [key, latencies] : batch.tracked_latency) {
        // Returns a borrowed reference, or null both for a missing key and for a failed lookup;
        // only the error indicator tells them apart. A key missing from the dict is skipped.
        PyObject* const found = PyDict_GetItemWithError(endpoints.ptr(), py::int_(key).ptr());
        if (found == nullptr) {
            if (PyErr_Occurred() != nullptr) throw py::error_already_set();
            continue;
        }
        // Takes a reference of its own, so the StreamLog whose address is stored next stays alive
        // until ingest returns. The latencies pointer leads into the batch, which the caller
        // keeps.
        held.push_back(py::reinterpret_borrow<py::object>(found));
        tracked.push_back({&held.back().cast<StreamLog&>(), &latencies});
    }
    return logs::ingest(batch, log, top, timeline, tracked);
}

py::object time_range(const LogBatch& batch) {
    // A reversed range marks a batch without timestamps; equal ends are a valid range of one
    // instant.
    if (batch.earliest > batch.latest) return py::none();
    return py::make_tuple(batch.earliest, batch.latest);
}

// Each call converts every column afresh, so the lists are independent of the batch, and a caller
// that needs several columns should keep the dict.
py::dict columns_of(const LogBatch& batch) {
    py::dict columns;
    columns["latency"] = py::cast(batch.latency);
    columns["timestamp"] = py::cast(batch.timestamp);
    columns["key"] = py::cast(batch.key);
    columns["client"] = py::cast(batch.client);
    columns["status"] = py::cast(batch.status);
    return columns;
}

py::list bad_lines_of(const LogBatch& batch) {
    py::list lines;
    for (const logs::BadLine& line : batch.bad_lines) {
        // Given as bytes, since a malformed line need not be valid UTF-8.
        lines.append(py::make_tuple(line.number, py::bytes(line.text)));
    }
    return lines;
}

}  // namespace

void register_log_parser(py::module_& module) {
    // No constructor is bound, so Python code obtains a batch from feed() or finish().
    py::class_<LogBatch> batch(
        module, "LogBatch", "The columns of one block of access-log lines, and its line counts.");
    batch
        .def_property_readonly(
            "lines", [](const LogBatch& b) { return b.lines; },
            "Lines ended in this block, blank ones included.")
        .def_property_readonly("parsed", &LogBatch::parsed, "Lines read as requests.")
        .def_property_readonly(
            "bad", [](const LogBatch& b) { return b.bad; }, "Malformed lines, skipped.")
        .def_property_readonly(
            "skipped", [](const LogBatch& b) { return b.skipped; },
            "Lines left out on purpose: blank lines, a CSV header, load-balancer requests that "
            "were never dispatched.")
        .def_property_readonly(
            "status_classes",
            [](const LogBatch& b) {
                return std::vector<std::uint64_t>(b.status_classes.begin(), b.status_classes.end());
            },
            "Requests per status class: [no status, 1xx, 2xx, 3xx, 4xx, 5xx].")
        .def_property_readonly("bad_lines", &bad_lines_of,
                               "The first bad lines, as (line number, first 200 bytes).")
        .def("time_range", &time_range,
             "(earliest, latest) timestamp in seconds since the epoch, or None.")
        .def("columns", &columns_of,
             "The columns as lists: latency (s, NaN when none), timestamp (s, NaN when none),\n"
             "key (FNV-1a 64 of the key's bytes), client (the hash HyperLogLog gives the\n"
             "client's bytes) and status (0 when none).")
        .def("feed", &feed_batch, py::arg("log"), py::arg("top"), py::arg("timeline"),
             py::arg("endpoints"),
             "Add the batch to a StreamLog (latencies and clients), a TopK (keys, as ints), a\n"
             "Timeline (timestamp, latency, 5xx as error) and, for each tracked key in\n"
             "`endpoints` (a dict of key hash to StreamLog), that key's latencies; all or\n"
             "nothing. Returns how many of the batch's keys the TopK did not monitor before\n"
             "(0: it monitors the same keys as before).");

    py::class_<PyLogParser> parser(
        module, "LogParser",
        "Turns blocks of access-log bytes into LogBatch columns, one format per parser.\n\n"
        "A block may end anywhere: the partial last line is kept for the next block, and\n"
        "finish() ends it. Lines longer than max_line_bytes are bad and never held whole.");
    parser
        .def(py::init([](const std::string& format, double unit, bool keep_query,
                         std::string latency_field, std::string key_field, std::string id_field,
                         std::size_t key_texts, std::size_t max_line_bytes, bool strict) {
                 // Built behind a pointer because the mutex makes PyLogParser neither copyable nor
                 // movable.
                 return std::make_unique<PyLogParser>(
                     format,
                     options_of(unit, keep_query, std::move(latency_field), std::move(key_field),
                                std::move(id_field), key_texts, max_line_bytes, strict));
             }),
             py::arg("log_format"), py::kw_only(), py::arg("unit") = 0.0,
             py::arg("keep_query") = false, py::arg("latency_field") = "",
             py::arg("key_field") = "", py::arg("id_field") = "", py::arg("key_texts") = 16384,
             py::arg("max_line_bytes") = 1 << 20, py::arg("strict") = false,
             "`log_format`: combined (or common), json, csv or alb. `unit`: seconds per unit of\n"
             "the latency (0: the format's own, seconds except Traefik's Duration in ns).\n"
             "The field names replace the JSON and CSV defaults of their role. A strict parser\n"
             "reads nothing after its first bad line.")
        .def("feed", &PyLogParser::feed, py::arg("block"),
             "The complete lines of `block` (bytes or a byte buffer) as a LogBatch.")
        .def("finish", &PyLogParser::finish, "The last line, if the input did not end with one.")
        .def(
            "track",
            [](PyLogParser& self, const py::iterable& keys) {
                // Read in full before with_parser, since the iterable may run Python code.
                auto tracked = key_set(keys);
                self.with_parser([&tracked](LogParser& parser) { parser.track(tracked); });
            },
            py::arg("keys"), "Gather the latencies of these key hashes per key in each batch.")
        .def(
            "retain_texts",
            [](PyLogParser& self, const py::iterable& keys) {
                // Checked first so that the usual call costs little and leaves `keys` unread. The
                // lock is dropped between this check and the retaining below, so another thread's
                // feed may come in between.
                if (!self.with_parser([](LogParser& parser) { return parser.texts().crowded(); })) {
                    return;
                }
                // The keys are read before the lock is taken: reading them may run Python code.
                auto kept = key_set(keys);
                self.with_parser([&kept](LogParser& parser) { parser.retain_texts(kept); });
            },
            py::arg("keys"),
            "Once the table of key texts is half full, forget the texts of all other keys,\n"
            "making room for new ones.")
        .def(
            "key_text",
            [](PyLogParser& self, std::uint64_t key) -> py::object {
                // Copied under the lock, made a Python object after it.
                const auto text = self.with_parser([key](LogParser& parser) {
                    // The pointer is good only while the lock is held, hence the copy. An empty
                    // optional stands for a missing key, which keeps it distinct from a text that
                    // is empty.
                    const std::string* found = parser.texts().find(key);
                    return found == nullptr ? std::optional<std::string>()
                                            : std::optional<std::string>(*found);
                });
                return text ? py::object(py::bytes(*text)) : py::none();
            },
            py::arg("key"), "The first text seen for a key hash (up to 512 bytes), or None.")
        .def(
            "lines",
            [](PyLogParser& self) {
                return self.with_parser([](LogParser& parser) { return parser.lines(); });
            },
            "Lines ended so far.");

    module.def(
        "detect_log_format",
        [](const py::buffer& sample, std::string latency_field, std::string key_field,
           std::string id_field) -> py::object {
            const py::buffer_info view = sample.request();
            if (view.ndim > 1 || view.itemsize != 1) {
                throw py::type_error(
                    "detect_log_format takes bytes or a one-dimensional byte buffer");
            }
            // Only the field names and the unit are set, 0 being the format's own; the other
            // options keep their defaults.
            ParserOptions options;
            options.fields = {std::move(latency_field), std::move(key_field), std::move(id_field),
                              0.0};
            // The sample may be a file mapping too, so the guard is renewed before its bytes are
            // read.
            logs::detail::rearm_sigbus_guard();
            const auto format =
                logs::detect_format(std::string_view(static_cast<const char*>(view.ptr),
                                                     static_cast<std::size_t>(view.size)),
                                    options);
            // Both branches are wrapped as py::object because the conditional needs one common
            // type.
            return format ? py::object(py::str(std::string(logs::format_name(*format))))
                          : py::object(py::none());
        },
        py::arg("sample"), py::kw_only(), py::arg("latency_field") = "", py::arg("key_field") = "",
        py::arg("id_field") = "",
        "The format whose parser reads the most lines of `sample` (the start of a file, bytes or\n"
        "a byte buffer; its lines in the first 64 KB, and its first line however long):\n"
        "'combined', 'json', 'alb' or 'csv', or None when none reads any.");
}

}  // namespace tallyloom::ext
