#include <pybind11/pybind11.h>

#include "tallyloom_cpp_registration.hpp"

// pybind11 checks the interpreter version in the entry point, initialises the module in
// phases and keeps it in its per-interpreter cache, so re-imports and reloads reuse it.
PYBIND11_MODULE(_tallyloom_cpp, module, pybind11::multiple_interpreters::not_supported()) {
    module.doc() = "tallyloom C++ core \u2014 constant-memory streaming analytics engine";
    tallyloom::bindings::register_ddsketch(module);
    tallyloom::bindings::register_hyperloglog(module);
    tallyloom::bindings::register_count_min_sketch(module);
    tallyloom::bindings::register_stream_log(module);
}
