/*
 * Exposes DDSketch to Python: construction, single and bulk adds, quantiles with their bounds,
 * merging, and state as a dictionary or bytes. Values arrive through add or through ingest_batch,
 * and end up as counts per logarithmic key in a BoundedStore for each sign, which the quantile
 * methods then read. The constructor and add are defined first, because later steps refer to them
 * by name.
 */
#include <ddsketch.hpp>

#include "batch_ingest.hpp"
#include "fast_calls.hpp"
#include "lifecycle.hpp"
#include "sketch_text.hpp"
#include "state_bytes.hpp"
#include "state_dict.hpp"
#include "state_protocol.hpp"
#include "tallyloom_cpp_registration.hpp"

namespace py = pybind11;

namespace tallyloom::bindings {

void register_ddsketch(py::module_& module) {
    py::class_<DDSketch> cls(module, "DDSketch",
                             "Logarithmic quantile sketch. O(1) memory for any percentile.");
    // Past kw_only an argument must be named: DDSketch(0.01, 512) raises TypeError, DDSketch(0.01,
    // bin_limit=512) does not. The limit caps the bins of one sign, 1024 by default. The repr
    // leaves it out when it equals the same constant, so the two stay in step. The add_batch
    // lambda fixes the sketch type for ingest_batch, which also serves StreamLog.
    cls.def(py::init<double, std::size_t>(), py::arg("relative_accuracy") = 0.01, py::kw_only(),
            py::arg("bin_limit") = BoundedStore::kDefaultCapacity)
        .def("add", &DDSketch::add, py::arg("value"), "Add a single observation.")
        .def(
            "add_batch",
            [](DDSketch& self, const py::object& values) { ingest_batch(self, values); },
            py::arg("values"), "Bulk-add values from an iterable (fast path for numpy arrays).")
        .def("quantile", &DDSketch::quantile, py::arg("q"))
        .def("min", &DDSketch::min)
        .def("max", &DDSketch::max)
        .def("count", &DDSketch::count)
        .def("memory_bytes", &DDSketch::memory_bytes)
        .def("merge", &DDSketch::merge, py::arg("other"))
        .def("reset", &DDSketch::reset)
        .def("to_dict", &ddsketch_to_dict,
             "The sketch's state as plain data, for from_dict(), JSON or any store.\n\n"
             "A StreamLog state's \"latency\" section with a \"version\" entry: \"alpha\",\n"
             "\"zero_count\", \"count\", \"min\" and \"max\" (None while empty), \"positive\" and\n"
             "\"negative\" (bin index as a decimal string -> count) and, when not the default,\n"
             "\"bin_limit\". Each call returns new objects.\n\n"
             "Example: DDSketch.from_dict(sketch.to_dict()) == sketch");
    def_from_dict(cls, &ddsketch_from_dict,
                  "Rebuild a sketch from to_dict()'s dictionary (or a StreamLog's \"latency\"\n"
                  "section), as an object of the class it is called on.\n\n"
                  "Every field is checked before anything is built. Raises KeyError for a\n"
                  "missing field, RuntimeError for a value of the wrong type, TypeError for a\n"
                  "section that is not a dict, and ValueError for an inconsistent state.\n\n"
                  "Example: DDSketch.from_dict(json.loads(text))");
    // The division follows from measuring the error against the true value v: |r - v| <= alpha * v
    // puts v between r / (1 + alpha) and r / (1 - alpha). With alpha 0.01 and r = 100 that is
    // about 99.01 to 101.01. For q = 0.99 and 250 values the rank is ceil(247.5) = 248.
    cls.def("quantile_bounds", &DDSketch::quantile_bounds, py::arg("q"),
            "The interval (low, high) the true value of rank ceil(q * count()) lies in.\n\n"
            "quantile(q) estimates that value from its bin's representative r; every value\n"
            "lies within relative_accuracy (plus rounding) of r, so the true one lies in\n"
            "[r / (1 + alpha), r / (1 - alpha)], cut to [min(), max()]. It always holds.\n"
            "At q <= 0, q >= 1, for zeros and on an empty sketch (0.0) the answer is exact.\n"
            "quantile(q) is within alpha of the true value but, being the representative,\n"
            "may lie just outside these bounds, and outside [min(), max()].\n"
            "Raises ValueError for a q that is not finite.\n\n"
            "Example: low, high = sketch.quantile_bounds(0.99)")
        .def("__repr__", &ddsketch_text);
    // Names the same DDSketch::add that the def above binds, so both routes add a value alike.
    add_fast_path<DDSketch, &add_float<DDSketch, &DDSketch::add>>(cls, "add");
    // Refers to __init__ by name, so it must follow the py::init definition.
    call_once_per_object(cls, "__init__");
    def_travel(cls, Travel<DDSketch>{&ddsketch_to_dict, &ddsketch_from_dict, &ddsketch_to_bytes,
                                     &ddsketch_from_bytes});
}

}  // namespace tallyloom::bindings
