// SPDX-License-Identifier: MIT
// build_sink_bin: dispatch on the sink kind; the discarding sink bin and the pieces several
// sinks share live here too.
#include "pipeline/sink/sink_bin.hpp"

#include "common/log.hpp"
#include "common/overloaded.hpp"
#include "common/pad_probe.hpp"
#include "pipeline/codec.hpp"
#include "pipeline/element_chain.hpp"
#include "pipeline/element_names.hpp"
#include "pipeline/sink/app.hpp"
#include "pipeline/sink/file.hpp"
#include "pipeline/sink/udp.hpp"
#include "pipeline/sink/whip.hpp"
#include "pipeline/sink/window.hpp"
#include "pipeline/timestamps/rtp_extension.hpp"

#include <variant>

namespace vv::pipeline {

common::Result<common::Ref<GstElement>> build_fake_sink_bin(std::size_t index) {
    ElementChain chain;
    chain.add("fakesink", nullptr, {{"sync", false}});
    return chain.build(names::sink_bin_name(index).c_str(), {.sink = true});
}

common::Result<common::Ref<GstElement>> build_sink_bin(const args::Sink& sink, args::Codec codec,
                                                       bool live, std::size_t index) {
    using namespace args::sink;
    // Exhaustive: a new sink kind does not compile until it has a builder.
    return std::visit(
        common::Overloaded{
            [&](const Whip& s) { return build_whip_sink_bin(s, codec, index); },
            [&](const UdpRtp& s) { return build_udp_rtp_sink_bin(s, codec, live, index); },
            [&](const UdpMpegTs& s) { return build_udp_mpegts_sink_bin(s, index); },
            [&](const File& s) { return build_file_sink_bin(s, index); },
            [&](const Fake&) { return build_fake_sink_bin(index); },
            [&](const Display&) { return build_display_sink_bin(live, index); },
            [&](const App& s) { return build_app_sink_bin(s, index); },
            [&](const AppEncoded&) { return build_app_encoded_sink_bin(codec, index); },
        },
        sink);
}

namespace {

Ref<GstCaps> rtp_caps(args::Codec codec) {
    return Ref<GstCaps>::adopt(
        gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                            G_TYPE_STRING, rtp_encoding_name(codec), "clock-rate", G_TYPE_INT,
                            90000, "payload", G_TYPE_INT, 96, nullptr));
}

} // namespace

common::Result<common::Ref<GstElement>> make_rtp_caps_filter(args::Codec codec) {
    auto caps = rtp_caps(codec);
    return make_element("capsfilter", names::kVideoRtpFilter, {{"caps", caps.get()}});
}

common::Result<common::Ref<GstElement>> make_webrtc_caps_filter(args::Codec codec) {
    auto caps = rtp_caps(codec);
    // webrtcbin offers what these caps say: the absolute capture time under its ID, and no
    // transport-wide congestion feedback, which needs a header extension that is not sent (a
    // receiver could never send that feedback).
    const std::string extmap = "extmap-" + std::to_string(kAbsCaptureTimeOfferId);
    gst_caps_set_simple(caps.get(), "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, FALSE, extmap.c_str(),
                        G_TYPE_STRING, kAbsCaptureTimeUri, nullptr);
    return make_element("capsfilter", names::kVideoRtpFilter, {{"caps", caps.get()}});
}

void add_first_buffer_log(GstPad* pad, const std::string& label, const std::string& message) {
    common::add_pad_probe(pad, common::kBufferOrListProbe,
                          [line = "[" + label + " sink] " + message](GstPadProbeInfo*) {
                              VV_LOG(common::Target::Pipeline, common::Level::Info, "{}", line);
                              return GST_PAD_PROBE_REMOVE;
                          });
}

} // namespace vv::pipeline
