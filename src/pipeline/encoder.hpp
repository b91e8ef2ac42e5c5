// SPDX-License-Identifier: MIT
// Encoder choice and tuning; the encoder factory of a codec comes from codec.hpp.
// Runs on the building thread (h264_encoder() on the Python caller's, without the GIL).
#pragma once

#include "args/types.hpp"
#include "common/gst_ref.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <gst/gst.h>
#include <string>

namespace vv::pipeline {

// "x264", "openh264", "mfh264" or "videotoolbox": VANTREL_H264_ENCODER, else a registry probe.
// Not cached; logs its decision lines on every call.
std::string choose_h264_encoder();
// The factory of a short name ("x264enc", "openh264enc", "mfh264enc", "vtenc_h264").
const char* h264_factory_for(const std::string& short_name);
// The summary line's codec text: the H.264 choice, "x265enc" or "rav1enc".
std::string codec_summary_name(args::Codec codec);

// A new encoder named "encoder", tuned by profile, with the key-frame distance applied.
common::Result<common::Ref<GstElement>> make_encoder(args::Codec codec, std::uint32_t bitrate_kbps,
                                                     args::EncoderProfile profile,
                                                     std::uint32_t keyframe_interval = 30);

} // namespace vv::pipeline
