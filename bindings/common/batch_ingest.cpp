#include "batch_ingest.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "items.hpp"
#include "messages.hpp"

namespace py = pybind11;

namespace tallyloom::bindings {
namespace {

constexpr std::string_view kNotFloat64 = messages::kNumpyBatchNotFloat64;

// Complex, dates, durations and records would convert by dropping or reinterpreting a part,
// so they are refused as an array that does not convert; `what` says which.
[[noreturn]] void refuse_non_real(const std::string& what) {
    throw std::invalid_argument(std::string(kNotFloat64) + ": " + what +
                                " values are not real numbers");
}

// Every item converted as a float parameter is, by `convert`, before anything is inserted.
template <typename Convert>
void ingest_items(py::handle items, const BatchSink& sink, Convert convert) {
    std::vector<double> collected;
    if (PyList_Check(items.ptr()) || PyTuple_Check(items.ptr())) {
        collected.reserve(static_cast<std::size_t>(Py_SIZE(items.ptr())));
    }
    for_each_item(items, [&](py::handle item) {
        // Plain floats, by far the usual item, skip the general conversion.
        collected.push_back(PyFloat_CheckExact(item.ptr()) ? PyFloat_AS_DOUBLE(item.ptr())
                                                           : convert(item));
    });
    sink(collected.data(), collected.size());
}

double item_of_object_array(py::handle item) {
    py::detail::make_caster<double> number;
    if (!number.load(item, true)) refuse_non_real(type_name(item));
    return py::detail::cast_op<double>(number);
}

// The unmasked values of a masked array, or nothing for any other batch.
py::object compressed_if_masked(py::handle values) {
    // Looked up, never imported: without numpy.ma loaded no masked array exists.
    const auto masked =
        py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("numpy.ma").ptr()));
    if (!masked) {
        if (PyErr_Occurred() != nullptr) throw py::error_already_set();
        return {};
    }
    if (!py::isinstance(values, masked.attr("MaskedArray"))) return {};
    return values.attr("compressed")();
}

void ingest_buffer(py::handle values, const BatchSink& sink) {
    py::array array = as_array(values);
    check_one_dimensional(array.ndim());
    const char kind = array.dtype().kind();
    if (std::string_view("cmMV").find(kind) != std::string_view::npos) {
        refuse_non_real(py::repr(array.dtype()).cast<std::string>());
    }
    // Masked values are missing values: left out, as non-finite ones are.
    if (const py::object unmasked = compressed_if_masked(values)) array = as_array(unmasked);
    if (kind == 'O') {
        ingest_items(array, sink, item_of_object_array);
        return;
    }
    // Read in place when already C-contiguous float64, else converted once.
    using Float64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
    const Float64Array floats = Float64Array::ensure(array);
    if (!floats) throw std::invalid_argument(std::string(kNotFloat64));
    // The dimensions of the very view that is read: a masked array subclass could reshape.
    const py::buffer_info view = floats.request();
    check_one_dimensional(view.ndim);
    const auto n = static_cast<std::size_t>(view.shape[0]);
    // NumPy allows float64 views at any byte offset, which are no valid double pointer.
    if (reinterpret_cast<std::uintptr_t>(view.ptr) % alignof(double) != 0) {
        std::vector<double> aligned(n);
        std::memcpy(aligned.data(), view.ptr, n * sizeof(double));
        sink(aligned.data(), n);
        return;
    }
    sink(static_cast<const double*>(view.ptr), n);
}

}  // namespace

void ingest_batch(py::handle values, const BatchSink& sink) {
    if (PyObject_CheckBuffer(values.ptr())) {
        ingest_buffer(values, sink);
    } else {
        ingest_items(values, sink, [](py::handle item) { return py::cast<double>(item); });
    }
}

}  // namespace tallyloom::bindings
