/*
 * Exposes HyperLogLog to Python, with separately named methods for adding strings and integers.
 */
#include "hyperloglog.hpp"
#include "lifecycle.hpp"
#include "registration.hpp"

namespace py = pybind11;

namespace tallyloom::bindings {

void register_hyperloglog(py::module_& module) {
    py::class_<HyperLogLog> cls(module, "HyperLogLog",
                                "Probabilistic cardinality estimator. O(1) memory.");
    // The precision must fit in 8 bits to reach the constructor: pybind11 answers 256 or -1 with
    // TypeError, whereas 255 is passed on for the constructor to judge.
    cls.def(py::init<std::uint8_t>(), py::arg("precision") = 14)
        .def("add_string", &HyperLogLog::add_string, py::arg("item"), "Add a string item.")
        .def("add_int", &HyperLogLog::add_int, py::arg("id"), "Add a uint64 item.")
        .def("estimate", &HyperLogLog::estimate)
        .def("memory_bytes", &HyperLogLog::memory_bytes)
        .def("precision", &HyperLogLog::precision)
        .def("merge", &HyperLogLog::merge, py::arg("other"))
        .def("reset", &HyperLogLog::reset);
    call_once_per_object(cls, "__init__");
    refuse_pickling(cls);
}

}  // namespace tallyloom::bindings
