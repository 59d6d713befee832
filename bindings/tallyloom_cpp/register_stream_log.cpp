/*
 * Exposes StreamLog, which combines a latency sketch, an event counter and a distinct counter
 * behind one Python class. Latencies, events and unique identifiers enter by separate methods, and
 * each query reads the part that its kind of data went into. Events and identifiers may be texts
 * or unsigned 64-bit keys, so those methods are bound as pairs of overloads, text first. The bulk
 * methods and fast paths come last and lead to the same parts of the log as the single adds.
 */
#include <cstdint>
#include <stream_log.hpp>
#include <string_view>

#include "batch_ingest.hpp"
#include "fast_calls.hpp"
#include "key_ingest.hpp"
#include "lifecycle.hpp"
#include "state_bytes.hpp"
#include "state_dict.hpp"
#include "state_protocol.hpp"
#include "tallyloom_cpp_registration.hpp"

namespace py = pybind11;

namespace tallyloom::bindings {

// The aliases name the two kinds of item in the overload_cast calls below, which pick one of
// several C++ methods of the same name. pybind11 tries overloads in the order they are defined: an
// int does not load as a string_view and falls through to the Key form, where a negative one fails
// too, so event_count(-1) raises TypeError.
void register_stream_log(py::module_& module) {
    using Name = std::string_view;
    using Key = std::uint64_t;
    py::class_<StreamLog> cls(
        module, "StreamLog",
        "Streaming approximate analytics engine in constant memory.\n\n"
        "Tracks latency percentiles (DDSketch), event frequency (Count-Min),\n"
        "and cardinality (HyperLogLog) over unlimited events using ~93 KB.");
    // The argument names must follow the order of the constructor's parameters. Width and depth
    // have the same type, so the compiler would not notice them swapped. The default precision is
    // 10, not the 14 of a separate HyperLogLog: 1,024 registers and a standard error of 1.04 / 32,
    // about 3.3 per cent. bin_limit must be passed by name.
    cls.def(py::init<double, std::uint8_t, std::uint64_t, std::uint64_t, std::size_t>(),
            py::arg("relative_accuracy") = 0.01, py::arg("hll_precision") = 10,
            py::arg("cms_width") = 2048, py::arg("cms_depth") = 5, py::kw_only(),
            py::arg("bin_limit") = BoundedStore::kDefaultCapacity)
        .def("add_latency", &StreamLog::add_latency, py::arg("value"), "Add a latency measurement.")
        .def(
            "add_batch",
            [](StreamLog& self, const py::object& values) { ingest_batch(self, values); },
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
                 // One call supplies the whole tuple, so its fields come from the same snapshot.
                 const StreamLogStats stats = self.stats();
                 // Callers unpack by position, so this order is part of the interface: a field
                 // inserted in the middle would shift the ones after it. There is no p95 here; it
                 // has its own method.
                 return py::make_tuple(stats.total_events, stats.memory_bytes, stats.memory_kb,
                                       stats.p50, stats.p99, stats.p999, stats.unique_count);
             })
        .def("memory_breakdown",
             [](const StreamLog& self) {
                 // A new dictionary for each call, so a caller may change it without affecting the
                 // log.
                 py::dict breakdown;
                 breakdown["latency"] = self.latency().memory_bytes();
                 breakdown["events"] = self.events().memory_bytes();
                 breakdown["uniques"] = self.uniques().memory_bytes();
                 // Asked of the log itself, not summed from the three entries, so it agrees with
                 // memory_bytes().
                 breakdown["total"] = self.memory_bytes();
                 return breakdown;
             })
        .def("to_dict", &stream_log_to_dict);
    def_from_dict(cls, &stream_log_from_dict);
    // The bounds on unique identifiers are rounded inwards because the true count is a whole
    // number: an interval of 97.3 to 104.8 can only hold 98 to 104. For percentile_bounds, q = 0.5
    // over 5 latencies means rank ceil(2.5) = 3.
    cls.def("__repr__", &StreamLog::text)
        .def("unique_count_unbiased", &StreamLog::unique_count_unbiased,
             "The distinct identifiers added, by Ertl's improved estimator (2017).\n\n"
             "Unlike unique_count(), which switches from linear counting at 2.5 *\n"
             "2**hll_precision identifiers and overcounts by a few standard errors just past\n"
             "that, it has no bias there. Rounded half up.\n\n"
             "Example: log.unique_count_unbiased()")
        .def("unique_count_bounds", &StreamLog::unique_count_bounds, py::arg("confidence") = 0.95,
             "The distinct identifiers added, at least and at most (low, high), with at least\n"
             "the given probability: HyperLogLog.estimate_bounds rounded inwards.\n"
             "Raises ValueError unless 0 < confidence < 1.\n\n"
             "Example: low, high = log.unique_count_bounds(0.99)")
        // The string forms come first, as for event_count.
        .def("event_count_bounds",
             py::overload_cast<Name, double>(&StreamLog::event_count_bounds, py::const_),
             py::arg("name"), py::arg("confidence") = 0.95,
             "The counts (low, high) the event (a name, or an unsigned 64-bit key) may truly\n"
             "have, with at least the given probability: CountMinSketch.count_bounds.\n"
             "high is event_count(), which never undercounts.\n"
             "Raises ValueError unless 0 < confidence < 1.\n\n"
             "Example: low, high = log.event_count_bounds(\"login\")")
        .def("event_count_bounds",
             py::overload_cast<Key, double>(&StreamLog::event_count_bounds, py::const_),
             py::arg("key"), py::arg("confidence") = 0.95)
        .def("percentile_bounds", &StreamLog::percentile_bounds, py::arg("q"),
             "The interval (low, high) the true latency of rank ceil(q * latency_count())\n"
             "lies in, given relative_accuracy: DDSketch.quantile_bounds. It always holds;\n"
             "percentile(q) is within relative_accuracy of that latency but may lie just\n"
             "outside the bounds, and outside the smallest and largest latency.\n"
             "Raises ValueError for a q that is not finite.\n\n"
             "Example: low, high = log.percentile_bounds(0.99)");
    // Texts and integer keys each go where add_event would send them; the example adds 3 to one
    // event and 1 to the other.
    def_add_keys(cls, "add_events", &StreamLog::add_events,
                 "Add many events at once: as add_event for each key with its count.",
                 "log.add_events([\"GET /\", \"POST /\"], counts=[3, 1])");
    // Integers go through add_uniques and hashed texts through add_unique_hashes, matching the
    // split in the HyperLogLog binding.
    def_add_items(cls, "add_uniques", "ids", &StreamLog::add_uniques, &StreamLog::add_unique_hashes,
                  "Add many unique items at once: as add_unique for each.",
                  "log.add_uniques(np.array([7, 42, 7], dtype=np.uint64))");
    add_fast_path<StreamLog, &add_float<StreamLog, &StreamLog::add_latency>>(cls, "add_latency");
    // Both item slots are filled, as add_event takes texts and keys alike. The same name can stand
    // in both because the type of each template parameter selects the overload.
    add_fast_path<StreamLog, &add_counted_item<StreamLog, &StreamLog::add_event, &as_key,
                                               &StreamLog::add_event>>(cls, "add_event");
    // The text hash passes through fmix64 before add_unique_hash, as for HyperLogLog's add_string,
    // while an integer goes to add_unique as it is.
    add_fast_path<StreamLog, &add_item<StreamLog, &StreamLog::add_unique_hash, &fmix64,
                                       &StreamLog::add_unique>>(cls, "add_unique");
    // Must come after py::init, which defines the __init__ named here.
    call_once_per_object(cls, "__init__");
    // These are the functions behind to_dict and from_dict plus the bytes pair, so a change to the
    // dictionary layout reaches this use as well.
    def_travel(cls, Travel<StreamLog>{&stream_log_to_dict, &stream_log_from_dict,
                                      &stream_log_to_bytes, &stream_log_from_bytes});
}

}  // namespace tallyloom::bindings
