#include "registration.hpp"

namespace tallyloom::bindings {

void register_count_min_sketch(pybind11::module_& module) { (void)module; }

}  // namespace tallyloom::bindings
