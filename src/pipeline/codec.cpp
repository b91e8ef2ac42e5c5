// SPDX-License-Identifier: MIT
// The per-codec table and the element makers that read it. Runs on the building thread.
#include "pipeline/codec.hpp"

#include "pipeline/element.hpp"

#include <vector>

namespace vv::pipeline {

namespace {

// clang-format off
constexpr CodecElements kH264{"video/x-h264", "H264", nullptr,    "h264parse", "avdec_h264",
                              "rtph264pay", "rtph264depay", true, false, true};
// H.265: both the parser and the payloader repeat parameter sets, and there is no aggregation.
constexpr CodecElements kH265{"video/x-h265", "H265", "x265enc",  "h265parse", "avdec_h265",
                              "rtph265pay", "rtph265depay", true, true, false};
// AV1: neither the parser nor the payloader repeats headers.
constexpr CodecElements kAv1{"video/x-av1",   "AV1",  "rav1enc",  "av1parse",  "av1dec",
                              "rtpav1pay",  "rtpav1depay",  false, true, false};
// clang-format on

} // namespace

// A value outside the enum falls back to the H.264 row.
const CodecElements& codec_elements(args::Codec codec) {
    switch (codec) {
    case args::Codec::H264: return kH264;
    case args::Codec::H265: return kH265;
    case args::Codec::AV1: return kAv1;
    }
    return kH264;
}

const char* rtp_encoding_name(args::Codec codec) { return codec_elements(codec).rtp_encoding; }

const char* caps_name(args::Codec codec) { return codec_elements(codec).caps_name; }

Result<Ref<GstElement>> make_decoder(args::Codec codec) {
    // The decoder is made with no properties and no name.
    return make_element(codec_elements(codec).decoder, nullptr);
}

Result<Ref<GstElement>> make_codec_parser(args::Codec codec) {
    const CodecElements& c = codec_elements(codec);
    // Only rows that set parser_repeats_headers get "config-interval" -1; the AV1 parser gets no
    // properties.
    if (!c.parser_repeats_headers) return make_element(c.parser, nullptr);
    return make_element(c.parser, nullptr, {{"config-interval", -1}});
}

Result<Ref<GstElement>> make_depayloader(args::Codec codec) {
    // Per the header, the trailing true sets the property only where the depayloader has it.
    return make_element(codec_elements(codec).depayloader, nullptr,
                        {{"auto-header-extension", false, true}});
}

Result<Ref<GstElement>> make_payloader(args::Codec codec) {
    const CodecElements& c = codec_elements(codec);
    // Payload type 96 is the first dynamic RTP type. H.265 adds config-interval, H.264 adds
    // aggregate-mode, and AV1 adds neither.
    std::vector<Prop> props{{"pt", 96u}, {"auto-header-extension", false, true}};
    if (c.payloader_repeats_headers) props.push_back({"config-interval", -1, true});
    if (c.payloader_aggregates) props.push_back({"aggregate-mode", Text{"zero-latency"}, true});
    return make_element(c.payloader, nullptr, props);
}

} // namespace vv::pipeline
