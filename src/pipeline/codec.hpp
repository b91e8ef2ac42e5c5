// SPDX-License-Identifier: MIT
// The per-codec table: element names and settings of every codec this system speaks, read by
// the encoder, parser, decoder, payloader and depayloader makers below (the encoder's own
// tuning lives in encoder.hpp). Runs on the building thread.
#pragma once

#include "args/types.hpp"
#include "common/gst_ref.hpp"
#include "common/result.hpp"

#include <gst/gst.h>

namespace vv::pipeline {

// One row per codec. Factories are GStreamer element factory names.
struct CodecElements {
    const char* caps_name;    // "video/x-h264", ...
    const char* rtp_encoding; // the RTP encoding name: "H264", "H265", "AV1"
    // The encoder factory; nullptr where it is chosen at run time (H.264: choose_h264_encoder()).
    const char* encoder;
    const char* parser;
    const char* decoder;
    const char* payloader;
    const char* depayloader;
    // The parser re-sends parameter sets before every key frame ("config-interval" -1), so a
    // receiver can join at any key frame. AV1 has no parameter sets to repeat.
    bool parser_repeats_headers;
    // The payloader re-sends them itself. Not H.264: rtph264pay inserts them before every IDR
    // *slice*, which splits the multi-slice key frames of x264's sliced threads into two broken
    // pictures on the receiver; every H.264 payloader here is fed by a parser that already
    // re-sends them per key frame.
    bool payloader_repeats_headers;
    // The payloader bundles parameter sets with the next picture ("aggregate-mode"
    // zero-latency); only rtph264pay has it.
    bool payloader_aggregates;
};

const CodecElements& codec_elements(args::Codec codec);

const char* rtp_encoding_name(args::Codec codec); // "H264", "H265", "AV1"
const char* caps_name(args::Codec codec);         // "video/x-h264", ...

common::Result<common::Ref<GstElement>> make_decoder(args::Codec codec);
common::Result<common::Ref<GstElement>> make_codec_parser(args::Codec codec);
// With "auto-header-extension" off where present: a probe reads the capture-time extension.
common::Result<common::Ref<GstElement>> make_depayloader(args::Codec codec);
// With pt 96, and "auto-header-extension" off where present: our own probe writes it.
common::Result<common::Ref<GstElement>> make_payloader(args::Codec codec);

} // namespace vv::pipeline
