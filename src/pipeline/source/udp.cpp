// SPDX-License-Identifier: MIT
// Sources receiving over UDP: RTP (jitterbuffer with the sender's RTCP on port + 1, the
// sender's clock, depayloader) and
// MPEG-TS (tsdemux, whose first linkable pad feeds the parser). Built on the building thread;
// the demuxer's pad handler runs on its streaming thread.
#include "pipeline/source/udp.hpp"

#include "common/log.hpp"
#include "pipeline/codec.hpp"
#include "pipeline/element_chain.hpp"
#include "pipeline/element_names.hpp"
#include "pipeline/input_guard.hpp"
#include "pipeline/timestamps/probes.hpp"
#include "pipeline/timestamps/rtp_extension.hpp"
#include "pipeline/timestamps/sender_time.hpp"

#include <gio/gio.h>

namespace vv::pipeline {

namespace {

// Socket receive buffer: a burst of a large key frame must not overflow the kernel's default.
constexpr int kUdpBufferSize = 2097152;

struct MpegTsLinkState {
    common::WeakRef<GstElement> parser;
};

// No caps check: the first demuxer pad that links wins, later ones find the parser linked.
void on_tsdemux_pad_added(GstElement*, GstPad* pad, gpointer data) noexcept {
    auto parser = static_cast<MpegTsLinkState*>(data)->parser.lock();
    if (!parser) return;
    auto sink = Ref<GstPad>::adopt(gst_element_get_static_pad(parser.get(), "sink"));
    if (sink && !gst_pad_is_linked(sink.get())) gst_pad_link(pad, sink.get());
}

// Both UDP sources: stamped on arrival, with a large socket buffer for bursts of key frames.
Result<Ref<GstElement>> make_udpsrc(std::uint16_t port, GstCaps* caps) {
    return make_element("udpsrc", nullptr,
                        {{"port", static_cast<int>(port)},
                         {"caps", caps},
                         {"do-timestamp", true},
                         {"buffer-size", kUdpBufferSize}});
}

constexpr int kMaxUdpPort = 65535;

// The RTCP socket on port + 1, bound here so that a port in use (or beyond 65535) leaves the
// source without sender reports instead of failing it. Bound without address reuse: sharing
// the port would take datagrams meant for whoever holds it.
Ref<GObject> bind_rtcp_socket(std::uint16_t rtp_port) {
    const int port = static_cast<int>(rtp_port) + 1;
    if (port > kMaxUdpPort) return {};
    GError* error = nullptr;
    Ref<GObject> socket;
    if (GSocket* made = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM,
                                     G_SOCKET_PROTOCOL_UDP, &error)) {
        socket = Ref<GObject>::adopt(G_OBJECT(made));
        auto any = Ref<GObject>::adopt(G_OBJECT(g_inet_address_new_any(G_SOCKET_FAMILY_IPV4)));
        auto address = Ref<GObject>::adopt(G_OBJECT(
            g_inet_socket_address_new(G_INET_ADDRESS(any.get()), static_cast<guint16>(port))));
        if (!g_socket_bind(made, G_SOCKET_ADDRESS(address.get()), FALSE, &error)) socket = {};
    }
    if (!socket) {
        VV_LOG(common::Target::Pipeline, common::Level::Info,
               "RTCP port {} unavailable ({}): frames get no sender-report times", port,
               error ? error->message : "no socket");
    }
    if (error) g_error_free(error);
    return socket;
}

} // namespace

common::Result<common::Ref<GstElement>> build_udp_rtp_src_bin(const args::src::UdpRtp& s,
                                                              args::Codec codec) {
    auto caps = Ref<GstCaps>::adopt(gst_caps_new_simple(
        "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
        rtp_encoding_name(codec), "clock-rate", G_TYPE_INT, 90000, nullptr));
    ElementChain chain;
    // Its own run, first: the bin's ghost pad is on the last run's last element.
    GstElement* rtcp = nullptr;
    if (auto socket = bind_rtcp_socket(s.port)) {
        auto rtcp_caps = Ref<GstCaps>::adopt(gst_caps_new_empty_simple("application/x-rtcp"));
        rtcp = chain.add("udpsrc", nullptr, {{"caps", rtcp_caps.get()}});
        if (rtcp) g_object_set(rtcp, "socket", socket.get(), nullptr);
        chain.cut();
    }
    chain.add(make_udpsrc(s.port, caps.get()));
    chain.add("queue");
    GstElement* jitter =
        chain.add("rtpjitterbuffer", nullptr, {{"latency", 10u}, {"drop-on-latency", true}});
    GstElement* depay = chain.add(make_depayloader(codec));
    GstElement* parser = chain.add(make_codec_parser(codec));
    // The sender's reports reach the jitterbuffer, which stamps their time on the packets.
    if (rtcp) chain.then([=] { return link_requested(jitter, "sink_rtcp", rtcp, "src", false); });

    auto bin = chain.build(names::kSrcBin, {.src = true});
    if (!bin) return bin;
    enable_sender_report_times(jitter);
    // Without SDP no extmap line names abs-capture-time: it is read under the ID our WHIP
    // offers give it.
    if (auto out = Ref<GstPad>::adopt(gst_element_get_static_pad(jitter, "src")))
        add_sender_time_reader(out.get(), kAbsCaptureTimeOfferId);
    // Anyone can send to the port: one stray datagram must not end the stream, and a flood of
    // strangers' packets must not stall it.
    add_rtp_source_guard(jitter);
    add_rtp_payload_guard(depay, codec);
    add_depayloader_relay(depay);
    add_annexb_guard(parser, codec);
    add_wallclock_fallback_probe(parser, false);
    return bin;
}

common::Result<common::Ref<GstElement>> build_udp_mpegts_src_bin(const args::src::UdpMpegTs& s,
                                                                 args::Codec codec) {
    auto caps = Ref<GstCaps>::adopt(
        gst_caps_new_simple("video/mpegts", "systemstream", G_TYPE_BOOLEAN, TRUE, nullptr));
    ElementChain chain;
    chain.add(make_udpsrc(s.port, caps.get()));
    GstElement* demux = chain.add("tsdemux");
    chain.cut(); // the demuxer's pads appear once the stream is read
    GstElement* parser = chain.add(make_codec_parser(codec));

    auto bin = chain.build(names::kSrcBin, {.src = true});
    if (!bin) return bin;
    g_signal_connect_data(
        demux, "pad-added", G_CALLBACK(on_tsdemux_pad_added),
        new MpegTsLinkState{common::WeakRef<GstElement>(parser)},
        [](gpointer data, GClosure*) noexcept { delete static_cast<MpegTsLinkState*>(data); },
        GConnectFlags{});
    add_annexb_guard(parser, codec);
    add_wallclock_fallback_probe(parser, false);
    return bin;
}

} // namespace vv::pipeline
