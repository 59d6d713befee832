/*
 * Builds the extension module `_native` by running four registration functions in turn, each given
 * the same module object. Importing it in a subinterpreter fails, as the tag not_supported() asks.
 */
#include <pybind11/pybind11.h>

#include "native_registration.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_native, module, py::multiple_interpreters::not_supported()) {
    module.doc() =
        "tallyloom's compiled heavy hitters (TopK), latency over time (Timeline) and "
        "access-log parser (LogParser, LogBatch, detect_log_format, MappedWindow)";
    tallyloom::ext::register_top_k(module);
    tallyloom::ext::register_timeline(module);
    tallyloom::ext::register_log_parser(module);
    tallyloom::ext::register_mapped_window(module);
}
