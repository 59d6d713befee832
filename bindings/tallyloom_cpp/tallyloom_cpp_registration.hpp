// Registration of each native class on the module, called in this order by the module body.
#pragma once

#include <pybind11/pybind11.h>

namespace tallyloom::bindings {

void register_ddsketch(pybind11::module_& module);
void register_hyperloglog(pybind11::module_& module);
void register_count_min_sketch(pybind11::module_& module);
void register_stream_log(pybind11::module_& module);

}  // namespace tallyloom::bindings
