#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ddsketch.hpp>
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
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lifecycle.hpp"
#include "native_registration.hpp"

namespace py = pybind11;

namespace tallyloom::ext {
namespace {

using logs::LogBatch;
using logs::LogParser;
using logs::ParserOptions;

// The names of the fields to read, each empty for its role's defaults.
struct FieldArgs {
    std::string latency;
    std::string key;
    std::string client;
    std::string status;
    std::string time;
    std::string method;
    std::string path;
};

logs::FieldNames fields_of(FieldArgs args, double unit) {
    if (!args.key.empty() && (!args.method.empty() || !args.path.empty())) {
        throw py::value_error(
            "LogParser: key_field names the whole key; give it or method_field and path_field, "
            "not both");
    }
    return {std::move(args.latency), std::move(args.key),
            std::move(args.client),  unit,
            std::move(args.status),  std::move(args.time),
            std::move(args.method),  std::move(args.path)};
}

ParserOptions options_of(double unit, bool keep_query, FieldArgs fields, std::size_t key_texts,
                         std::size_t max_line_bytes, bool strict) {
    if (!(unit >= 0.0) || !std::isfinite(unit)) {
        throw py::value_error("LogParser: unit must be a finite number of seconds, or 0");
    }
    if (key_texts == 0 || max_line_bytes < LogBatch::kBadLineBytes) {
        throw py::value_error("LogParser: key_texts must be positive and max_line_bytes >= 200");
    }
    ParserOptions options;
    options.fields = fields_of(std::move(fields), unit);
    options.keep_query = keep_query;
    options.key_texts = key_texts;
    options.max_line_bytes = max_line_bytes;
    options.strict = strict;
    return options;
}

logs::Format format_of(const std::string& name) {
    const auto format = logs::format_named(name);
    if (!format) {
        throw py::value_error("LogParser: format must be " + logs::format_names_listed() +
                              ", not " + name);
    }
    return *format;
}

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
    PyLogParser(logs::Format format, const ParserOptions& options) : parser_(format, options) {
        if (format == logs::Format::json || format == logs::Format::csv) {
            field_names_ = logs::names_by_role(options.fields);
        }
    }

    LogBatch feed(const py::buffer& block) {
        return feed_then(block, [](const LogBatch&) {});
    }

    // The batch of `block`, which `then` takes before the GIL is held again.
    template <typename Then>
    LogBatch feed_then(const py::buffer& block, Then&& then) {
        const py::buffer_info view = block.request();
        if (view.ndim > 1 || view.itemsize != 1) {
            throw py::type_error("LogParser.feed takes bytes or a one-dimensional byte buffer");
        }
        LogBatch batch;
        {
            const py::gil_scoped_release unlocked;
            const std::scoped_lock guard(lock_);
            // The block may be a file mapping: its bus-error guard holds whatever handler was
            // installed since.
            logs::detail::rearm_sigbus_guard();
            parser_.feed(std::string_view(static_cast<const char*>(view.ptr),
                                          static_cast<std::size_t>(view.size)),
                         batch);
            then(batch);
        }
        return batch;
    }

    // Runs `use` on the parser, holding its lock.
    template <typename Use>
    decltype(auto) with_parser(Use&& use) {
        const std::scoped_lock guard(lock_);
        return use(parser_);
    }

    LogBatch finish() {
        return finish_then([](const LogBatch&) {});
    }

    template <typename Then>
    LogBatch finish_then(Then&& then) {
        LogBatch batch;
        with_parser([&](LogParser& parser) {
            parser.finish(batch);
            then(batch);
        });
        return batch;
    }

    // Role name to its fields, for the formats whose fields have names.
    py::dict field_names() const {
        py::dict names;
        for (std::size_t role = 0; role < logs::kCountedRoles; ++role) {
            if (field_names_[role].empty()) continue;
            names[py::str(std::string(logs::kCountedRoleNames[role]))] =
                py::cast(field_names_[role]);
        }
        return names;
    }

private:
    LogParser parser_;
    std::mutex lock_;
    std::array<std::vector<std::string>, logs::kCountedRoles> field_names_;
};

// The batch into the log, TopK, timeline and the sketches `endpoints` (key hash to DDSketch)
// already has, all or nothing; then the latencies of each key new to the ranking into a sketch
// made by `new_endpoint()`. The sketches are read from the dict itself and held, so that Python
// code run before they take their latencies (new_endpoint(), say) cannot free one.
std::size_t feed_batch(const LogBatch& batch, StreamLog& log, TopK& top, Timeline& timeline,
                       const py::dict& endpoints, const py::object& new_endpoint) {
    std::vector<py::object> held;
    std::vector<logs::EndpointLatencies> existing;
    std::vector<const logs::KeyCount*> without;
    for (const logs::KeyCount& entry : batch.key_counts) {
        if (entry.latencies.empty()) continue;
        PyObject* sketch = PyDict_GetItemWithError(endpoints.ptr(), py::int_(entry.key).ptr());
        if (sketch == nullptr) {
            if (PyErr_Occurred() != nullptr) throw py::error_already_set();
            without.push_back(&entry);
            continue;
        }
        held.push_back(py::reinterpret_borrow<py::object>(sketch));
        existing.push_back({&held.back().cast<DDSketch&>(), &entry.latencies});
    }
    DDSketch::KeyedBatch keyed;
    const std::size_t fresh = logs::ingest(batch, log, top, timeline, existing, keyed);
    std::vector<logs::EndpointLatencies> entered;
    for (const logs::KeyCount* entry : without) {
        char bytes[8];
        if (!top.monitors(integer_key(entry->key, bytes))) continue;
        held.push_back(new_endpoint());
        entered.push_back({&held.back().cast<DDSketch&>(), &entry->latencies});
        const py::int_ key(entry->key);
        if (PyDict_SetItem(endpoints.ptr(), key.ptr(), held.back().ptr()) != 0) {
            throw py::error_already_set();
        }
    }
    logs::ingest_endpoints(entered, keyed);
    return fresh;
}

// The sketches one reading thread fills: copies of a summary's, owned here, so that a block is
// parsed and added with the GIL released (no Python code can reach them meanwhile). Each
// endpoint the TopK monitors has its own latency sketch, as in feed_batch. Read back as copies.
class PyLogPart {
public:
    PyLogPart(const StreamLog& log, const TopK& top, const Timeline& timeline,
              const DDSketch& new_endpoint)
        : log_(log), top_(top), timeline_(timeline), new_endpoint_(new_endpoint) {}

    // (batch, how many of its keys the TopK did not monitor before), as LogBatch.feed.
    py::tuple feed(PyLogParser& parser, const py::buffer& block) {
        std::size_t fresh = 0;
        LogBatch batch =
            parser.feed_then(block, [&](const LogBatch& parsed) { fresh = add(parsed); });
        return py::make_tuple(std::move(batch), fresh);
    }

    // The same for the parser's last line, when the input did not end with one.
    py::tuple finish(PyLogParser& parser) {
        std::size_t fresh = 0;
        LogBatch batch = parser.finish_then([&](const LogBatch& parsed) { fresh = add(parsed); });
        return py::make_tuple(std::move(batch), fresh);
    }

    std::vector<std::uint64_t> monitored() {
        const std::scoped_lock guard(lock_);
        std::vector<std::uint64_t> keys;
        for (const TopKEntry& entry : top_.top(top_.size())) {
            if (entry.kind == KeyKind::integer) keys.push_back(integer_of(entry.bytes));
        }
        return keys;
    }

    py::object log() { return copied(log_); }
    py::object top() { return copied(top_); }
    py::object timeline() { return copied(timeline_); }

    py::dict endpoints() {
        const std::scoped_lock guard(lock_);
        py::dict copies;
        for (const auto& [key, sketch] : endpoints_)
            copies[py::int_(key)] = py::cast(DDSketch(sketch));
        return copies;
    }

private:
    // A copy of one of the parts, made while no thread adds to it.
    template <typename Part>
    py::object copied(const Part& part) {
        const std::scoped_lock guard(lock_);
        return py::cast(Part(part));
    }

    std::size_t add(const LogBatch& batch) {
        const std::scoped_lock guard(lock_);
        std::vector<logs::EndpointLatencies> existing;
        std::vector<const logs::KeyCount*> without;
        for (const logs::KeyCount& entry : batch.key_counts) {
            if (entry.latencies.empty()) continue;
            const auto found = endpoints_.find(entry.key);
            if (found == endpoints_.end()) {
                without.push_back(&entry);
            } else {
                existing.push_back({&found->second, &entry.latencies});
            }
        }
        DDSketch::KeyedBatch keyed;
        const std::size_t fresh = logs::ingest(batch, log_, top_, timeline_, existing, keyed);
        std::vector<logs::EndpointLatencies> entered;
        for (const logs::KeyCount* entry : without) {
            if (!monitors(entry->key)) continue;
            DDSketch& sketch = endpoints_.emplace(entry->key, new_endpoint_).first->second;
            entered.push_back({&sketch, &entry->latencies});
        }
        logs::ingest_endpoints(entered, keyed);
        // Keys that left the ranking take their sketches with them.
        if (fresh > 0) {
            std::erase_if(endpoints_, [this](const auto& item) { return !monitors(item.first); });
        }
        return fresh;
    }

    bool monitors(std::uint64_t key) const {
        char bytes[8];
        return top_.monitors(integer_key(key, bytes));
    }

    StreamLog log_;
    TopK top_;
    Timeline timeline_;
    DDSketch new_endpoint_;
    std::unordered_map<std::uint64_t, DDSketch> endpoints_;
    std::mutex lock_;
};

py::object time_range(const LogBatch& batch) {
    if (batch.earliest > batch.latest) return py::none();
    return py::make_tuple(batch.earliest, batch.latest);
}

py::dict columns_of(const LogBatch& batch) {
    py::dict columns;
    columns["latency"] = py::cast(batch.latency);
    columns["timestamp"] = py::cast(batch.timestamp);
    columns["key"] = py::cast(batch.key);
    columns["client"] = py::cast(batch.client);
    columns["status"] = py::cast(batch.status);
    return columns;
}

py::dict fields_seen_of(const LogBatch& batch) {
    const auto counts = logs::fields_seen(batch);
    py::dict seen;
    for (std::size_t role = 0; role < logs::kCountedRoles; ++role) {
        seen[py::str(std::string(logs::kCountedRoleNames[role]))] = counts[role];
    }
    return seen;
}

py::list bad_lines_of(const LogBatch& batch) {
    py::list lines;
    for (const logs::BadLine& line : batch.bad_lines) {
        lines.append(py::make_tuple(line.number, py::bytes(line.text)));
    }
    return lines;
}

}  // namespace

void register_log_parser(py::module_& module) {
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
            "Lines that are not requests: blank lines, a CSV header.")
        .def_property_readonly(
            "status_classes",
            [](const LogBatch& b) {
                return std::vector<std::uint64_t>(b.status_classes.begin(), b.status_classes.end());
            },
            "Requests per status class: [no status, 1xx, 2xx, 3xx, 4xx, 5xx].")
        .def_property_readonly("bad_lines", &bad_lines_of,
                               "The first bad lines, as (line number, first 200 bytes).")
        .def_property_readonly(
            "fields_seen", &fields_seen_of,
            "Parsed lines with a value for each role: {'latency', 'time', 'client', 'status',\n"
            "'key'} to a count.")
        .def("time_range", &time_range,
             "(earliest, latest) timestamp in seconds since the epoch, or None.")
        .def("columns", &columns_of,
             "The columns as lists: latency (s, NaN when none), timestamp (s, NaN when none),\n"
             "key (FNV-1a 64 of the key's bytes), client (the hash HyperLogLog gives the\n"
             "client's bytes) and status (0 when none).")
        .def("feed", &feed_batch, py::arg("log"), py::arg("top"), py::arg("timeline"),
             py::arg("endpoints"), py::arg("new_endpoint"),
             "Add the batch to a StreamLog (latencies and clients), a TopK (keys, as ints), a\n"
             "Timeline (timestamp, latency, 5xx as error) and the DDSketch of each key in\n"
             "`endpoints` (key hash to sketch), all or nothing; then the latencies of each key\n"
             "the TopK monitors and `endpoints` lacks to a sketch made by new_endpoint(), which\n"
             "must make them with the log's accuracy and bin limit. Returns how many of the\n"
             "batch's keys the TopK did not monitor before (0: it monitors the same keys as\n"
             "before).")
        .def(
            "count_over",
            [](const LogBatch& b, double threshold) {
                return static_cast<std::uint64_t>(
                    std::count_if(b.latency.begin(), b.latency.end(),
                                  [threshold](double latency) { return latency > threshold; }));
            },
            py::arg("threshold"), "Requests whose latency is greater than `threshold` seconds.")
        .def_property_readonly(
            "out_of_range", [](const LogBatch& b) { return b.out_of_range; },
            "Requests whose timestamp lay far outside the rest of the block's, set apart: they\n"
            "count everywhere but in the timeline and the time range.")
        .def(
            "latency_range",
            [](const LogBatch& b) -> py::object {
                if (b.fastest > b.slowest) return py::none();
                return py::make_tuple(b.fastest, b.slowest);
            },
            "(smallest, largest) latency in seconds, or None when no line had one.");

    py::class_<PyLogParser> parser(
        module, "LogParser",
        "Turns blocks of access-log bytes into LogBatch columns, one format per parser.\n\n"
        "A block may end anywhere: the partial last line is kept for the next block, and\n"
        "finish() ends it. Lines longer than max_line_bytes are bad and never held whole.");
    parser
        .def(py::init([](const std::string& format, double unit, bool keep_query,
                         std::string latency_field, std::string key_field, std::string id_field,
                         std::size_t key_texts, std::size_t max_line_bytes, bool strict,
                         std::string status_field, std::string time_field, std::string method_field,
                         std::string path_field) {
                 FieldArgs fields{std::move(latency_field), std::move(key_field),
                                  std::move(id_field),      std::move(status_field),
                                  std::move(time_field),    std::move(method_field),
                                  std::move(path_field)};
                 return std::make_unique<PyLogParser>(
                     format_of(format), options_of(unit, keep_query, std::move(fields), key_texts,
                                                   max_line_bytes, strict));
             }),
             py::arg("log_format"), py::kw_only(), py::arg("unit") = 0.0,
             py::arg("keep_query") = false, py::arg("latency_field") = "",
             py::arg("key_field") = "", py::arg("id_field") = "", py::arg("key_texts") = 16384,
             py::arg("max_line_bytes") = 1 << 20, py::arg("strict") = false,
             py::arg("status_field") = "", py::arg("time_field") = "", py::arg("method_field") = "",
             py::arg("path_field") = "",
             "`log_format`: combined (or common), json, csv, alb or traefik. `unit`: seconds per\n"
             "unit of the latency (0: the format's own, seconds except Traefik's Duration in ns;\n"
             "Traefik's text durations say their unit). The field names replace the JSON and CSV\n"
             "defaults of their role; a named method or path makes the key of the two, and a\n"
             "named key goes with neither. A strict parser reads nothing after its first bad\n"
             "line.")
        .def("feed", &PyLogParser::feed, py::arg("block"),
             "The complete lines of `block` (bytes or a byte buffer) as a LogBatch.")
        .def("finish", &PyLogParser::finish, "The last line, if the input did not end with one.")
        .def(
            "retain_texts",
            [](PyLogParser& self, const py::iterable& keys) {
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
            "Lines ended so far.")
        .def_property_readonly(
            "field_names", &PyLogParser::field_names,
            "For JSON and CSV, each role of LogBatch.fields_seen to the fields it reads, in\n"
            "order of preference; empty for the formats whose fields are found by place.");

    parser.def(
        "restart",
        [](PyLogParser& self, bool at_input_start) {
            self.with_parser([at_input_start](LogParser& p) { p.restart(at_input_start); });
        },
        py::arg("at_input_start"),
        "Read on from the start of a line elsewhere in the input, numbering lines from 1 again\n"
        "(a line cut short before is dropped); only the input's first line may start with a\n"
        "byte-order mark. The key texts stay.");

    py::class_<PyLogPart>(
        module, "LogPart",
        "Copies of a summary's StreamLog, TopK and Timeline, and the latency sketch of each\n"
        "endpoint the TopK monitors, that one thread fills: a block is parsed and added with\n"
        "the GIL released. The parts are read back as copies.")
        .def(py::init<const StreamLog&, const TopK&, const Timeline&, const DDSketch&>(),
             py::arg("log"), py::arg("top"), py::arg("timeline"), py::arg("new_endpoint"),
             "`new_endpoint`: a sketch whose accuracy and bin limit each endpoint's takes.")
        .def("feed", &PyLogPart::feed, py::arg("parser"), py::arg("block"),
             "The complete lines of `block`, parsed by `parser` and added as LogBatch.feed adds\n"
             "them: (the LogBatch, how many of its keys the TopK did not monitor before).")
        .def("finish", &PyLogPart::finish, py::arg("parser"),
             "The parser's last line, when the input did not end with one, added the same way.")
        .def("monitored", &PyLogPart::monitored, "The integer keys the TopK monitors.")
        .def("log", &PyLogPart::log, "A copy of the StreamLog.")
        .def("top", &PyLogPart::top, "A copy of the TopK.")
        .def("timeline", &PyLogPart::timeline, "A copy of the Timeline.")
        .def("endpoints", &PyLogPart::endpoints, "Endpoint key hash to its latency sketch.");

    module.def(
        "detect_log_format",
        [](const py::buffer& sample, std::string latency_field, std::string key_field,
           std::string id_field, std::string status_field, std::string time_field,
           std::string method_field, std::string path_field) -> py::object {
            const py::buffer_info view = sample.request();
            if (view.ndim > 1 || view.itemsize != 1) {
                throw py::type_error(
                    "detect_log_format takes bytes or a one-dimensional byte buffer");
            }
            ParserOptions options;
            options.fields =
                fields_of({std::move(latency_field), std::move(key_field), std::move(id_field),
                           std::move(status_field), std::move(time_field), std::move(method_field),
                           std::move(path_field)},
                          0.0);
            logs::detail::rearm_sigbus_guard();
            const auto format =
                logs::detect_format(std::string_view(static_cast<const char*>(view.ptr),
                                                     static_cast<std::size_t>(view.size)),
                                    options);
            return format ? py::object(py::str(std::string(logs::format_name(*format))))
                          : py::object(py::none());
        },
        py::arg("sample"), py::kw_only(), py::arg("latency_field") = "", py::arg("key_field") = "",
        py::arg("id_field") = "", py::arg("status_field") = "", py::arg("time_field") = "",
        py::arg("method_field") = "", py::arg("path_field") = "",
        "The format whose parser reads the most lines of `sample` (the start of a file, bytes or\n"
        "a byte buffer; its lines in the first 64 KB, and its first line however long):\n"
        "'traefik', 'combined', 'json', 'alb' or 'csv', or None when none reads any.");
}

}  // namespace tallyloom::ext
