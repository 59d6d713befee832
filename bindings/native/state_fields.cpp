/*
 * Turns entries of a Python state dictionary into checked C++ values. A caller looks an entry up
 * with field, then passes it to the reader for its expected type together with the refusal text. A
 * wrong type or range becomes std::invalid_argument, which pybind11 raises as ValueError.
 */
#include "state_fields.hpp"

#include <stdexcept>

#include "messages.hpp"

namespace py = pybind11;

namespace tallyloom::ext {

py::object field(const py::dict& state, const std::string& owner, const char* name) {
    // Null means either no such key or a failed lookup; a pending Python error tells the two
    // apart.
    PyObject* value = PyDict_GetItemWithError(state.ptr(), py::str(name).ptr());
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        throw std::invalid_argument(
            messages::fill(messages::kStateFieldMissing, {{"owner", owner}, {"name", name}}));
    }
    // The lookup returns a borrowed reference, so the result takes its own and stays valid if the
    // dictionary changes.
    return py::reinterpret_borrow<py::object>(value);
}

namespace {

bool is_integer(py::handle value) {
    // Python's bool is a subclass of int, so True would otherwise pass as 1.
    return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr());
}

}  // namespace

std::int64_t signed_field(py::handle value, std::int64_t low, std::int64_t high,
                          const char* message) {
    if (!is_integer(value)) throw std::invalid_argument(message);
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // On overflow the number is -1, which may lie within the range, so the flag has to count too.
    if (overflow != 0 || number < low || number > high) throw std::invalid_argument(message);
    return number;
}

std::uint64_t unsigned_field(py::handle value, std::uint64_t low, std::uint64_t high,
                             const char* message) {
    if (!is_integer(value)) throw std::invalid_argument(message);
    const unsigned long long number = PyLong_AsUnsignedLongLong(value.ptr());
    // The error value equals 2^64-1, a legitimate input, so a pending error must confirm the
    // failure.
    if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();  // negative or too large
        throw std::invalid_argument(message);
    }
    if (number < low || number > high) throw std::invalid_argument(message);
    return number;
}

double number_field(py::handle value, const char* message) {
    if (PyFloat_Check(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
    if (!is_integer(value)) throw std::invalid_argument(message);
    const double number = PyLong_AsDouble(value.ptr());
    // An int of -1 also gives -1.0, without an error.
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

bool bool_field(py::handle value, const char* message) {
    if (!PyBool_Check(value.ptr())) throw std::invalid_argument(message);
    return value.ptr() == Py_True;
}

py::list list_field(py::handle value, std::size_t most, const char* type_message,
                    const char* length_message) {
    if (!PyList_Check(value.ptr())) throw std::invalid_argument(type_message);
    auto list = py::reinterpret_borrow<py::list>(value);
    // The limit is inclusive: with most = 3, three items pass and four are refused.
    if (list.size() > most) throw std::invalid_argument(length_message);
    return list;
}

}  // namespace tallyloom::ext
