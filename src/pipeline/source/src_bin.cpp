// SPDX-License-Identifier: MIT
// build_src_bin: dispatch on the source kind to the builder of that kind.
#include "pipeline/source/src_bin.hpp"

#include "common/overloaded.hpp"
#include "pipeline/source/app.hpp"
#include "pipeline/source/capture.hpp"
#include "pipeline/source/custom.hpp"
#include "pipeline/source/file.hpp"
#include "pipeline/source/image_dir.hpp"
#include "pipeline/source/rtsp.hpp"
#include "pipeline/source/test.hpp"
#include "pipeline/source/udp.hpp"
#include "pipeline/source/whep.hpp"

#include <variant>

namespace vv::pipeline {

// Visits the variant and returns the chosen builder's Result unchanged, errors included, so a
// failed build reaches the caller as that builder's error. Only the RTSP, UDP RTP, UDP MPEG-TS,
// file and WHEP builders receive the codec, and they alone capture it by reference, which lives
// for the whole call; the other kinds are built without it. The codec can still fail a build: the
// WHEP builder returns an error for any codec but H264.
common::Result<common::Ref<GstElement>> build_src_bin(const args::Src& src, args::Codec codec) {
    using namespace args::src;
    // Exhaustive: a new source kind does not compile until it has a builder.
    return std::visit(common::Overloaded{
                          [](const Test&) { return build_test_src_bin(); },
                          [](const Camera& s) { return build_camera_src_bin(s); },
                          [&](const Rtsp& s) { return build_rtsp_src_bin(s, codec); },
                          [&](const UdpRtp& s) { return build_udp_rtp_src_bin(s, codec); },
                          [&](const UdpMpegTs& s) { return build_udp_mpegts_src_bin(s, codec); },
                          [](const Custom& s) { return build_custom_src_bin(s); },
                          [](const App& s) { return build_app_src_bin(s); },
                          [](const AppEncoded& s) { return build_app_encoded_src_bin(s); },
                          [](const AppImage& s) { return build_app_image_src_bin(s); },
                          [&](const File& s) { return build_file_src_bin(s, codec); },
                          [](const Images& s) { return build_images_src_bin(s); },
                          [](const Display& s) { return build_display_src_bin(s); },
                          [&](const Whep& s) { return build_whep_src_bin(s, codec); },
                      },
                      src);
}

} // namespace vv::pipeline
