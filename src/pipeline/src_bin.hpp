// SPDX-License-Identifier: MIT
// Source bins: one "src_bin" per Src with a single ghost pad "src". Building thread only.
#pragma once

#include "args/types.hpp"
#include "common/gst_ref.hpp"
#include "common/result.hpp"

#include <gst/gst.h>

#include <optional>

namespace vv::pipeline {

// Dispatches on the source kind.
common::Result<common::Ref<GstElement>> build_src_bin(const args::Src& src, args::Codec codec);

// Per kind (each in its own file).
common::Result<common::Ref<GstElement>> build_test_src_bin();
common::Result<common::Ref<GstElement>> build_camera_src_bin(const args::src::Camera& s);
// "video/x-raw" with the resolution's width and height (saturated at the largest gint).
common::Ref<GstCaps> camera_size_caps(const args::Resolution& resolution);
// The camera chain after its capture element (owned by the bin on success): scale and size
// filter when a resolution is given, then the leaky queue.
common::Result<common::Ref<GstElement>> build_camera_chain_bin(
    common::Ref<GstElement> capture, const std::optional<args::Resolution>& resolution);
common::Result<common::Ref<GstElement>> build_custom_src_bin(const args::src::Custom& s);
common::Result<common::Ref<GstElement>> build_app_src_bin(const args::src::App& s);
common::Result<common::Ref<GstElement>> build_app_encoded_src_bin(const args::src::AppEncoded& s);
common::Result<common::Ref<GstElement>> build_app_image_src_bin(const args::src::AppImage& s);
common::Result<common::Ref<GstElement>> build_display_src_bin(const args::src::Display& s);
common::Result<common::Ref<GstElement>> build_rtsp_src_bin(const args::src::Rtsp& s,
                                                           args::Codec codec);
common::Result<common::Ref<GstElement>> build_udp_rtp_src_bin(const args::src::UdpRtp& s,
                                                              args::Codec codec);
common::Result<common::Ref<GstElement>> build_udp_mpegts_src_bin(const args::src::UdpMpegTs& s,
                                                                 args::Codec codec);
common::Result<common::Ref<GstElement>> build_file_src_bin(const args::src::File& s,
                                                           args::Codec codec);
common::Result<common::Ref<GstElement>> build_images_src_bin(const args::src::Images& s);

// Paces buffers on the element's src pad to the speed of their PTS (file, image directory).
void add_realtime_pacing_probe(GstElement* element);

} // namespace vv::pipeline
