// SPDX-License-Identifier: MIT
// The WHIP sink bin: RTP caps filter into "webrtcbin_{index}". The session itself is set up
// after the pipeline plays (WHIP negotiation). Built on the building thread.
#include "pipeline/sink/whip.hpp"

#include "pipeline/element_chain.hpp"
#include "pipeline/element_names.hpp"

#include <cstring>
#include <memory>

namespace vv::pipeline {

namespace {

// webrtcbin's own session manager: RTCP sender reports relate RTP time to capture time rather
// than send time, and sources that time out are not removed behind the session's back.
void tune_inner_rtpbin(GstElement* webrtcbin) {
    if (!GST_IS_BIN(webrtcbin)) return;
    for_each_element(GST_BIN(webrtcbin), [](GstElement* child) {
        GstElementFactory* factory = gst_element_get_factory(child); // transfer none
        if (!factory || std::strcmp(GST_OBJECT_NAME(factory), "rtpbin") != 0) return true;
        g_object_set(child, "rtcp-sync-send-time", FALSE, "autoremove", FALSE, nullptr);
        return false;
    });
}

} // namespace

BinResult build_whip_sink_bin(const args::sink::Whip&, args::Codec codec, std::size_t index) {
    ElementChain chain;
    chain.add(make_webrtc_caps_filter(codec));
    // webrtcbin hands out a "sink_%u" request pad (and with it a transceiver) for the link.
    GstElement* webrtc =
        chain.add("webrtcbin", names::webrtcbin_name(index).c_str(),
                  {{"bundle-policy", Text{"max-bundle"}}, {"latency", Text{"20"}}});
    if (webrtc) tune_inner_rtpbin(webrtc);
    return chain.build(names::sink_bin_name(index).c_str(), {.sink = true});
}

} // namespace vv::pipeline
