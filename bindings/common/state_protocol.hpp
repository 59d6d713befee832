// Objects that travel as their state dictionary: the class method `from_dict`, pickling at
// every protocol (and so multiprocessing and copies, always deep) and `==` comparing states.
#pragma once

#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include "lifecycle.hpp"

namespace tallyloom::bindings {

// A class method, so that a subclass rebuilds an object of its own class: made by its __new__
// and filled by T.__setstate__, as an unpickled object is. `extra` may document it.
template <typename T, typename... Extra>
void def_from_dict(py::class_<T>& cls, const Extra&... extra) {
    const py::cpp_function from_dict(
        [](const py::typing::Type<T>& of, const py::dict& state) {
            py::object made = of.attr("__new__")(of);
            py::type::of<T>().attr("__setstate__")(made, state);
            return py::typing::Union<T>(made);  // annotated as a T
        },
        py::name("from_dict"), py::arg("cls"), py::arg("state"), py::pos_only(), extra...);
    const auto class_method = py::reinterpret_steal<py::object>(PyClassMethod_New(from_dict.ptr()));
    if (!class_method) throw py::error_already_set();
    cls.attr("from_dict") = class_method;
}

// Pickles carry the state dictionary at every protocol: the reduction pickle uses from protocol
// 2 on, made explicit. __setstate__ gives an object its value once, as __init__ does.
template <typename T>
void def_travel_through_state(py::class_<T>& cls, py::dict (*to_dict)(const T&),
                              T (*from_dict)(const py::dict&)) {
    cls.def("__reduce__",
            [to_dict](const py::object& self) -> py::tuple {
                return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                                      py::make_tuple(py::type::handle_of(self)),
                                      to_dict(py::cast<const T&>(self)));
            })
        .def(py::pickle(to_dict, from_dict))
        .def(py::self == py::self);
    call_once_per_object(cls, "__setstate__");
}

}  // namespace tallyloom::bindings
