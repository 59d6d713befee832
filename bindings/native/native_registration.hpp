// Registration of each class of the package's second extension module, in module order.
#pragma once

#include <pybind11/pybind11.h>

#include <timeline.hpp>
#include <top_k.hpp>

#include "lifecycle.hpp"

namespace tallyloom::ext {

void register_top_k(pybind11::module_& module);
void register_timeline(pybind11::module_& module);
void register_log_parser(pybind11::module_& module);
void register_mapped_window(pybind11::module_& module);

}  // namespace tallyloom::ext

namespace pybind11::detail {

template <>
class type_caster<tallyloom::TopK> : public checked_caster<tallyloom::TopK> {};
template <>
class type_caster<tallyloom::Timeline> : public checked_caster<tallyloom::Timeline> {};

}  // namespace pybind11::detail
