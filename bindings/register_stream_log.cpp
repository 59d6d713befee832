/*
 * Exposes StreamLog to Python and ties its copying, pickling and rebuilding to one state
 * dictionary. stream_log_to_dict writes that dictionary for to_dict and for both pickling hooks;
 * stream_log_from_dict reads it inside `__setstate__`. from_dict and unpickling therefore follow
 * the same path: create an empty object with `__new__`, then fill it through `__setstate__`,
 * without running `__init__`.
 */
#include <pybind11/typing.h>

#include <cstdint>
#include <stream_log.hpp>
#include <string_view>

#include "batch_ingest.hpp"
#include "lifecycle.hpp"
#include "registration.hpp"
#include "state_dict.hpp"

namespace py = pybind11;

namespace tallyloom::bindings {

void register_stream_log(py::module_& module) {
    using Name = std::string_view;
    using Key = std::uint64_t;
    py::class_<StreamLog> cls(
        module, "StreamLog",
        "Streaming approximate analytics engine in constant memory.\n\n"
        "Tracks latency percentiles (DDSketch), event frequency (Count-Min),\n"
        "and cardinality (HyperLogLog) over unlimited events using ~93 KB.");
    // The first four parameters may be given by position; bin_limit needs its name, so a fifth
    // positional argument raises TypeError.
    cls.def(py::init<double, std::uint8_t, std::uint64_t, std::uint64_t, std::size_t>(),
            py::arg("relative_accuracy") = 0.01, py::arg("hll_precision") = 10,
            py::arg("cms_width") = 2048, py::arg("cms_depth") = 5, py::kw_only(),
            py::arg("bin_limit") = BoundedStore::kDefaultCapacity)
        .def("add_latency", &StreamLog::add_latency, py::arg("value"), "Add a latency measurement.")
        .def(
            "add_batch", [](StreamLog& self, py::object values) { ingest_batch(self, values); },
            py::arg("values"),
            "Bulk-add latency values from an iterable (fast path for numpy arrays).")
        .def("percentile", &StreamLog::percentile, py::arg("q"))
        .def("p50", &StreamLog::p50)
        .def("p95", &StreamLog::p95)
        .def("p99", &StreamLog::p99)
        .def("p999", &StreamLog::p999)
        .def("count_greater_than", &StreamLog::count_greater_than, py::arg("threshold"))
        // The string forms come first, so a str, bytes or bytearray never reaches the key form.
        .def("add_event", py::overload_cast<Name, std::int64_t>(&StreamLog::add_event),
             py::arg("name"), py::arg("count") = 1)
        .def("add_event", py::overload_cast<Key, std::int64_t>(&StreamLog::add_event),
             py::arg("key"), py::arg("count") = 1)
        .def("event_count", py::overload_cast<Name>(&StreamLog::event_count, py::const_),
             py::arg("name"))
        .def("event_count", py::overload_cast<Key>(&StreamLog::event_count, py::const_),
             py::arg("key"))
        .def("add_unique", py::overload_cast<Name>(&StreamLog::add_unique), py::arg("item"))
        .def("add_unique", py::overload_cast<Key>(&StreamLog::add_unique), py::arg("id"))
        .def("unique_count", &StreamLog::unique_count)
        .def("total_events", &StreamLog::total_events)
        .def("latency_count", &StreamLog::latency_count)
        .def("memory_bytes", &StreamLog::memory_bytes)
        .def("memory_kb", &StreamLog::memory_kb)
        .def("reset", &StreamLog::reset)
        .def("merge", &StreamLog::merge, py::arg("other"))
        .def("stats",
             [](const StreamLog& self) {
                 // One snapshot supplies the whole tuple. Python callers unpack it by position, so
                 // reordering or inserting an entry changes what they read; p95 is not among them.
                 const StreamLogStats stats = self.stats();
                 return py::make_tuple(stats.total_events, stats.memory_bytes, stats.memory_kb,
                                       stats.p50, stats.p99, stats.p999, stats.unique_count);
             })
        .def("memory_breakdown",
             [](const StreamLog& self) {
                 // The total is asked of the engine rather than added up from the three parts.
                 py::dict breakdown;
                 breakdown["latency"] = self.latency().memory_bytes();
                 breakdown["events"] = self.events().memory_bytes();
                 breakdown["uniques"] = self.uniques().memory_bytes();
                 breakdown["total"] = self.memory_bytes();
                 return breakdown;
             })
        .def("to_dict", &stream_log_to_dict);
    // A class method, so that a subclass rebuilds an object of its own class: made by its
    // __new__ and filled by StreamLog.__setstate__, as an unpickled object is.
    const py::cpp_function from_dict(
        [](const py::typing::Type<StreamLog>& of, const py::dict& state) {
            // At this point the Python object exists but holds no C++ StreamLog yet, so it must
            // not be used before the next call.
            py::object log = of.attr("__new__")(of);
            // Looked up on StreamLog itself, so a `__setstate__` overridden in a subclass is not
            // run here.
            py::type::of<StreamLog>().attr("__setstate__")(log, state);
            return py::typing::Union<StreamLog>(log);  // annotated as a StreamLog
        },
        py::name("from_dict"), py::arg("cls"), py::arg("state"), py::pos_only());
    // PyClassMethod_New returns a new reference, which steal adopts without another increment;
    // null means a Python error is already set. The wrapper makes Python pass the class as the
    // first argument, which def_static would not do.
    const auto class_method = py::reinterpret_steal<py::object>(PyClassMethod_New(from_dict.ptr()));
    if (!class_method) throw py::error_already_set();
    cls.attr("from_dict") = class_method;
    cls.def("__repr__", &StreamLog::text)
        // Pickling (and so multiprocessing and copy) goes through the state dictionary, at
        // every protocol: the reduction pickle uses from protocol 2 on, made explicit.
        .def("__reduce__",
             [](const py::object& self) -> py::tuple {
                 const auto& log = py::cast<const StreamLog&>(self);
                 // Unpickling calls `__newobj__` with the object's class, then hands the
                 // dictionary to `__setstate__`. Using the actual type rather than StreamLog keeps
                 // a subclass instance in its subclass.
                 return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                                       py::make_tuple(py::type::handle_of(self)),
                                       stream_log_to_dict(log));
             })
        .def(py::pickle(&stream_log_to_dict, &stream_log_from_dict));
    // `__init__` and `__setstate__` each put a C++ engine into the Python object, so both names go
    // through the same helper, once py::init and py::pickle have defined them.
    call_once_per_object(cls, "__init__");
    call_once_per_object(cls, "__setstate__");
}

}  // namespace tallyloom::bindings
