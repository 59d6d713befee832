/*
 * Exposes CountMinSketch to Python, binding its methods directly with no conversion code in
 * between. Strings and integer keys have separate method names, so the caller picks the form and
 * no overload resolution takes place.
 */
#include "count_min_sketch.hpp"
#include "lifecycle.hpp"
#include "registration.hpp"

namespace py = pybind11;

namespace tallyloom::bindings {

void register_count_min_sketch(py::module_& module) {
    py::class_<CountMinSketch> cls(module, "CountMinSketch",
                                   "Probabilistic frequency estimator. Never underestimates.");
    // Both sizes are unsigned 64-bit, so pybind11 rejects a negative int with TypeError before the
    // constructor runs.
    cls.def(py::init<std::uint64_t, std::uint64_t>(), py::arg("width") = 2048, py::arg("depth") = 5)
        .def("add_string", &CountMinSketch::add_string, py::arg("item"), py::arg("count") = 1)
        .def("add_int", &CountMinSketch::add_int, py::arg("key"), py::arg("count") = 1)
        .def("estimate_string", &CountMinSketch::estimate_string, py::arg("item"))
        .def("estimate_int", &CountMinSketch::estimate_int, py::arg("key"))
        .def("total_count", &CountMinSketch::total_count)
        .def("width", &CountMinSketch::width)
        .def("depth", &CountMinSketch::depth)
        .def("memory_bytes", &CountMinSketch::memory_bytes)
        .def("merge", &CountMinSketch::merge, py::arg("other"))
        .def("reset", &CountMinSketch::reset);
    // Comes after py::init, which is what defines `__init__` on the class.
    call_once_per_object(cls, "__init__");
    refuse_pickling(cls);
}

}  // namespace tallyloom::bindings
