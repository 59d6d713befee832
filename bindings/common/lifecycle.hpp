// The life of a native object seen from Python: `T.__new__` makes an object without its C++
// value, `__init__` or `__setstate__` gives it one, once, and only then may it be used.
//
// pybind11 alone runs a method on an object without a value (handing it raw memory) and
// silently ignores a second `__init__` or `__setstate__`; both raise TypeError here instead.
#pragma once

#include <pybind11/pybind11.h>

#include <count_min_sketch.hpp>
#include <ddsketch.hpp>
#include <hyperloglog.hpp>
#include <stream_log.hpp>
#include <string>

#include "method_wrapper.hpp"

namespace tallyloom::bindings {

namespace py = pybind11;

// Whether `object`, an instance of the class `info` describes, has its C++ value: pybind11
// registers an instance once a constructor has given it one.
inline bool has_value(PyObject* object, const py::detail::type_info* info) {
    auto* instance = reinterpret_cast<py::detail::instance*>(object);
    const py::detail::value_and_holder slot = instance->get_value_and_holder(info, false);
    return slot.inst != nullptr && slot.instance_registered();
}

// The TypeError for an object used at the wrong point of its life, e.g. "StreamLog is not
// initialised"; C-level, since the guard below runs outside pybind11's exception handling.
inline void set_lifecycle_error(PyObject* object, const char* what) {
    PyObject* name = PyType_GetName(Py_TYPE(object));
    if (name == nullptr) return;
    PyErr_Format(PyExc_TypeError, "%U %s", name, what);
    Py_DECREF(name);
}

// `closure` holds the bound initialiser and its class.
inline PyObject* call_once(PyObject* closure, PyObject* const* args, Py_ssize_t count,
                           PyObject* keywords) {
    PyObject* initialiser = PyTuple_GET_ITEM(closure, 0);
    auto* type = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(closure, 1));
    if (count > 0 && PyObject_TypeCheck(args[0], type) &&
        has_value(args[0], py::detail::get_type_info(type))) {
        set_lifecycle_error(args[0], "is already initialised");
        return nullptr;
    }
    return PyObject_Vectorcall(initialiser, args, static_cast<std::size_t>(count), keywords);
}

// Wraps the initialiser `name` of `cls` (`__init__` or `__setstate__`) so that it refuses an
// object that already has its value.
inline void call_once_per_object(py::handle cls, const char* name) {
    wrap_method(cls, name, &call_once);
}

}  // namespace tallyloom::bindings

namespace pybind11::detail {

// Loads a T only from an object that has its value.
template <typename T>
class checked_caster : public type_caster_base<T> {
public:
    bool load(handle source, bool convert) {
        if (PyObject_TypeCheck(source.ptr(), this->typeinfo->type) &&
            !tallyloom::bindings::has_value(source.ptr(), this->typeinfo)) {
            tallyloom::bindings::set_lifecycle_error(source.ptr(), "is not initialised");
            throw error_already_set();
        }
        return type_caster_base<T>::load(source, convert);
    }
};

template <>
class type_caster<tallyloom::DDSketch> : public checked_caster<tallyloom::DDSketch> {};
template <>
class type_caster<tallyloom::HyperLogLog> : public checked_caster<tallyloom::HyperLogLog> {};
template <>
class type_caster<tallyloom::CountMinSketch> : public checked_caster<tallyloom::CountMinSketch> {};
template <>
class type_caster<tallyloom::StreamLog> : public checked_caster<tallyloom::StreamLog> {};

}  // namespace pybind11::detail
