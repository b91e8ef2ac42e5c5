// SPDX-License-Identifier: MIT
// Placeholder until the capture-time probes land (issue 3).
#include "pipeline/timestamp_probes.hpp"

namespace vv::pipeline {
// The caps are built on the first call and kept for the process lifetime. Every call returns the
// same pointer, so callers must not unref it.
GstCaps* reference_caps() {
    static GstCaps* caps = gst_caps_new_empty_simple("timestamp/x-ntp");
    return caps;
}
// Asks GStreamer for the reference timestamp meta matching the shared plain caps. A buffer without
// one gives nullopt.
std::optional<std::uint64_t> reference_timestamp(GstBuffer* buffer) {
    auto* meta = gst_buffer_get_reference_timestamp_meta(buffer, reference_caps());
    if (!meta) return std::nullopt;
    return meta->timestamp;
}
// The buffer must be writable. The meta carries no duration.
void attach_reference_timestamp(GstBuffer* buffer, std::uint64_t ts) {
    gst_buffer_add_reference_timestamp_meta(buffer, reference_caps(), ts, GST_CLOCK_TIME_NONE);
}
void add_pts_reference_probe(GstElement*) {}
void add_wallclock_fallback_probe(GstElement*, bool) {}
void add_start_offset_probe(GstElement*, std::uint64_t) {}
void add_depayloader_relay(GstElement*) {}
void add_rtp_extension_reader(GstElement*) {}
void add_rtp_extension_writer(GstElement*, bool) {}
void add_creation_time_probe(GstPad*, GstElement*) {}
} // namespace vv::pipeline
