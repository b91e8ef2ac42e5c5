// SPDX-License-Identifier: MIT
// The receive steps that recv_frame/recv_encoded share with their asyncio and iterator forms
// (defined in frame_methods.cpp). Called with the GIL held unless a function says otherwise.
#pragma once

#include "common/gst_ref.hpp"
#include "py/frames.hpp"
#include "py/gil.hpp"
#include "stream/stream.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <pybind11/pybind11.h>

namespace vv::bindings {

namespace py = pybind11;

inline constexpr const char* kRecvEncodedNeedsSink = "recv_encoded requires Sink.app_encoded()";

// timeout_ms in nanoseconds (None: 1 s). Raises TypeError, OverflowError or ValueError.
std::uint64_t to_timeout_ns(py::handle obj);

// The monitor's outcome once it has finished: raises its error, or returns true to tell the
// caller to return None. False while it runs (or when another call took its outcome).
bool monitor_ended(stream::Stream& s);

// A reference to the running state that is dropped without the GIL: when a concurrent
// close() left it the last one, dropping it tears the pipeline down.
struct RunningRef {
    std::shared_ptr<stream::RunningStream> ptr;
    RunningRef() = default;
    RunningRef(const RunningRef&) = delete;
    RunningRef& operator=(const RunningRef&) = delete;
    ~RunningRef() { reset(); }
    void reset() {
        if (!ptr) return;
        ReleasedGil nogil;
        ptr.reset();
    }
    stream::RunningStream& operator*() const { return *ptr; }
};

// Fills `running` with the open stream; RuntimeError(kStreamNotOpen) when it is closed.
void require_running(stream::Stream& s, RunningRef& running);

// One pulled, mapped sample, with what the frame objects need from it. Empty for every "no
// frame" outcome: time-out, end of stream, no sink, unreadable caps or buffer.
struct Pulled {
    std::unique_ptr<MappedSample> mapped;
    GstVideoInfo info{};
    std::optional<std::uint64_t> timestamp_ns;
    std::optional<std::string> timestamp_source; // the clock it was read from, where known
};

// Maps a sample for a Frame (`video`) or an EncodedFrame. Any thread, without the GIL.
Pulled unpack_sample(common::Ref<GstSample> sample, bool video);

// The Frame (`video`) or EncodedFrame for what was pulled; None when it is empty.
py::object to_python(Pulled pulled, bool video);

} // namespace vv::bindings
