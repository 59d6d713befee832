// Registration of each class of the package's second extension module, in module order.
#pragma once

#include <pybind11/operators.h>
#include <pybind11/pybind11.h>

namespace tallyloom::ext {

void register_top_k(pybind11::module_& module);
void register_timeline(pybind11::module_& module);

// Pickling at every protocol: a bare instance, then __setstate__ with the state dictionary.
// copyreg.__newobj__ is what protocol 2 and later use; naming it also serves protocols 0 and 1,
// which would otherwise try copyreg's generic reducer on a class it cannot build.
pybind11::tuple reduce_through_state(const pybind11::object& self);

// What every class here does alike: == compares states, copies are deep, and pickles carry the
// state dictionary.
template <typename T>
void define_value_methods(pybind11::class_<T>& cls, pybind11::dict (*to_dict)(const T&),
                          T (*from_dict)(const pybind11::dict&)) {
    cls.def(pybind11::self == pybind11::self)
        .def("__copy__", [](const T& self) { return T(self); })
        .def(
            "__deepcopy__", [](const T& self, pybind11::handle) { return T(self); },
            pybind11::arg("memo"))
        .def(pybind11::pickle(to_dict, from_dict))
        .def("__reduce__", &reduce_through_state);
}

}  // namespace tallyloom::ext
