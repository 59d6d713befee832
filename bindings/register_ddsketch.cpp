/*
 * Exposes DDSketch to Python, for single values and for whole batches. Single values go straight
 * to the sketch, while batches pass through ingest_batch, which receives the sketch and the
 * untouched Python object.
 */
#include <ddsketch.hpp>

#include "batch_ingest.hpp"
#include "lifecycle.hpp"
#include "registration.hpp"

namespace py = pybind11;

namespace tallyloom::bindings {

void register_ddsketch(py::module_& module) {
    py::class_<DDSketch> cls(module, "DDSketch",
                             "Logarithmic quantile sketch. O(1) memory for any percentile.");
    // bin_limit is keyword-only: DDSketch(0.02, 512) raises TypeError, DDSketch(0.02,
    // bin_limit=512) is accepted. Its default is converted to a Python int here, at registration.
    cls.def(py::init<double, std::size_t>(), py::arg("relative_accuracy") = 0.01, py::kw_only(),
            py::arg("bin_limit") = BoundedStore::kDefaultCapacity)
        .def("add", &DDSketch::add, py::arg("value"), "Add a single observation.")
        .def(
            "add_batch", [](DDSketch& self, py::object values) { ingest_batch(self, values); },
            py::arg("values"), "Bulk-add values from an iterable (fast path for numpy arrays).")
        .def("quantile", &DDSketch::quantile, py::arg("q"))
        .def("min", &DDSketch::min)
        .def("max", &DDSketch::max)
        .def("count", &DDSketch::count)
        .def("memory_bytes", &DDSketch::memory_bytes)
        .def("merge", &DDSketch::merge, py::arg("other"))
        .def("reset", &DDSketch::reset);
    call_once_per_object(cls, "__init__");
    refuse_pickling(cls);
}

}  // namespace tallyloom::bindings
