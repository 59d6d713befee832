// Registration of each class of the package's second extension module, in module order, and
// what those classes share.
#pragma once

#include <pybind11/operators.h>
#include <pybind11/pybind11.h>

#include <timeline.hpp>
#include <top_k.hpp>

#include "lifecycle.hpp"

namespace tallyloom::ext {

void register_top_k(pybind11::module_& module);
void register_timeline(pybind11::module_& module);
void register_log_parser(pybind11::module_& module);
void register_mapped_window(pybind11::module_& module);

// Pickling at every protocol: a bare instance, then __setstate__ with the state dictionary.
// copyreg.__newobj__ is what protocol 2 and later use; naming it also serves protocols 0 and 1,
// which would otherwise try copyreg's generic reducer on a class it cannot build.
pybind11::tuple reduce_through_state(const pybind11::object& self);

// A from_dict class method: an object of the class it is called on, made by its __new__ and
// filled by `base`'s __setstate__, as an unpickled object is, so a subclass rebuilds as itself.
void define_from_dict(const pybind11::handle& cls, const pybind11::handle& base, const char* doc);

// What every class here does alike: == compares states, copies and pickles carry the state
// dictionary, and an object gets its value once (see lifecycle.hpp).
template <typename T>
void define_value_methods(pybind11::class_<T>& cls, pybind11::dict (*to_dict)(const T&),
                          T (*from_dict)(const pybind11::dict&), const char* from_dict_doc) {
    cls.def(pybind11::self == pybind11::self)
        .def(pybind11::pickle(to_dict, from_dict))
        .def("__reduce__", &reduce_through_state);
    bindings::call_once_per_object(cls, "__init__");
    bindings::call_once_per_object(cls, "__setstate__");
    define_from_dict(cls, cls, from_dict_doc);
}

}  // namespace tallyloom::ext

namespace pybind11::detail {

template <>
class type_caster<tallyloom::TopK> : public checked_caster<tallyloom::TopK> {};
template <>
class type_caster<tallyloom::Timeline> : public checked_caster<tallyloom::Timeline> {};

}  // namespace pybind11::detail
