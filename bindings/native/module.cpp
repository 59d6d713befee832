#include <pybind11/pybind11.h>

#include "native_registration.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_native, module, py::multiple_interpreters::not_supported()) {
    module.doc() =
        "tallyloom's compiled heavy hitters (TopK), latency over time (Timeline) and "
        "access-log parser (LogParser, LogBatch, detect_log_format, MappedWindow)";
    tallyloom::ext::register_top_k(module);
    tallyloom::ext::register_timeline(module);
    tallyloom::ext::register_log_parser(module);
    tallyloom::ext::register_mapped_window(module);
}

namespace tallyloom::ext {

py::tuple reduce_through_state(const py::object& self) {
    const py::object new_object = py::module_::import("copyreg").attr("__newobj__");
    return py::make_tuple(new_object, py::make_tuple(py::type::of(self)),
                          self.attr("__getstate__")());
}

void define_from_dict(const py::handle& cls, const py::handle& base, const char* doc) {
    const py::object state_setter = base.attr("__setstate__");
    const py::cpp_function from_dict(
        [state_setter](const py::object& of, const py::dict& state) {
            py::object made = of.attr("__new__")(of);
            state_setter(made, state);
            return made;
        },
        py::name("from_dict"), py::arg("cls"), py::arg("state"), py::pos_only(), py::doc(doc));
    const auto method = py::reinterpret_steal<py::object>(PyClassMethod_New(from_dict.ptr()));
    if (!method) throw py::error_already_set();
    cls.attr("from_dict") = method;
}

}  // namespace tallyloom::ext
