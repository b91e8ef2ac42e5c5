// SPDX-License-Identifier: MIT
// Source kinds not built yet (issue 5): each fails with a build error naming its kind.
#include "pipeline/src_bin.hpp"

#include <string>

namespace vv::pipeline {
namespace {
// Builds the failure every builder below returns, with the kind name spliced into the message as
// given, such as "source kind RTSP is not available yet".
common::Result<common::Ref<GstElement>> pending(const char* kind) {
    return common::err(std::string("source kind ") + kind + " is not available yet");
}
} // namespace
// Each builder ignores its arguments and returns that failure, so a stream asking for any of these
// source kinds fails while building and gets no bin.
common::Result<common::Ref<GstElement>> build_camera_src_bin(const args::src::Camera&) { return pending("Camera"); }
common::Result<common::Ref<GstElement>> build_custom_src_bin(const args::src::Custom&) { return pending("Custom"); }
common::Result<common::Ref<GstElement>> build_app_src_bin(const args::src::App&) { return pending("App"); }
common::Result<common::Ref<GstElement>> build_app_encoded_src_bin(const args::src::AppEncoded&) { return pending("AppEncoded"); }
common::Result<common::Ref<GstElement>> build_app_image_src_bin(const args::src::AppImage&) { return pending("AppImage"); }
common::Result<common::Ref<GstElement>> build_display_src_bin(const args::src::Display&) { return pending("Display"); }
// The codec argument is ignored as well, so every codec gets the same failure.
common::Result<common::Ref<GstElement>> build_rtsp_src_bin(const args::src::Rtsp&, args::Codec) { return pending("RTSP"); }
common::Result<common::Ref<GstElement>> build_udp_rtp_src_bin(const args::src::UdpRtp&, args::Codec) { return pending("UdpRtp"); }
common::Result<common::Ref<GstElement>> build_udp_mpegts_src_bin(const args::src::UdpMpegTs&, args::Codec) { return pending("UdpMpegTs"); }
common::Result<common::Ref<GstElement>> build_file_src_bin(const args::src::File&, args::Codec) { return pending("File"); }
common::Result<common::Ref<GstElement>> build_images_src_bin(const args::src::Images&) { return pending("Images"); }
// Adds no probe: the element is left untouched and its buffers pass without pacing.
void add_realtime_pacing_probe(GstElement*) {}
} // namespace vv::pipeline
