/*
 * Builds the Python extension module from two registration functions and supplies a pickle
 * reduction that rests on an object's own __getstate__.
 */
#include <pybind11/pybind11.h>

#include "registration.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_native, module, py::multiple_interpreters::not_supported()) {
    module.doc() =
        "tallyloom native additions: heavy hitters (TopK) and latency over time (Timeline)";
    tallyloom::ext::register_top_k(module);
    tallyloom::ext::register_timeline(module);
}

namespace tallyloom::ext {

// Unpickling calls __new__ with the type alone, then applies the state; type::of keeps a
// subclass's own type.
py::tuple reduce_through_state(const py::object& self) {
    const py::object new_object = py::module_::import("copyreg").attr("__newobj__");
    return py::make_tuple(new_object, py::make_tuple(py::type::of(self)),
                          self.attr("__getstate__")());
}

}  // namespace tallyloom::ext
