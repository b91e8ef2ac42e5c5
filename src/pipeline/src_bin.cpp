// SPDX-License-Identifier: MIT
// build_src_bin: dispatch on the source kind to the builder of that kind.
#include "pipeline/src_bin.hpp"

#include <variant>

namespace vv::pipeline {

// Each alternative is checked in turn and handed to its own builder. Only the RTSP, UDP RTP, UDP
// MPEG-TS and file builders receive `codec`; the other kinds ignore it.
common::Result<common::Ref<GstElement>> build_src_bin(const args::Src& src, args::Codec codec) {
    using namespace args::src;
    if (std::holds_alternative<Test>(src)) return build_test_src_bin();
    if (auto* s = std::get_if<Camera>(&src)) return build_camera_src_bin(*s);
    if (auto* s = std::get_if<Rtsp>(&src)) return build_rtsp_src_bin(*s, codec);
    if (auto* s = std::get_if<UdpRtp>(&src)) return build_udp_rtp_src_bin(*s, codec);
    if (auto* s = std::get_if<UdpMpegTs>(&src)) return build_udp_mpegts_src_bin(*s, codec);
    if (auto* s = std::get_if<Custom>(&src)) return build_custom_src_bin(*s);
    if (auto* s = std::get_if<App>(&src)) return build_app_src_bin(*s);
    if (auto* s = std::get_if<AppEncoded>(&src)) return build_app_encoded_src_bin(*s);
    if (auto* s = std::get_if<AppImage>(&src)) return build_app_image_src_bin(*s);
    if (auto* s = std::get_if<File>(&src)) return build_file_src_bin(*s, codec);
    if (auto* s = std::get_if<Images>(&src)) return build_images_src_bin(*s);
    // Display is the one alternative reached without a test. std::get throws
    // std::bad_variant_access when `src` holds any other kind, so a new alternative needs its own
    // branch above this line.
    return build_display_src_bin(std::get<Display>(src));
}

} // namespace vv::pipeline
