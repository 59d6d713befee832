// A method of a registered class replaced by a C function in front of it, which gets the
// registered method to call on.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <string>

namespace tallyloom::bindings {

namespace py = pybind11;

// `call` receives, as its first parameter, the tuple (registered method, class).
using WrapperCall = PyObject* (*)(PyObject* closure, PyObject* const* args, Py_ssize_t count,
                                  PyObject* keywords);

// Replaces the method `name` of `cls` by `call`, keeping the registered method's name and
// docstring (signature line included), its place among the class's members, and the way it
// binds to objects.
inline void wrap_method(py::handle cls, const char* name, WrapperCall call) {
    const py::object registered = cls.attr(name);
    const auto doc = registered.attr("__doc__").cast<std::string>();
    // Like pybind11's own function records, these live as long as the class: for the process.
    auto* definition =
        new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call)),
                        METH_FASTCALL | METH_KEYWORDS, strdup(doc.c_str())};
    const py::tuple closure = py::make_tuple(registered, cls);
    const auto function =
        py::reinterpret_steal<py::object>(PyCFunction_New(definition, closure.ptr()));
    if (!function) throw py::error_already_set();
    // An instancemethod binds to the object as pybind11's methods do.
    const auto method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
    if (!method) throw py::error_already_set();
    cls.attr(name) = method;
}

}  // namespace tallyloom::bindings
