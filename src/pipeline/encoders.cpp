// SPDX-License-Identifier: MIT
// Placeholder until encoder selection lands (issue 3).
#include "pipeline/encoders.hpp"

#include "pipeline/element.hpp"

namespace vv::pipeline {
// Returns the fixed name "x264" on every call, so the H.264 summary text is always "x264".
std::string choose_h264_encoder() { return "x264"; }
// The short name is ignored: every input, an empty one included, maps to "x264enc".
const char* h264_factory_for(const std::string&) { return "x264enc"; }
std::string codec_summary_name(args::Codec codec) {
    switch (codec) {
    case args::Codec::H264: return choose_h264_encoder();
    case args::Codec::H265: return "x265enc";
    case args::Codec::AV1: return "rav1enc";
    }
    // Reached only when the codec holds a value outside the three enumerators, for example one
    // cast from an integer; the summary text is then empty.
    return "";
}
// Every call yields an error Result, whatever the codec, bitrate, profile or interval, so callers
// always take their error path here.
common::Result<common::Ref<GstElement>> make_encoder(args::Codec, std::uint32_t,
                                                     args::EncoderProfile, std::uint32_t) {
    return common::err(std::string("encoder not built yet"));
}
common::Result<common::Ref<GstElement>> make_decoder(args::Codec) {
    return common::err(std::string("decoder not built yet"));
}
common::Result<common::Ref<GstElement>> make_codec_parser(args::Codec) {
    return common::err(std::string("parser not built yet"));
}
common::Result<common::Ref<GstElement>> make_depayloader(args::Codec) {
    return common::err(std::string("depayloader not built yet"));
}
// Any value that is neither H264 nor H265, AV1 included, yields "AV1".
const char* rtp_encoding_name(args::Codec c) {
    return c == args::Codec::H264 ? "H264" : c == args::Codec::H265 ? "H265" : "AV1";
}
// Same fallthrough as above: anything not H.264 or H.265 gets the AV1 media type.
const char* caps_name(args::Codec c) {
    return c == args::Codec::H264   ? "video/x-h264"
           : c == args::Codec::H265 ? "video/x-h265"
                                    : "video/x-av1";
}
} // namespace vv::pipeline
