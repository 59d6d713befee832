// Fast paths in front of the hot methods: a call from Python with plain float, int or str
// arguments skips pybind11's argument matching. Any other call, and any call the sketch refuses
// (which leaves it unchanged), goes to the registered method, which converts, matches overloads
// and raises exactly as it always does.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hash.hpp"
#include "method_wrapper.hpp"

namespace tallyloom::bindings {

// The C++ value of `self` when it is an initialised instance of `type` in pybind11's simple
// layout; nullptr otherwise, and the registered method then says what is wrong.
template <typename T>
T* value_of(PyObject* self, PyTypeObject* type) {
    if (!PyObject_TypeCheck(self, type)) return nullptr;
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    if (!instance->simple_layout || !instance->simple_instance_registered) return nullptr;
    return static_cast<T*>(instance->simple_value_holder[0]);
}

// Arguments of exactly the plain types, read as pybind11 reads them; false, leaving no Python
// error set, for anything else.

// The FNV-1a 64 of the UTF-8 bytes of an exact str. Programs pass the same name objects again
// and again (literals, interned names, dict keys), so recent ones keep their hash here, under
// the interpreter lock. Each entry holds its str: no other object can take its address while
// it is there, and a str held twice is never changed in place. Addresses are aligned, so they
// are mixed before they pick an entry.
inline bool read_text_hash(PyObject* object, std::uint64_t& hash) {
    if (!PyUnicode_CheckExact(object)) return false;
    struct Entry {
        PyObject* text;
        std::uint64_t hash;
    };
    constexpr int kEntryBits = 9;
    constexpr Py_ssize_t kLongestKept = 256;  // bounds what the entries keep alive
    static Entry entries[1 << kEntryBits] = {};
    const auto address = reinterpret_cast<std::uintptr_t>(object);
    Entry& entry = entries[(address * 0x9e3779b97f4a7c15ULL) >> (64 - kEntryBits)];
    if (entry.text == object) {
        hash = entry.hash;
        return true;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) {
        PyErr_Clear();
        return false;
    }
    hash = fnv1a64(std::string_view(data, static_cast<std::size_t>(size)));
    if (size <= kLongestKept) {
        PyObject* const dropped = entry.text;
        entry = Entry{Py_NewRef(object), hash};
        Py_XDECREF(dropped);
    }
    return true;
}

// The integer readers of every CPython 3 release: a module built on newer ones must still load
// on older interpreters far enough to refuse them with pybind11's message. Where long has 64
// bits the long readers serve: they read an int of two or three digits directly, where the
// long long ones go through a byte array.
inline bool as_integer(PyObject* number, std::uint64_t& value) {
    if constexpr (sizeof(unsigned long) == sizeof(std::uint64_t)) {
        value = PyLong_AsUnsignedLong(number);
    } else {
        value = PyLong_AsUnsignedLongLong(number);
    }
    return !(value == static_cast<std::uint64_t>(-1) && PyErr_Occurred() != nullptr);
}
inline bool as_integer(PyObject* number, std::int64_t& value) {
    if constexpr (sizeof(long) == sizeof(std::int64_t)) {
        value = PyLong_AsLong(number);
    } else {
        value = PyLong_AsLongLong(number);
    }
    return !(value == -1 && PyErr_Occurred() != nullptr);
}

// An int (not a subclass) that `value` can hold; false, with no error set, for anything else.
template <typename Integer>
bool read_exact_integer(PyObject* object, Integer& value) {
    if (!PyLong_CheckExact(object)) return false;
    if (as_integer(object, value)) return true;
    PyErr_Clear();
    return false;
}

// The optional count after an item: 1 when absent.
inline bool read_count(PyObject* const* args, Py_ssize_t count, std::int64_t& value) {
    value = 1;
    return count == 1 || (count == 2 && read_exact_integer(args[1], value));
}

// `Call(target, args, count)` makes a call whose arguments (after self) it recognises and
// returns true, or returns false having done nothing.
template <typename T>
using FastCall = bool (*)(T& target, PyObject* const* args, Py_ssize_t count);

template <typename T, FastCall<T> Call>
PyObject* fast_call(PyObject* closure, PyObject* const* args, Py_ssize_t count,
                    PyObject* keywords) {
    if (keywords == nullptr && count > 0) {
        auto* type = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(closure, 1));
        if (T* target = value_of<T>(args[0], type)) {
            try {
                if (Call(*target, args + 1, count - 1)) Py_RETURN_NONE;
            } catch (...) {
                // Refused, so nothing changed: the registered method does it again and raises.
            }
        }
    }
    return PyObject_Vectorcall(PyTuple_GET_ITEM(closure, 0), args, static_cast<std::size_t>(count),
                               keywords);
}

template <typename T, FastCall<T> Call>
void add_fast_path(py::class_<T>& cls, const char* name) {
    wrap_method(cls, name, &fast_call<T, Call>);
}

// add(float) and its kind.
template <typename T, void (T::*Add)(double)>
bool add_float(T& target, PyObject* const* args, Py_ssize_t count) {
    if (count != 1 || !PyFloat_CheckExact(args[0])) return false;
    (target.*Add)(PyFloat_AS_DOUBLE(args[0]));
    return true;
}

// A text's form for a method, from the FNV-1a 64 of its bytes: an event key is the hash itself,
// a unique item the hash mixed by fmix64 (item_hash).
inline constexpr std::uint64_t as_key(std::uint64_t fnv1a64_of_bytes) { return fnv1a64_of_bytes; }

// The item of add(item): a text, through `TextForm` to `add_text`, or an int in [0, 2^64) to
// `add_number`, each where the method takes it (a null member for a form it does not take).
template <std::uint64_t (*TextForm)(std::uint64_t), typename T, typename... Rest>
bool add_text_or_number(T& target, PyObject* item, void (T::*add_text)(std::uint64_t, Rest...),
                        void (T::*add_number)(std::uint64_t, Rest...), Rest... rest) {
    std::uint64_t value = 0;
    if (add_text != nullptr && read_text_hash(item, value)) {
        (target.*add_text)(TextForm(value), rest...);
    } else if (add_number != nullptr && read_exact_integer(item, value)) {
        (target.*add_number)(value, rest...);
    } else {
        return false;
    }
    return true;
}

// add(item).
template <typename T, void (T::*AddText)(std::uint64_t), std::uint64_t (*TextForm)(std::uint64_t),
          void (T::*AddNumber)(std::uint64_t)>
bool add_item(T& target, PyObject* const* args, Py_ssize_t count) {
    return count == 1 && add_text_or_number<TextForm>(target, args[0], AddText, AddNumber);
}

// add(item, count=1).
template <typename T, void (T::*AddText)(std::uint64_t, std::int64_t),
          std::uint64_t (*TextForm)(std::uint64_t),
          void (T::*AddNumber)(std::uint64_t, std::int64_t)>
bool add_counted_item(T& target, PyObject* const* args, Py_ssize_t count) {
    std::int64_t times = 1;
    return count >= 1 && read_count(args, count, times) &&
           add_text_or_number<TextForm>(target, args[0], AddText, AddNumber, times);
}

}  // namespace tallyloom::bindings
