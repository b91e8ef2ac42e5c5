// SPDX-License-Identifier: MIT
// The Python Stream class: holder type and helpers shared by the frame-exchange methods.
#pragma once

#include "py/gil.hpp"
#include "stream/stream.hpp"

#include <memory>
#include <optional>
#include <pybind11/pybind11.h>
#include <string>

namespace vv::bindings {

namespace py = pybind11;

// pybind11 runs destructors with the GIL held; a Stream's release may join or tear down.
struct DeleteWithoutGil {
    void operator()(stream::Stream* s) const {
        ReleasedGil nogil;
        delete s;
    }
};
using StreamHolder = std::unique_ptr<stream::Stream, DeleteWithoutGil>;
using StreamClass = py::class_<stream::Stream, StreamHolder>;

// Drains log records, then raises RuntimeError(text) when the result is an error.
void raise_if_error(const stream::ApiResult& result);

// open()'s argument checks (the reconnect durations); ValueError for a bad one.
void check_open_arguments(const stream::Stream& s);
// run()'s `seconds`: None, or a finite, non-negative number (TypeError / ValueError otherwise).
std::optional<double> to_run_seconds(py::handle obj);

// stream_stats.cpp adds stats and graph.
void add_inspection_methods(StreamClass& cls);

// frame_methods.cpp adds send_frame, send_buffer, send_encoded, recv_frame and recv_encoded.
void add_frame_methods(StreamClass& cls);

// async_frames.cpp adds recv_frame_async, recv_encoded_async, frames and encoded_frames.
void add_async_frame_methods(StreamClass& cls);

// async_lifecycle.cpp adds open_async, close_async, run_async, __aenter__ and __aexit__.
void add_async_lifecycle_methods(StreamClass& cls);

} // namespace vv::bindings
