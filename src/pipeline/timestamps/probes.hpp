// SPDX-License-Identifier: MIT
// Capture timestamps: the pad probes that create, relay, read and rewrite the reference
// timestamp (reference_meta.hpp). Installers run on the building thread;
// the probes run on the streaming thread of their pad and never drop or fail a buffer.
#pragma once

#include "pipeline/timestamps/reference_meta.hpp"

#include <cstdint>
#include <gst/gst.h>

namespace vv::pipeline {

// Stamps the PTS of a source that captures on the live clock ("capture").
void add_pts_reference_probe(GstElement* element);
// Stamps the wall clock on what passes unstamped ("arrival").
void add_wallclock_fallback_probe(GstElement* element, bool warn_once);
// Stamps start_ns + PTS on what passes unstamped ("capture": the caller names the start).
void add_start_offset_probe(GstElement* element, std::uint64_t start_ns);
void add_depayloader_relay(GstElement* element);
void add_rtp_extension_writer(GstElement* payloader, bool rewrite_pts);
void add_creation_time_probe(GstPad* pad, GstElement* muxer);

} // namespace vv::pipeline
