// SPDX-License-Identifier: MIT
// Capture timestamps: the "timestamp/x-ntp" reference timestamp meta (Unix-epoch ns) and the
// pad probes that create, relay, read and rewrite it. Installers run on the building thread;
// the probes run on the streaming thread of their pad and never drop or fail a buffer.
#pragma once

#include <cstdint>
#include <gst/gst.h>
#include <optional>

namespace vv::pipeline {

// The shared "timestamp/x-ntp" caps (process lifetime, do not unref).
GstCaps* reference_caps();
// The first reference timestamp whose caps intersect "timestamp/x-ntp".
std::optional<std::uint64_t> reference_timestamp(GstBuffer* buffer);
// Attaches a meta with the reference caps and no duration; buffer must be writable.
void attach_reference_timestamp(GstBuffer* buffer, std::uint64_t ts);

void add_pts_reference_probe(GstElement* element);
void add_wallclock_fallback_probe(GstElement* element, bool warn_once);
void add_start_offset_probe(GstElement* element, std::uint64_t start_ns);
void add_depayloader_relay(GstElement* element);
void add_rtp_extension_reader(GstElement* element);
void add_rtp_extension_writer(GstElement* payloader, bool rewrite_pts);
void add_creation_time_probe(GstPad* pad, GstElement* muxer);

} // namespace vv::pipeline
