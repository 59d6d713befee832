#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>

namespace tallyloom::bindings {

using BatchSink = std::function<void(const double* values, std::size_t count)>;

// Turns any Python object into one contiguous run of doubles and hands it to `sink` once:
// buffer exporters go through NumPy (read in place when already 1-D C-contiguous float64),
// everything else is iterated and every item converted before anything is inserted.
void ingest_batch(pybind11::handle values, const BatchSink& sink);

// For any native class with add_batch(const double*, std::size_t).
template <typename Target>
void ingest_batch(Target& target, pybind11::handle values) {
    ingest_batch(values, [&target](const double* data, std::size_t count) {
        target.add_batch(data, count);
    });
}

}  // namespace tallyloom::bindings
