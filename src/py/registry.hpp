// SPDX-License-Identifier: MIT
// Registration entry points of the Python module, called by module.cpp in the fixed order.
#pragma once

#include <pybind11/pybind11.h>

namespace vv::bindings {

namespace py = pybind11;

// log_bridge.cpp
void install_log_bridge(py::module_& m);
// frames.cpp
void register_encoded_frame(py::module_& m);
void register_frame(py::module_& m);
// options.cpp
void register_crop(py::module_& m);
void register_stream_options(py::module_& m);
void register_reconnect_options(py::module_& m);
// enums.cpp
void register_codec(py::module_& m);
void register_encoder_profile(py::module_& m);
void register_image_format(py::module_& m);
void register_flip_mode(py::module_& m);
// src_sink.cpp
void register_src(py::module_& m);
void register_sink(py::module_& m);
// ice_server.cpp
void register_ice_server(py::module_& m);
// stream_binding.cpp
void register_stream(py::module_& m);
void register_h264_encoder(py::module_& m);
// async_frames.cpp
void register_frame_iterator(py::module_& m);
// errors.cpp: Error and its subclasses, each name appended to `all`
void register_errors(py::module_& m, py::list& all);
// coroutine.cpp and loop_waker.cpp: the private classes behind the asyncio methods
void register_coroutine_class(py::module_& m);
void register_loop_waker_class(py::module_& m);

} // namespace vv::bindings
