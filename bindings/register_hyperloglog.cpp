#include "registration.hpp"

namespace tallyloom::bindings {

void register_hyperloglog(pybind11::module_& module) { (void)module; }

}  // namespace tallyloom::bindings
