// SPDX-License-Identifier: MIT
#include "py/registry.hpp"
namespace vv::bindings {
void register_stream(py::module_&) {}
void register_h264_encoder(py::module_&) {}
} // namespace vv::bindings
