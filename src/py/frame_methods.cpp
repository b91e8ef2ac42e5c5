// SPDX-License-Identifier: MIT
// The Stream methods that exchange frames with the pipeline: send_frame, send_buffer,
// send_encoded, recv_frame, recv_encoded. Send hands bytes (and buffers the caller gives up
// with copy=False) to GStreamer without a copy, and copies other buffers once without the GIL;
// receive maps the buffer (no copy for Frame). Waiting for a sample happens without the GIL.
#include "pipeline/element_names.hpp"
#include "pipeline/timestamps/probes.hpp"
#include "py/convert.hpp"
#include "py/frame_pull.hpp"
#include "py/frames.hpp"
#include "py/gil.hpp"
#include "py/log_bridge.hpp"
#include "py/registry.hpp"
#include "py/stream_binding.hpp"
#include "py/wrapped_export.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>

namespace vv::bindings {

namespace {

using common::Ref;

constexpr std::uint64_t kNoTime = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kDefaultWaitNs = 1'000'000'000;
// A blocking receive looks for signals at least this often.
constexpr std::uint64_t kSignalSliceNs = 100'000'000;
constexpr auto kSendSlice = std::chrono::milliseconds(100);

std::optional<std::uint64_t> to_timestamp(py::handle obj) {
    if (obj.is_none()) return std::nullopt;
    if (PyBool_Check(obj.ptr())) raise_cannot_convert(obj, "timestamp_ns", "int");
    std::uint64_t t = to_u64(obj, "timestamp_ns");
    // All ones is GStreamer's "no time": it can never be a capture time.
    if (t == kNoTime)
        throw py::value_error("argument 'timestamp_ns': 18446744073709551615 is not a valid "
                              "timestamp (it is GStreamer's value for an absent time)");
    return t;
}

} // namespace

std::uint64_t to_timeout_ns(py::handle obj) {
    if (obj.is_none()) return kDefaultWaitNs;
    if (PyBool_Check(obj.ptr())) raise_cannot_convert(obj, "timeout_ms", "int");
    std::uint64_t ms = to_u64(obj, "timeout_ms");
    if (ms > kNoTime / 1'000'000)
        throw py::value_error("argument 'timeout_ms': too large (the wait in nanoseconds must fit "
                              "in 64 bits)");
    return ms * 1'000'000;
}

namespace {

// Pushes the payload into the application source. The GIL is released for the copy (if any)
// and the push: the caller's export keeps the bytes alive and in place. While the source's
// queue is full the call waits, in slices that look for signals, until there is room or the
// stream is closed.
bool push(stream::Stream& s, stream::Stream::Payload& payload, BufferExport& data,
          std::optional<std::uint64_t> timestamp_ns, bool encoded) {
    using Outcome = stream::Stream::SendOutcome;
    for (;;) {
        Outcome outcome = Outcome::Refused;
        {
            ReleasedGil nogil;
            outcome = s.send(payload, timestamp_ns, encoded, kSendSlice);
        }
        if (data.owner() && !payload.owner) data.handed_over();
        if (outcome != Outcome::Full) {
            drain_log_records();
            return outcome == Outcome::Pushed;
        }
        drain_log_records_deferred();
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (log_exception_pending()) drain_log_records(); // raises it
    }
}

// Sends the export: handed over without a copy when `wrap` (its bytes cannot change, or the
// caller promised not to change them), otherwise copied once.
bool send_export(stream::Stream& s, BufferExport& data, std::optional<std::uint64_t> ts,
                 bool encoded, bool wrap) {
    // Frames GStreamer has given back since the last call are released first, so that at most
    // the frames still inside the pipeline wait for their release.
    release_returned_exports();
    const Py_buffer& view = data.view();
    stream::Stream::Payload payload;
    payload.bytes = view.buf;
    payload.size = static_cast<std::size_t>(view.len);
    if (wrap) {
        payload.owner = data.owner();
        payload.release = &BufferExport::release;
    }
    return push(s, payload, data, ts, encoded);
}

bool send_bytes(stream::Stream& s, py::handle data, py::handle timestamp, bool encoded) {
    if (!PyBytes_Check(data.ptr())) raise_cannot_convert(data, "data", "PyBytes");
    auto ts = to_timestamp(timestamp);
    // bytes cannot change: the frame is their own memory, kept until GStreamer is done.
    BufferExport b(data.ptr(), PyBUF_SIMPLE);
    return send_export(s, b, ts, encoded, true);
}

bool send_buffer(stream::Stream& s, py::handle data, py::handle timestamp, bool copy) {
    if (!PyObject_CheckBuffer(data.ptr()))
        throw py::type_error(
            "argument 'data': '" +
            py::str(py::type::handle_of(data).attr("__name__")).cast<std::string>() +
            "' object does not support the buffer protocol");
    auto ts = to_timestamp(timestamp);
    // Strides are asked for so that a non-contiguous exporter answers and gets our message.
    BufferExport b(data.ptr(), PyBUF_RECORDS_RO);
    const Py_buffer& view = b.view();
    // A frame is bytes: items of another size (uint16 samples, floats) would be sent as a
    // frame of the right length but the wrong meaning.
    if (view.itemsize != 1)
        throw py::type_error("argument 'data': a buffer of bytes is needed (items of 1 byte), "
                             "not of " +
                             std::to_string(view.itemsize) + "-byte items (format '" +
                             (view.format ? view.format : "B") + "')");
    if (PyBuffer_IsContiguous(&view, 'C') == 0)
        throw py::value_error("argument 'data': the buffer is not C-contiguous (make a contiguous "
                              "copy first, e.g. numpy.ascontiguousarray(data))");
    // While exported, the object cannot be resized or freed; its bytes stay in place. Only
    // bytes are sure not to change afterwards: other objects are copied unless copy=False.
    return send_export(s, b, ts, false, !copy || PyBytes_Check(data.ptr()));
}

} // namespace

bool monitor_ended(stream::Stream& s) {
    std::optional<stream::ApiResult> outcome;
    {
        ReleasedGil nogil;
        outcome = s.join_monitor_if_finished();
    }
    if (!outcome) return false;
    raise_if_error(*outcome);
    return true;
}

void require_running(stream::Stream& s, RunningRef& running) {
    bool inherited = false;
    {
        ReleasedGil nogil;
        running.ptr = s.running_stream();
        inherited = !running.ptr && s.inherited();
    }
    if (inherited) throw std::runtime_error(stream::kInheritedStream);
    if (!running.ptr) throw std::runtime_error(stream::kStreamNotOpen);
}

Pulled unpack_sample(Ref<GstSample> sample, bool video) {
    Pulled out;
    if (!sample) return out;
    if (video) {
        GstCaps* caps = gst_sample_get_caps(sample.get());
        if (!caps || !gst_video_info_from_caps(&out.info, caps)) return out;
    }
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    if (!buffer) return out;
    if (auto stamp = pipeline::reference_stamp(buffer)) {
        out.timestamp_ns = stamp->ns;
        if (stamp->source) out.timestamp_source = pipeline::timestamp_source_name(*stamp->source);
    }
    out.mapped = MappedSample::map(std::move(sample));
    return out;
}

py::object to_python(Pulled p, bool video) {
    if (!p.mapped) return py::none();
    if (video)
        return make_frame(std::move(p.mapped), p.info, p.timestamp_ns,
                          std::move(p.timestamp_source));
    // The described contract for encoded units: one bytes object, copied once.
    return py::cast(
        EncodedFrame{py::bytes(reinterpret_cast<const char*>(p.mapped->data()), p.mapped->size()),
                     p.timestamp_ns, std::move(p.timestamp_source)});
}

namespace {

// Waits for a sample in slices of at most kSignalSlice, checking for signals between them, so
// that Ctrl+C (or a signal handler's exception) ends the wait at once. Empty when none came in
// time, or when the wait ended early without one (end of stream, no sink, a closed stream).
Pulled pull(stream::RunningStream& running, const char* sink, std::uint64_t timeout_ns,
            bool video) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (;;) {
        const auto elapsed = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        const std::uint64_t left = elapsed >= timeout_ns ? 0 : timeout_ns - elapsed;
        const std::uint64_t slice = std::min<std::uint64_t>(left, kSignalSliceNs);
        Ref<GstSample> sample;
        bool early = false;
        {
            ReleasedGil nogil;
            const auto before = Clock::now();
            sample = stream::pull_sample(running, sink, slice);
            // try_pull returns before its time only when nothing more can come.
            early =
                !sample && slice > 0 && Clock::now() - before < std::chrono::nanoseconds(slice / 2);
        }
        if (sample || left == slice || early) {
            ReleasedGil nogil;
            return unpack_sample(std::move(sample), video);
        }
        drain_log_records_deferred();
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

py::object recv_frame(stream::Stream& s, py::handle timeout) {
    std::uint64_t timeout_ns = to_timeout_ns(timeout);
    RunningRef running;
    require_running(s, running);
    if (monitor_ended(s)) return py::none();
    Pulled p = pull(*running, pipeline::names::kAppSink, timeout_ns, true);
    release_returned_exports();
    drain_log_records();
    return to_python(std::move(p), true);
}

py::object recv_encoded(stream::Stream& s, py::handle timeout) {
    std::uint64_t timeout_ns = to_timeout_ns(timeout);
    // The configured sinks are checked first: without an encoded application sink the call
    // can never return a frame, open or not.
    if (!s.has_app_encoded_sink()) throw std::runtime_error(kRecvEncodedNeedsSink);
    RunningRef running;
    require_running(s, running);
    if (monitor_ended(s)) return py::none();
    Pulled p = pull(*running, pipeline::names::kAppSinkEncoded, timeout_ns, false);
    release_returned_exports();
    drain_log_records();
    return to_python(std::move(p), false);
}

constexpr const char* kSendErrors =
    "While the application source already holds 4 frames the call waits, with the GIL "
    "released, until there is room; close() from another thread ends the wait (False) and "
    "Ctrl+C raises KeyboardInterrupt.\n"
    "Raises TypeError when data is of the wrong type or timestamp_ns is not an int (a bool "
    "included), OverflowError when timestamp_ns is negative or above 64 bits, and ValueError "
    "for timestamp_ns 2**64-1.";

} // namespace

void add_frame_methods(StreamClass& cls) {
    static const std::string send_frame_doc =
        std::string("send_frame($self, data, timestamp_ns=None)\n--\n\n"
                    "Push one raw frame (or image) given as bytes into the application source; "
                    "timestamp_ns is its capture time in ns since the Unix epoch. The bytes "
                    "object is not copied: the frame holds it until the pipeline is done.\n"
                    "Returns False, without raising, when the stream is not running, has no "
                    "application source, the size does not match the source's caps or the "
                    "push is refused. ") +
        kSendErrors;
    static const std::string send_buffer_doc =
        std::string("send_buffer($self, data, timestamp_ns=None, *, copy=True)\n--\n\n"
                    "As send_frame, but data may be any C-contiguous buffer object (bytes, "
                    "bytearray, memoryview, numpy array). Bytes are never copied (they cannot "
                    "change). Anything else is copied once without holding the GIL, unless "
                    "copy=False: then the frame is the object's own memory, held (and the "
                    "object kept from resizing) until the pipeline and every Frame received "
                    "from it are done with it; the caller must not change its contents "
                    "meanwhile.\n"
                    "Returns as send_frame does. A non-contiguous buffer raises ValueError. ") +
        kSendErrors;
    static const std::string send_encoded_doc =
        std::string("send_encoded($self, data, timestamp_ns=None)\n--\n\n"
                    "Push one encoded access unit given as bytes into the application source, "
                    "stamped with timestamp_ns (ns since the Unix epoch; None: now). The bytes "
                    "object is not copied: the frame holds it until the pipeline is done.\n"
                    "Returns False, without raising, when the stream is not running, has no "
                    "application source or the push is refused. ") +
        kSendErrors;
    cls.def(
        "send_frame",
        [](stream::Stream& s, py::object data, py::object ts) {
            return send_bytes(s, data, ts, false);
        },
        py::call_guard<LogScope>(), py::arg("data"), py::arg("timestamp_ns") = py::none(),
        send_frame_doc.c_str());
    cls.def(
        "send_buffer",
        [](stream::Stream& s, py::object data, py::object ts, bool copy) {
            return send_buffer(s, data, ts, copy);
        },
        py::call_guard<LogScope>(), py::arg("data"), py::arg("timestamp_ns") = py::none(),
        py::kw_only(), py::arg("copy") = true, send_buffer_doc.c_str());
    cls.def(
        "send_encoded",
        [](stream::Stream& s, py::object data, py::object ts) {
            return send_bytes(s, data, ts, true);
        },
        py::call_guard<LogScope>(), py::arg("data"), py::arg("timestamp_ns") = py::none(),
        send_encoded_doc.c_str());
    cls.def("recv_frame", &recv_frame, py::call_guard<LogScope>(),
            py::arg("timeout_ms") = py::none(),
            "recv_frame($self, timeout_ms=None)\n--\n\n"
            "Take the newest raw frame from the application sink, waiting at most timeout_ms "
            "milliseconds (None: 1 s; 0: do not wait); None when no frame came in time.\n"
            "Raises RuntimeError when the stream is not open or its pipeline ended with an "
            "error, OverflowError or ValueError for a negative or too large timeout_ms.");
    cls.def("recv_encoded", &recv_encoded, py::call_guard<LogScope>(),
            py::arg("timeout_ms") = py::none(),
            "recv_encoded($self, timeout_ms=None)\n--\n\n"
            "Take the next encoded access unit, in order, waiting at most timeout_ms "
            "milliseconds (None: 1 s; 0: do not wait); None when none came in time.\n"
            "Raises RuntimeError without a Sink.app_encoded() sink, when the stream is not open "
            "or its pipeline ended with an error; OverflowError or ValueError for a negative or "
            "too large timeout_ms.");
}

} // namespace vv::bindings
