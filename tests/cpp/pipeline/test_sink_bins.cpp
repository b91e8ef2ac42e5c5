// SPDX-License-Identifier: MIT
// Sink bins of every kind but the window: their elements, names, properties and links. What
// they deliver is checked against independent receivers in tests/python/test_sinks_on_the_wire.py.
#include "log_recorder.hpp"
#include "pipeline/sink/sink_bin.hpp"
#include "pipeline/timestamps/probes.hpp"
#include "sink_test_util.hpp"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>

namespace vv::pipeline {
namespace {

using namespace vv::testing;
using args::Codec;
using std::chrono::milliseconds;
using std::chrono::seconds;

Ref<GstElement> build_ok(const args::Sink& sink, Codec codec, bool live, std::size_t index) {
    auto bin = build_sink_bin(sink, codec, live, index);
    EXPECT_TRUE(bin.ok()) << (bin.ok() ? "" : bin.error());
    return bin.ok() ? std::move(*bin) : Ref<GstElement>{};
}

GstElement* by_name(GstElement* bin, const char* name) {
    // The bin keeps the child alive for the test's duration.
    auto e = Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(bin), name));
    return e.get();
}

GstElement* udpsink_with_port(GstElement* bin, int port) {
    for (GstElement* e : children_of_factory(bin, "udpsink"))
        if (prop<gint>(e, "port") == port) return e;
    return nullptr;
}

std::string codec_text(Codec c) { return args::member_name(c); }

// --- Structure ---------------------------------------------------------------------------------

TEST(SinkBins, LiveUdpRtp_BuildsSessionManagerWithRtcpOnNextPort) {
    auto bin = build_ok(args::sink::UdpRtp{"127.0.0.1", 5000}, Codec::H264, true, 4);
    ASSERT_TRUE(bin);
    EXPECT_EQ(name_of(GST_OBJECT(bin.get())), "sink_bin_4");
    EXPECT_EQ(child_factories(bin.get()),
              (std::vector<std::string>{"capsfilter", "rtpbin", "udpsink", "udpsink"}));

    GstElement* filter = by_name(bin.get(), "video_rtp_filter");
    GstElement* rtpbin = by_name(bin.get(), "udp_rtpbin");
    ASSERT_TRUE(filter && rtpbin);
    EXPECT_EQ(factory_of(rtpbin), "rtpbin");
    EXPECT_FALSE(prop<gboolean>(rtpbin, "rtcp-sync-send-time"));
    EXPECT_EQ(enum_nick(rtpbin, "ntp-time-source"), "unix");

    GstElement* rtp = udpsink_with_port(bin.get(), 5000);
    GstElement* rtcp = udpsink_with_port(bin.get(), 5001);
    ASSERT_TRUE(rtp && rtcp);
    for (GstElement* udp : {rtp, rtcp}) {
        EXPECT_EQ(str_prop(udp, "host"), "127.0.0.1");
        EXPECT_FALSE(prop<gboolean>(udp, "sync"));
        EXPECT_FALSE(prop<gboolean>(udp, "async"));
    }

    auto to_session = peer_of(filter, "src");
    EXPECT_EQ(to_session.element, rtpbin);
    EXPECT_EQ(to_session.pad, "send_rtp_sink_0");
    auto rtp_out = peer_of(rtpbin, "send_rtp_src_0");
    EXPECT_EQ(rtp_out.element, rtp);
    EXPECT_EQ(rtp_out.pad, "sink");
    auto rtcp_out = peer_of(rtpbin, "send_rtcp_src_0");
    EXPECT_EQ(rtcp_out.element, rtcp);
    EXPECT_EQ(rtcp_out.pad, "sink");
    auto ghost = ghost_target(bin.get());
    EXPECT_EQ(ghost.element, filter);
    EXPECT_EQ(ghost.pad, "sink");
}

TEST(SinkBins, NonLiveUdpRtp_IsFilterAndOneUdpSink) {
    auto bin = build_ok(args::sink::UdpRtp{"localhost", 6500}, Codec::H264, false, 0);
    ASSERT_TRUE(bin);
    EXPECT_EQ(child_factories(bin.get()), (std::vector<std::string>{"capsfilter", "udpsink"}));
    GstElement* filter = by_name(bin.get(), "video_rtp_filter");
    GstElement* udp = udpsink_with_port(bin.get(), 6500);
    ASSERT_TRUE(filter && udp);
    EXPECT_EQ(str_prop(udp, "host"), "localhost");
    EXPECT_FALSE(prop<gboolean>(udp, "sync"));
    EXPECT_TRUE(prop<gboolean>(udp, "async")); // left at its default
    EXPECT_EQ(peer_of(filter, "src").element, udp);
    EXPECT_EQ(ghost_target(bin.get()).element, filter);
}

TEST(SinkBins, RtpCapsFilter_PinsPayloadAndEncodingPerCodec) {
    for (bool live : {true, false}) {
        for (Codec codec : {Codec::H264, Codec::H265, Codec::AV1}) {
            SCOPED_TRACE(codec_text(codec) + (live ? " live" : " non-live"));
            auto bin = build_ok(args::sink::UdpRtp{"127.0.0.1", 5000}, codec, live, 0);
            ASSERT_TRUE(bin);
            auto caps = caps_prop(by_name(bin.get(), "video_rtp_filter"));
            ASSERT_TRUE(caps);
            ASSERT_EQ(gst_caps_get_size(caps.get()), 1u);
            const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
            EXPECT_STREQ(gst_structure_get_name(s), "application/x-rtp");
            EXPECT_STREQ(gst_structure_get_string(s, "media"), "video");
            EXPECT_STREQ(gst_structure_get_string(s, "encoding-name"), codec_text(codec).c_str());
            int clock_rate = 0, payload = 0;
            EXPECT_TRUE(gst_structure_get_int(s, "clock-rate", &clock_rate));
            EXPECT_TRUE(gst_structure_get_int(s, "payload", &payload));
            EXPECT_EQ(clock_rate, 90000);
            EXPECT_EQ(payload, 96);
        }
    }
}

TEST(SinkBins, LiveUdpRtp_RefusesRtcpPortBeyondRange) {
    auto live = build_sink_bin(args::sink::UdpRtp{"127.0.0.1", 65535}, Codec::H264, true, 0);
    ASSERT_FALSE(live.ok());
    EXPECT_EQ(live.error(), "RTCP port 65536 is out of range (RTP port 65535 + 1)");
    // Without RTCP the top port is fine.
    auto plain = build_ok(args::sink::UdpRtp{"127.0.0.1", 65535}, Codec::H264, false, 0);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(udpsink_with_port(plain.get(), 65535));
}

TEST(SinkBins, TwoUdpRtpSinks_EachHaveTheirOwnNamedSessionManager) {
    auto pipeline = Ref<GstElement>::sink(gst_pipeline_new(nullptr));
    for (std::size_t i : {0u, 1u}) {
        const auto port = static_cast<std::uint16_t>(5000 + 2 * i);
        auto bin = build_ok(args::sink::UdpRtp{"127.0.0.1", port}, Codec::H264, true, i);
        ASSERT_TRUE(bin);
        EXPECT_EQ(name_of(GST_OBJECT(bin.get())), "sink_bin_" + std::to_string(i));
        EXPECT_TRUE(by_name(bin.get(), "udp_rtpbin"));
        EXPECT_TRUE(gst_bin_add(GST_BIN(pipeline.get()), bin.get()));
    }
}

TEST(SinkBins, UdpMpegTs_MuxesSevenPacketsPerDatagram) {
    auto bin = build_ok(args::sink::UdpMpegTs{"127.0.0.1", 7000}, Codec::H264, true, 2);
    ASSERT_TRUE(bin);
    EXPECT_EQ(name_of(GST_OBJECT(bin.get())), "sink_bin_2");
    EXPECT_EQ(child_factories(bin.get()), (std::vector<std::string>{"mpegtsmux", "udpsink"}));
    GstElement* mux = children_of_factory(bin.get(), "mpegtsmux").at(0);
    GstElement* udp = udpsink_with_port(bin.get(), 7000);
    ASSERT_TRUE(udp);
    EXPECT_EQ(prop<gint>(mux, "alignment"), 7);
    EXPECT_EQ(str_prop(udp, "host"), "127.0.0.1");
    EXPECT_FALSE(prop<gboolean>(udp, "sync"));
    EXPECT_EQ(peer_of(mux, "src").element, udp);
    auto ghost = ghost_target(bin.get());
    EXPECT_EQ(ghost.element, mux);
    EXPECT_EQ(ghost.pad.rfind("sink_", 0), 0u) << ghost.pad;
}

TEST(SinkBins, File_IsQtmuxIntoFilesinkOnVideoRequestPad) {
    auto bin = build_ok(args::sink::File{"/tmp/out.ts"}, Codec::H264, true, 1);
    ASSERT_TRUE(bin);
    EXPECT_EQ(child_factories(bin.get()), (std::vector<std::string>{"filesink", "qtmux"}));
    GstElement* mux = children_of_factory(bin.get(), "qtmux").at(0);
    GstElement* file = children_of_factory(bin.get(), "filesink").at(0);
    EXPECT_EQ(str_prop(file, "location"), "/tmp/out.ts");
    EXPECT_EQ(peer_of(mux, "src").element, file);
    auto ghost = ghost_target(bin.get());
    EXPECT_EQ(ghost.element, mux);
    EXPECT_EQ(ghost.pad, "video_0");
}

TEST(SinkBins, App_ConvertsIntoNewestFrameOnlyAppsink) {
    struct Case {
        args::sink::App sink;
        const char* format;
    };
    for (const Case& c : {Case{args::sink::App{}, "RGB"}, Case{args::sink::App{"BGRA"}, "BGRA"}}) {
        SCOPED_TRACE(c.format);
        auto bin = build_ok(c.sink, Codec::H264, true, 0);
        ASSERT_TRUE(bin);
        EXPECT_EQ(child_factories(bin.get()),
                  (std::vector<std::string>{"appsink", "videoconvert"}));
        GstElement* sink = by_name(bin.get(), "appsink");
        ASSERT_TRUE(sink);
        auto caps = caps_prop(sink);
        ASSERT_TRUE(caps);
        const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
        EXPECT_STREQ(gst_structure_get_name(s), "video/x-raw");
        EXPECT_STREQ(gst_structure_get_string(s, "format"), c.format);
        EXPECT_FALSE(prop<gboolean>(sink, "sync"));
        EXPECT_EQ(prop<guint>(sink, "max-buffers"), 1u);
        EXPECT_TRUE(prop<gboolean>(sink, "drop"));
        GstElement* convert = children_of_factory(bin.get(), "videoconvert").at(0);
        EXPECT_EQ(peer_of(convert, "src").element, sink);
        EXPECT_EQ(ghost_target(bin.get()).element, convert);
    }
}

TEST(SinkBins, AppEncoded_KeepsEveryBufferInTheCodecsAccessUnitForm) {
    struct Case {
        Codec codec;
        const char* media;
        const char* stream_format;
        const char* alignment;
    };
    for (const Case& c : {Case{Codec::H264, "video/x-h264", "byte-stream", "au"},
                          Case{Codec::H265, "video/x-h265", "byte-stream", "au"},
                          Case{Codec::AV1, "video/x-av1", "obu-stream", "tu"}}) {
        SCOPED_TRACE(c.media);
        auto bin = build_ok(args::sink::AppEncoded{}, c.codec, true, 3);
        ASSERT_TRUE(bin);
        EXPECT_EQ(child_factories(bin.get()), (std::vector<std::string>{"appsink"}));
        GstElement* sink = by_name(bin.get(), "appsink_encoded");
        ASSERT_TRUE(sink);
        auto caps = caps_prop(sink);
        const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
        EXPECT_STREQ(gst_structure_get_name(s), c.media);
        EXPECT_STREQ(gst_structure_get_string(s, "stream-format"), c.stream_format);
        EXPECT_STREQ(gst_structure_get_string(s, "alignment"), c.alignment);
        EXPECT_FALSE(prop<gboolean>(sink, "sync"));
        EXPECT_EQ(prop<guint>(sink, "max-buffers"), 0u);
        EXPECT_FALSE(prop<gboolean>(sink, "drop"));
        EXPECT_EQ(ghost_target(bin.get()).element, sink);
    }
}

TEST(SinkBins, Whip_FeedsNamedWebrtcbinWithTunedSessionManager) {
    if (!has_factory("webrtcbin")) GTEST_SKIP() << "webrtcbin is not installed";
    auto bin =
        build_ok(args::sink::Whip{"http://127.0.0.1:1/whip", std::nullopt, std::nullopt, {}, false},
                 Codec::H264, true, 2);
    ASSERT_TRUE(bin);
    EXPECT_EQ(child_factories(bin.get()), (std::vector<std::string>{"capsfilter", "webrtcbin"}));
    GstElement* filter = by_name(bin.get(), "video_rtp_filter");
    GstElement* webrtc = by_name(bin.get(), "webrtcbin_2");
    ASSERT_TRUE(filter && webrtc);
    EXPECT_EQ(enum_nick(webrtc, "bundle-policy"), "max-bundle");
    EXPECT_EQ(prop<guint>(webrtc, "latency"), 20u);

    auto rtpbins = children_of_factory(webrtc, "rtpbin");
    ASSERT_EQ(rtpbins.size(), 1u);
    EXPECT_FALSE(prop<gboolean>(rtpbins[0], "rtcp-sync-send-time"));
    EXPECT_FALSE(prop<gboolean>(rtpbins[0], "autoremove"));

    auto into = peer_of(filter, "src");
    EXPECT_EQ(into.element, webrtc);
    EXPECT_EQ(into.pad, "sink_0");
    EXPECT_EQ(ghost_target(bin.get()).element, filter);
}

} // namespace
} // namespace vv::pipeline
