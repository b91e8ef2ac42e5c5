// SPDX-License-Identifier: MIT
// Placeholder: the value classes are being written.
#include "py/convert.hpp"
#include "py/registry.hpp"

namespace vv::bindings {
void register_crop(py::module_&) {}
void register_stream_options(py::module_&) {}
void register_reconnect_options(py::module_&) {}
void register_codec(py::module_&) {}
void register_encoder_profile(py::module_&) {}
void register_image_format(py::module_&) {}
void register_flip_mode(py::module_&) {}
void register_src(py::module_&) {}
void register_sink(py::module_&) {}
std::uint32_t to_u32(py::handle, const char*) { return 0; }
std::uint16_t to_u16(py::handle, const char*) { return 0; }
std::uint64_t to_u64(py::handle, const char*) { return 0; }
double to_f64(py::handle, const char*) { return 0; }
std::string to_text(py::handle, const char*) { return {}; }
bool to_bool(py::handle, const char*) { return false; }
args::Src to_src(py::handle, const char*) { return args::src::Test{}; }
args::Sink to_sink(py::handle, const char*) { return args::sink::Fake{}; }
args::StreamOptions to_stream_options(py::handle, const char*) { return {}; }
void raise_cannot_convert(py::handle, const char*, const char*) { throw py::type_error("x"); }
} // namespace vv::bindings
