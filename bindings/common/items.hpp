// Every item of an iterable in turn, with lists and tuples read by index rather than through
// an iterator object.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "messages.hpp"

namespace tallyloom::bindings {

// The name of an object's type, for messages.
inline std::string type_name(pybind11::handle object) {
    return pybind11::type::handle_of(object).attr("__name__").cast<std::string>();
}

inline void check_one_dimensional(pybind11::ssize_t dimensions) {
    if (dimensions != 1) throw std::invalid_argument(messages::kNumpyBatchNotOneDimensional);
}

// A batch that exports a buffer, as an array.
inline pybind11::array as_array(pybind11::handle values) {
    pybind11::array array = pybind11::array::ensure(values);
    if (!array) throw std::invalid_argument(messages::kBatchBufferNotAnArray);
    return array;
}

// `read(item)` may run Python code that changes a list being read: like a list's iterator, the
// walk sees its length anew at every step, and holds the item while `read` has it.
template <typename Read>
void for_each_item(pybind11::handle items, Read&& read) {
    PyObject* sequence = items.ptr();
    if (PyList_Check(sequence)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sequence); ++i) {
            const auto item =
                pybind11::reinterpret_borrow<pybind11::object>(PyList_GET_ITEM(sequence, i));
            read(item);
        }
    } else if (PyTuple_Check(sequence)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(sequence); ++i) {
            read(pybind11::handle(PyTuple_GET_ITEM(sequence, i)));
        }
    } else {
        for (const pybind11::handle item : items) read(item);
    }
}

}  // namespace tallyloom::bindings
