// SPDX-License-Identifier: MIT
// Conversions from Python objects to core values with the module's argument messages.
// Called with the GIL held; throws pybind11 errors (TypeError / OverflowError / ValueError).
#pragma once

#include "args/types.hpp"

#include <cstdint>
#include <optional>
#include <pybind11/pybind11.h>
#include <string>

namespace vv::bindings {

namespace py = pybind11;

// Scalars, each naming the argument in its message ("argument '{name}': ..."). Texts with an
// embedded NUL raise ValueError.
std::uint32_t to_u32(py::handle obj, const char* name);
std::uint16_t to_u16(py::handle obj, const char* name);
std::uint64_t to_u64(py::handle obj, const char* name);
double to_f64(py::handle obj, const char* name);
std::string to_text(py::handle obj, const char* name);
bool to_bool(py::handle obj, const char* name);

// The bound value classes.
args::Src to_src(py::handle obj, const char* name);
args::Sink to_sink(py::handle obj, const char* name);
args::StreamOptions to_stream_options(py::handle obj, const char* name);
args::IceServer to_ice_server(py::handle obj, const char* name); // ice_server.cpp

// Raises TypeError "argument '{name}': '{type}' object cannot be converted to '{target}'".
[[noreturn]] void raise_cannot_convert(py::handle obj, const char* name, const char* target);

} // namespace vv::bindings
