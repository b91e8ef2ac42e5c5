// SPDX-License-Identifier: MIT
#include "py/registry.hpp"
namespace vv::bindings {
void register_encoded_frame(py::module_&) {}
void register_frame(py::module_&) {}
} // namespace vv::bindings
