// SPDX-License-Identifier: MIT
// The Python Stream class: holder type and helpers shared by the frame-exchange methods.
#pragma once

#include "stream/stream.hpp"

#include <memory>
#include <pybind11/pybind11.h>
#include <string>

namespace vv::bindings {

namespace py = pybind11;

// pybind11 runs destructors with the GIL held; a Stream's release may join or tear down.
struct DeleteWithoutGil {
    void operator()(stream::Stream* s) const {
        py::gil_scoped_release nogil;
        delete s;
    }
};
using StreamHolder = std::unique_ptr<stream::Stream, DeleteWithoutGil>;
using StreamClass = py::class_<stream::Stream, StreamHolder>;

// Drains log records, then raises RuntimeError(text) when the result is an error.
void raise_if_error(const stream::ApiResult& result);

// stream_stats.cpp adds stats and graph.
void add_inspection_methods(StreamClass& cls);

// frame_methods.cpp adds send_frame, send_buffer, send_encoded, recv_frame and recv_encoded.
void add_frame_methods(StreamClass& cls);

} // namespace vv::bindings
