// SPDX-License-Identifier: MIT
// The UDP sink bins: RTP (with an RTP session manager and RTCP on port + 1 for live sources)
// and MPEG-TS. Built on the building thread; the first-buffer log runs on the streaming thread.
#include "pipeline/sink/udp.hpp"

#include "common/log.hpp"
#include "pipeline/element.hpp"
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

std::string request_failure(const char* pad_name, GstElement* element) {
    return common::format("Failed to request pad '{}' from '{}'", pad_name, element_name(element));
}

// Requests `request_name` from the session manager and links it with `other`'s `other_pad`,
// the requested pad being the source side when `request_is_src`.
Result<void> link_requested(GstElement* rtpbin, const char* request_name, GstElement* other,
                            const char* other_pad, bool request_is_src) {
    auto requested = Ref<GstPad>::adopt(gst_element_request_pad_simple(rtpbin, request_name));
    if (!requested) return err(request_failure(request_name, rtpbin));
    auto peer = Ref<GstPad>::adopt(gst_element_get_static_pad(other, other_pad));
    if (!peer) return err(link_failure(rtpbin, other));
    GstPadLinkReturn r = request_is_src ? gst_pad_link(requested.get(), peer.get())
                                        : gst_pad_link(peer.get(), requested.get());
    if (GST_PAD_LINK_FAILED(r))
        return err(request_is_src ? link_failure(rtpbin, other) : link_failure(other, rtpbin));
    return {};
}

// Live RTP: filter -> rtpbin session 0 -> udpsink (RTP), and rtpbin RTCP -> udpsink (port + 1).
BinResult build_live_rtp(const args::sink::UdpRtp& s, args::Codec codec, std::size_t index) {
    // udpsink's port is 0..65535: an RTCP port beyond it would silently leave the default.
    const int rtcp_port = static_cast<int>(s.port) + 1;
    if (rtcp_port > kMaxUdpPort)
        return err(
            common::format("RTCP port {} is out of range (RTP port {} + 1)", rtcp_port, s.port));

    auto filter = make_rtp_caps_filter(codec);
    if (!filter) return filter.error();
    auto rtpbin = make_element("rtpbin", names::kUdpRtpBin,
                               {{"rtcp-sync-send-time", false}, {"ntp-time-source", Text{"unix"}}});
    if (!rtpbin) return rtpbin.error();
    auto rtp_sink = make_udpsink(s.host, s.port, true);
    if (!rtp_sink) return rtp_sink.error();
    auto rtp_pad = Ref<GstPad>::adopt(gst_element_get_static_pad(rtp_sink->get(), "sink"));
    add_first_buffer_log(rtp_pad.get(), "UDP", "Streaming");
    auto rtcp_sink = make_udpsink(s.host, rtcp_port, true);
    if (!rtcp_sink) return rtcp_sink.error();

    auto bin = make_bin(names::sink_bin_name(index).c_str());
    if (auto r = add_all(GST_BIN(bin.get()),
                         {filter->get(), rtpbin->get(), rtp_sink->get(), rtcp_sink->get()});
        !r)
        return r.error();

    GstElement* manager = rtpbin->get();
    if (auto r = link_requested(manager, "send_rtp_sink_0", filter->get(), "src", false); !r)
        return r.error();
    // "send_rtp_src_0" appears as soon as its session's RTP sink pad has been requested.
    auto rtp_src = Ref<GstPad>::adopt(gst_element_get_static_pad(manager, "send_rtp_src_0"));
    if (!rtp_src || GST_PAD_LINK_FAILED(gst_pad_link(rtp_src.get(), rtp_pad.get())))
        return err(link_failure(manager, rtp_sink->get()));
    if (auto r = link_requested(manager, "send_rtcp_src_0", rtcp_sink->get(), "sink", true); !r)
        return r.error();

    if (auto r = add_ghost_pad(bin.get(), "sink", filter->get(), "sink"); !r) return r.error();
    return bin;
}

// Non-live RTP: no session manager and no RTCP, just the packets.
BinResult build_plain_rtp(const args::sink::UdpRtp& s, args::Codec codec, std::size_t index) {
    auto filter = make_rtp_caps_filter(codec);
    if (!filter) return filter.error();
    auto udp = make_udpsink(s.host, s.port, false);
    if (!udp) return udp.error();
    auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(udp->get(), "sink"));
    add_first_buffer_log(pad.get(), "UDP", "Streaming");

    return chained_sink_bin(index, {filter->get(), udp->get()});
}

} // namespace

BinResult build_udp_rtp_sink_bin(const args::sink::UdpRtp& s, args::Codec codec, bool live,
                                 std::size_t index) {
    return live ? build_live_rtp(s, codec, index) : build_plain_rtp(s, codec, index);
}

BinResult build_udp_mpegts_sink_bin(const args::sink::UdpMpegTs& s, std::size_t index) {
    // Seven 188-byte packets per datagram: the usual MPEG-TS over UDP payload.
    auto mux = make_element("mpegtsmux", nullptr, {{"alignment", 7}});
    if (!mux) return mux.error();
    auto udp = make_udpsink(s.host, s.port, false);
    if (!udp) return udp.error();
    auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(udp->get(), "sink"));
    add_first_buffer_log(pad.get(), "UDP", "Streaming");

    auto bin = make_bin(names::sink_bin_name(index).c_str());
    if (auto r = add_all(GST_BIN(bin.get()), {mux->get(), udp->get()}); !r) return r.error();
    if (auto r = link_all({mux->get(), udp->get()}); !r) return r.error();
    auto mux_pad = Ref<GstPad>::adopt(gst_element_request_pad_simple(mux->get(), "sink_%d"));
    if (!mux_pad) return err(request_failure("sink_%d", mux->get()));
    if (auto r = add_ghost_pad(bin.get(), "sink", mux_pad.get()); !r) return r.error();
    return bin;
}

} // namespace vv::pipeline
