// SPDX-License-Identifier: MIT
// The UDP sink bins: RTP (with an RTP session manager and RTCP on port + 1 for live sources)
// and MPEG-TS. Built on the building thread; the first-buffer log runs on the streaming thread.
#include "pipeline/sink/udp.hpp"

#include "common/log.hpp"
#include "pipeline/element_chain.hpp"
#include "pipeline/element_names.hpp"

#include <string>

namespace vv::pipeline {

using common::err;

namespace {

constexpr int kMaxUdpPort = 65535;

Result<Ref<GstElement>> make_udpsink(const std::string& host, int port, bool set_async) {
    std::vector<Prop> props{{"host", Str{host}}, {"port", port}, {"sync", false}};
    if (set_async) props.push_back({"async", false});
    return make_element("udpsink", nullptr, props);
}

// The first media buffer through the sink is logged once (RTCP is not media).
void log_first_buffer(GstElement* udpsink) {
    auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(udpsink, "sink"));
    add_first_buffer_log(pad.get(), "UDP", "Streaming");
}

// Live RTP: filter -> rtpbin session 0 -> udpsink (RTP), and rtpbin RTCP -> udpsink (port + 1).
BinResult build_live_rtp(const args::sink::UdpRtp& s, args::Codec codec, std::size_t index) {
    // udpsink's port is 0..65535: an RTCP port beyond it would silently leave the default.
    const int rtcp_port = static_cast<int>(s.port) + 1;
    if (rtcp_port > kMaxUdpPort)
        return err(
            common::format("RTCP port {} is out of range (RTP port {} + 1)", rtcp_port, s.port));

    // Every element is its own run: the session manager's pads are requested, not static.
    ElementChain chain;
    GstElement* filter = chain.add(make_rtp_caps_filter(codec));
    chain.cut();
    GstElement* manager =
        chain.add("rtpbin", names::kUdpRtpBin,
                  {{"rtcp-sync-send-time", false}, {"ntp-time-source", Text{"unix"}}});
    chain.cut();
    GstElement* rtp_sink = chain.add(make_udpsink(s.host, s.port, true));
    chain.cut();
    GstElement* rtcp_sink = chain.add(make_udpsink(s.host, rtcp_port, true));

    chain.then([=] { return link_requested(manager, "send_rtp_sink_0", filter, "src", false); });
    // "send_rtp_src_0" appears as soon as its session's RTP sink pad has been requested.
    chain.then([=]() -> Result<void> {
        auto src = Ref<GstPad>::adopt(gst_element_get_static_pad(manager, "send_rtp_src_0"));
        auto sink = Ref<GstPad>::adopt(gst_element_get_static_pad(rtp_sink, "sink"));
        if (!src || !sink || GST_PAD_LINK_FAILED(gst_pad_link(src.get(), sink.get())))
            return err(link_failure(manager, rtp_sink));
        return {};
    });
    chain.then([=] { return link_requested(manager, "send_rtcp_src_0", rtcp_sink, "sink", true); });
    auto bin = chain.build(names::sink_bin_name(index).c_str(), {.sink = true});
    if (bin) log_first_buffer(rtp_sink);
    return bin;
}

// Non-live RTP: no session manager and no RTCP, just the packets.
BinResult build_plain_rtp(const args::sink::UdpRtp& s, args::Codec codec, std::size_t index) {
    ElementChain chain;
    chain.add(make_rtp_caps_filter(codec));
    GstElement* udp = chain.add(make_udpsink(s.host, s.port, false));
    auto bin = chain.build(names::sink_bin_name(index).c_str(), {.sink = true});
    if (bin) log_first_buffer(udp);
    return bin;
}

} // namespace

BinResult build_udp_rtp_sink_bin(const args::sink::UdpRtp& s, args::Codec codec, bool live,
                                 std::size_t index) {
    return live ? build_live_rtp(s, codec, index) : build_plain_rtp(s, codec, index);
}

BinResult build_udp_mpegts_sink_bin(const args::sink::UdpMpegTs& s, std::size_t index) {
    // Seven 188-byte packets per datagram: the usual MPEG-TS over UDP payload.
    ElementChain chain;
    GstElement* mux = chain.add("mpegtsmux", nullptr, {{"alignment", 7}});
    GstElement* udp = chain.add(make_udpsink(s.host, s.port, false));

    auto bin = chain.build(names::sink_bin_name(index).c_str(), {});
    if (!bin) return bin;
    log_first_buffer(udp);
    auto mux_pad = Ref<GstPad>::adopt(gst_element_request_pad_simple(mux, "sink_%d"));
    if (!mux_pad) return err(request_pad_failure("sink_%d", mux));
    if (auto r = add_ghost_pad(bin->get(), "sink", mux_pad.get()); !r) return r.error();
    return bin;
}

} // namespace vv::pipeline
