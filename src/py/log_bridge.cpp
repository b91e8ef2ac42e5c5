// SPDX-License-Identifier: MIT
#include "py/registry.hpp"
namespace vv::bindings {
void install_log_bridge(py::module_&) {}
} // namespace vv::bindings
