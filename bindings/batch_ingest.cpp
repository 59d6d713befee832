#include "batch_ingest.hpp"

#include <pybind11/numpy.h>

#include <stdexcept>
#include <vector>

namespace py = pybind11;

namespace tallyloom::bindings {
namespace {

void ingest_buffer(py::handle values, const BatchSink& sink) {
    const py::array any_array = py::array::ensure(values);
    if (!any_array) throw std::invalid_argument("Batch buffer cannot be interpreted as an array");
    if (any_array.ndim() != 1) {
        throw std::invalid_argument("NumPy batch input must be one-dimensional");
    }
    // Starts again from `values` so that NumPy hands back the very same array when no cast
    // is needed: then the data is read in place.
    using Float64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
    const Float64Array floats = Float64Array::ensure(values);
    if (!floats) {
        throw std::invalid_argument(
            "NumPy batch input cannot be converted to contiguous float64 values");
    }
    const py::buffer_info view = floats.request();
    sink(static_cast<const double*>(view.ptr), static_cast<std::size_t>(view.shape[0]));
}

void ingest_iterable(py::handle values, const BatchSink& sink) {
    std::vector<double> collected;
    for (const py::handle item : values) {
        // Plain floats, by far the usual item, skip the general conversion.
        collected.push_back(PyFloat_CheckExact(item.ptr()) ? PyFloat_AS_DOUBLE(item.ptr())
                                                           : py::cast<double>(item));
    }
    sink(collected.data(), collected.size());
}

}  // namespace

void ingest_batch(py::handle values, const BatchSink& sink) {
    if (PyObject_CheckBuffer(values.ptr())) {
        ingest_buffer(values, sink);
    } else {
        ingest_iterable(values, sink);
    }
}

}  // namespace tallyloom::bindings
