// SPDX-License-Identifier: MIT
// Frame and EncodedFrame, and the Stream methods that exchange frames with the pipeline.
// One copy per direction: Python bytes -> buffer memory on send, mapped buffer -> bytes on
// receive. Waiting for a sample happens without the GIL.
#include "common/gst_ref.hpp"
#include "pipeline/element_names.hpp"
#include "pipeline/timestamp_probes.hpp"
#include "py/convert.hpp"
#include "py/log_bridge.hpp"
#include "py/registry.hpp"
#include "py/stream_binding.hpp"

#include <pybind11/stl.h>

#include <gst/video/video.h>

#include <cstring>
#include <limits>
#include <optional>

namespace vv::bindings {

namespace {

using common::Ref;

struct Frame {
    py::bytes data;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string format;
    std::optional<std::uint64_t> timestamp_ns;
};

struct EncodedFrame {
    py::bytes data;
    std::optional<std::uint64_t> timestamp_ns;
};

constexpr std::uint64_t kNoTime = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kDefaultWaitNs = 1'000'000'000;

std::optional<std::uint64_t> to_timestamp(py::handle obj) {
    if (obj.is_none()) return std::nullopt;
    std::uint64_t t = to_u64(obj, "timestamp_ns");
    // All ones is GStreamer's "no time": it can never be a capture time.
    if (t == kNoTime)
        throw py::value_error("argument 'timestamp_ns': 18446744073709551615 is not a valid "
                              "timestamp (it is GStreamer's value for an absent time)");
    return t;
}

std::uint64_t to_timeout_ns(py::handle obj) {
    if (obj.is_none()) return kDefaultWaitNs;
    std::uint64_t ms = to_u64(obj, "timeout_ms");
    if (ms > kNoTime / 1'000'000)
        throw py::value_error("argument 'timeout_ms': too large (the wait in nanoseconds must fit "
                              "in 64 bits)");
    return ms * 1'000'000;
}

bool send(stream::Stream& s, py::handle data, py::handle timestamp, bool encoded) {
    if (!PyBytes_Check(data.ptr())) raise_cannot_convert(data, "data", "PyBytes");
    auto ts = to_timestamp(timestamp);
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) != 0) throw py::error_already_set();
    // The one copy: the buffer owns this memory from now on.
    // g_malloc(0) gives no memory to wrap: an empty frame is an empty buffer.
    auto buffer = Ref<GstBuffer>::adopt(size == 0 ? gst_buffer_new() : [&] {
        auto* memory = static_cast<guint8*>(g_malloc(static_cast<gsize>(size)));
        std::memcpy(memory, bytes, static_cast<std::size_t>(size));
        return gst_buffer_new_wrapped(memory, static_cast<gsize>(size));
    }());
    bool ok = false;
    {
        py::gil_scoped_release nogil;
        ok = s.send(std::move(buffer), ts, encoded);
    }
    drain_log_records();
    return ok;
}

// The monitor's outcome once it has finished: raise its error, or tell the caller to return None.
bool monitor_ended(stream::Stream& s) {
    std::optional<stream::ApiResult> outcome;
    {
        py::gil_scoped_release nogil;
        outcome = s.join_monitor_if_finished();
    }
    if (!outcome) return false;
    raise_if_error(*outcome);
    return true;
}

// A reference to the running state that is dropped without the GIL: when a concurrent
// close() left it the last one, dropping it tears the pipeline down.
struct RunningRef {
    std::shared_ptr<stream::RunningStream> ptr;
    RunningRef() = default;
    RunningRef(const RunningRef&) = delete;
    RunningRef& operator=(const RunningRef&) = delete;
    ~RunningRef() {
        py::gil_scoped_release nogil;
        ptr.reset();
    }
    stream::RunningStream& operator*() const { return *ptr; }
};

void require_running(stream::Stream& s, RunningRef& running) {
    {
        py::gil_scoped_release nogil;
        running.ptr = s.running_stream();
    }
    if (!running.ptr) throw std::runtime_error(stream::kStreamNotOpen);
}

// One pulled sample, mapped for reading; the GIL is released while waiting.
struct Pulled {
    Ref<GstSample> sample;
    GstBuffer* buffer = nullptr; // owned by the sample
    GstMapInfo map{};
    GstVideoInfo info{};
    std::optional<std::uint64_t> timestamp_ns;
    Pulled() = default;
    Pulled(const Pulled&) = delete;
    Pulled& operator=(const Pulled&) = delete;
    ~Pulled() {
        if (buffer && map.data) gst_buffer_unmap(buffer, &map);
    }
    py::bytes bytes() const { return py::bytes(reinterpret_cast<const char*>(map.data), map.size); }
};

// False for every "no frame" outcome: time-out, end of stream, no sink, unreadable sample.
bool pull(stream::RunningStream& running, const char* sink, std::uint64_t timeout_ns, bool video,
          Pulled& out) {
    py::gil_scoped_release nogil;
    out.sample = stream::pull_sample(running, sink, timeout_ns);
    if (!out.sample) return false;
    if (video) {
        GstCaps* caps = gst_sample_get_caps(out.sample.get());
        if (!caps || !gst_video_info_from_caps(&out.info, caps)) return false;
    }
    GstBuffer* buffer = gst_sample_get_buffer(out.sample.get());
    if (!buffer) return false;
    out.timestamp_ns = pipeline::reference_timestamp(buffer);
    if (!gst_buffer_map(buffer, &out.map, GST_MAP_READ)) return false;
    out.buffer = buffer;
    return true;
}

py::object recv_frame(stream::Stream& s, py::handle timeout) {
    std::uint64_t timeout_ns = to_timeout_ns(timeout);
    RunningRef running;
    require_running(s, running);
    if (monitor_ended(s)) return py::none();
    Pulled p;
    if (!pull(*running, pipeline::names::kAppSink, timeout_ns, true, p)) return py::none();
    Frame f{p.bytes(), GST_VIDEO_INFO_WIDTH(&p.info), GST_VIDEO_INFO_HEIGHT(&p.info),
            gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&p.info)), p.timestamp_ns};
    drain_log_records();
    return py::cast(std::move(f));
}

py::object recv_encoded(stream::Stream& s, py::handle timeout) {
    std::uint64_t timeout_ns = to_timeout_ns(timeout);
    RunningRef running;
    require_running(s, running);
    if (!s.has_app_encoded_sink())
        throw std::runtime_error("recv_encoded requires Sink.app_encoded()");
    if (monitor_ended(s)) return py::none();
    Pulled p;
    if (!pull(*running, pipeline::names::kAppSinkEncoded, timeout_ns, false, p)) return py::none();
    EncodedFrame f{p.bytes(), p.timestamp_ns};
    drain_log_records();
    return py::cast(std::move(f));
}

} // namespace

void register_encoded_frame(py::module_& m) {
    py::class_<EncodedFrame>(m, "EncodedFrame")
        .def_readonly("data", &EncodedFrame::data)
        .def_readonly("timestamp_ns", &EncodedFrame::timestamp_ns);
}

void register_frame(py::module_& m) {
    py::class_<Frame>(m, "Frame")
        .def_readonly("data", &Frame::data)
        .def_readonly("width", &Frame::width)
        .def_readonly("height", &Frame::height)
        .def_readonly("format", &Frame::format)
        .def_readonly("timestamp_ns", &Frame::timestamp_ns);
}

void add_frame_methods(StreamClass& cls) {
    cls.def(
        "send_frame",
        [](stream::Stream& s, py::object data, py::object ts) { return send(s, data, ts, false); },
        py::arg("data"), py::arg("timestamp_ns") = py::none(),
        "send_frame($self, data, timestamp_ns=None)\n--\n\n");
    cls.def(
        "send_encoded",
        [](stream::Stream& s, py::object data, py::object ts) { return send(s, data, ts, true); },
        py::arg("data"), py::arg("timestamp_ns") = py::none(),
        "send_encoded($self, data, timestamp_ns=None)\n--\n\n");
    cls.def("recv_frame", &recv_frame, py::arg("timeout_ms") = py::none(),
            "recv_frame($self, timeout_ms=None)\n--\n\n");
    cls.def("recv_encoded", &recv_encoded, py::arg("timeout_ms") = py::none(),
            "recv_encoded($self, timeout_ms=None)\n--\n\n");
}

} // namespace vv::bindings
