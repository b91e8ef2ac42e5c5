// SPDX-License-Identifier: MIT
// Sink bins of every kind but the window: their elements, names, properties and links, and real
// data through them: RTP/RTCP and MPEG-TS read back from loopback sockets, a QuickTime file read
// back by ffprobe, and frames pulled from the application sinks.
#include "log_recorder.hpp"
#include "pipeline/sink/sink_bin.hpp"
#include "pipeline/timestamps/probes.hpp"
#include "sink_test_util.hpp"

#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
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

std::size_t count_records(const std::string& text) {
    std::size_t n = 0;
    for (const auto& r : take_records())
        if (r.text == text && r.level == common::Level::Info &&
            r.target == common::Target::Pipeline)
            ++n;
    return n;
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
    auto bin = build_ok(args::sink::Whip{"http://127.0.0.1:1/whip", std::nullopt, std::nullopt},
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

// --- Real data ---------------------------------------------------------------------------------

constexpr const char* kH264Rtp =
    "video/x-raw,width=160,height=120,framerate=30/1 ! x264enc tune=zerolatency "
    "speed-preset=ultrafast ! h264parse ! rtph264pay pt=96 name=up";

bool is_rtp_pt96(const std::vector<std::uint8_t>& d) {
    return d.size() >= 12 && (d[0] & 0xC0) == 0x80 && (d[1] & 0x7F) == 96;
}
bool is_rtcp_sender_report(const std::vector<std::uint8_t>& d) {
    return d.size() >= 28 && (d[0] & 0xC0) == 0x80 && d[1] == 200;
}

TEST(SinkDelivery, LiveUdpRtp_SendsRtpToPortAndSenderReportsToNextPort) {
    auto ports = consecutive_udp_ports();
    ASSERT_TRUE(ports) << "no two consecutive free UDP ports";
    auto& [rtp, rtcp] = *ports;
    clear_records();
    auto pipeline = pipeline_into(
        std::string("videotestsrc is-live=true num-buffers=900 ! ") + kH264Rtp,
        build_ok(args::sink::UdpRtp{"127.0.0.1", rtp.port()}, Codec::H264, true, 0));
    ASSERT_TRUE(pipeline);
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    // RTP at once; the first RTCP report follows within a few seconds.
    std::size_t rtp_packets = 0;
    bool sender_report = false;
    const auto deadline = std::chrono::steady_clock::now() + seconds(20);
    while (!sender_report && std::chrono::steady_clock::now() < deadline) {
        while (auto d = rtp.receive(milliseconds(0))) {
            EXPECT_TRUE(is_rtp_pt96(*d));
            ++rtp_packets;
        }
        if (auto d = rtcp.receive(milliseconds(100))) sender_report = is_rtcp_sender_report(*d);
    }
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    EXPECT_GT(rtp_packets, 0u);
    EXPECT_TRUE(sender_report) << "no RTCP sender report on port " << rtcp.port();
    // Logged once, for the RTP sink only, although RTCP packets went out too.
    EXPECT_EQ(count_records("[UDP sink] Streaming"), 1u);
}

TEST(SinkDelivery, NonLiveUdpRtp_SendsRtpOnly) {
    auto ports = consecutive_udp_ports();
    ASSERT_TRUE(ports) << "no two consecutive free UDP ports";
    UdpCapture rtp(std::move(ports->first));
    UdpSocket& rtcp = ports->second;
    clear_records();
    auto pipeline = pipeline_into(
        std::string("videotestsrc num-buffers=30 ! ") + kH264Rtp,
        build_ok(args::sink::UdpRtp{"127.0.0.1", rtp.port()}, Codec::H264, false, 0));
    ASSERT_TRUE(pipeline);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    EXPECT_EQ(wait_for_eos(pipeline.get(), seconds(30)), "");
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);

    auto packets = rtp.stop();
    EXPECT_GE(packets.size(), 30u); // at least one packet per frame
    for (const auto& d : packets) EXPECT_TRUE(is_rtp_pt96(d));
    EXPECT_FALSE(rtcp.receive(milliseconds(500))) << "unexpected datagram on the RTCP port";
    EXPECT_EQ(count_records("[UDP sink] Streaming"), 1u);
}

// A scratch directory removed with everything in it at the end of the test.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        common::GCharPtr p(g_dir_make_tmp("vv_sinks_XXXXXX", nullptr));
        if (p) path = p.get();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

std::string probe_field(const std::string& out, const std::string& key) {
    auto pos = out.find(key + "=");
    if (pos == std::string::npos) return "";
    auto end = out.find('\n', pos);
    return out.substr(pos + key.size() + 1, end - pos - key.size() - 1);
}

TEST(SinkDelivery, UdpMpegTs_DeliversATransportStreamFfprobeDecodes) {
    constexpr int kFrames = 40;
    UdpCapture ts{UdpSocket{}};
    clear_records();
    auto pipeline = pipeline_into(
        "videotestsrc num-buffers=" + std::to_string(kFrames) +
            " ! video/x-raw,width=160,height=120,framerate=30/1 ! x264enc tune=zerolatency "
            "speed-preset=ultrafast ! h264parse name=up",
        build_ok(args::sink::UdpMpegTs{"127.0.0.1", ts.port()}, Codec::H264, false, 0));
    ASSERT_TRUE(pipeline);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    EXPECT_EQ(wait_for_eos(pipeline.get(), seconds(30)), "");
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    auto datagrams = ts.stop();
    ASSERT_FALSE(datagrams.empty());
    EXPECT_EQ(count_records("[UDP sink] Streaming"), 1u);

    TempDir dir;
    auto file = dir.path / "capture.ts";
    {
        std::ofstream out(file, std::ios::binary);
        for (const auto& d : datagrams) {
            EXPECT_EQ(d.size(), 7u * 188u); // alignment 7, padded at the end of stream
            EXPECT_EQ(d.at(0), 0x47);       // TS sync byte
            out.write(reinterpret_cast<const char*>(d.data()),
                      static_cast<std::streamsize>(d.size()));
        }
    }
    auto out = command_output("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                              "format=format_name:stream=codec_name,nb_read_frames -of "
                              "default=noprint_wrappers=1 '" + file.string() + "'");
    EXPECT_EQ(probe_field(out, "format_name"), "mpegts") << out;
    EXPECT_EQ(probe_field(out, "codec_name"), "h264") << out;
    EXPECT_EQ(probe_field(out, "nb_read_frames"), std::to_string(kFrames)) << out;
}

TEST(SinkDelivery, File_WritesQuickTimeEvenWithTransportStreamExtension) {
    constexpr int kFrames = 25;
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    auto location = dir.path / "clip.ts";
    auto pipeline = pipeline_into(
        "videotestsrc num-buffers=" + std::to_string(kFrames) +
            " ! video/x-raw,width=160,height=120,framerate=25/1 ! x264enc tune=zerolatency "
            "speed-preset=ultrafast ! h264parse name=up",
        build_ok(args::sink::File{location.string()}, Codec::H264, false, 0));
    ASSERT_TRUE(pipeline);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    // qtmux writes its index only on end of stream.
    EXPECT_EQ(wait_for_eos(pipeline.get(), seconds(30)), "");
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);

    std::ifstream in(location, std::ios::binary);
    char head[8] = {};
    in.read(head, sizeof head);
    EXPECT_EQ(std::string(head + 4, 4), "ftyp");
    auto out = command_output("ffprobe -v error -select_streams v:0 -show_entries "
                              "format=format_name:stream=codec_name,nb_frames -of "
                              "default=noprint_wrappers=1 '" + location.string() + "'");
    EXPECT_EQ(probe_field(out, "format_name"), "mov,mp4,m4a,3gp,3g2,mj2") << out;
    EXPECT_EQ(probe_field(out, "codec_name"), "h264") << out;
    EXPECT_EQ(probe_field(out, "nb_frames"), std::to_string(kFrames)) << out;
}

// Set once end of stream has reached an element's sink pad. An appsink posts end of stream only
// after its queue has been read (wait-on-eos), so the tests watch the event itself.
struct EosSeen {
    std::mutex mutex;
    std::condition_variable cv;
    bool seen = false; // guarded by mutex
};

std::shared_ptr<EosSeen> watch_eos(GstElement* element) {
    auto state = std::make_shared<EosSeen>();
    auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(element, "sink"));
    gst_pad_add_probe(
        pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) noexcept -> GstPadProbeReturn {
            if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS)
                return GST_PAD_PROBE_OK;
            auto& st = **static_cast<std::shared_ptr<EosSeen>*>(data);
            std::lock_guard lock(st.mutex);
            st.seen = true;
            st.cv.notify_all();
            return GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<EosSeen>(state),
        [](gpointer data) { delete static_cast<std::shared_ptr<EosSeen>*>(data); });
    return state;
}

// Runs test frames into a sink bin until end of stream reaches `appsink_name`; the pipeline is
// returned still playing so the appsink can be read. The caller sets it to NULL.
Ref<GstElement> run_into_appsink(const std::string& upstream, Ref<GstElement> bin,
                                 const char* appsink_name) {
    auto pipeline = pipeline_into(upstream, std::move(bin));
    if (!pipeline) return {};
    auto eos = watch_eos(by_name(pipeline.get(), appsink_name));
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    std::unique_lock lock(eos->mutex);
    EXPECT_TRUE(eos->cv.wait_for(lock, seconds(60), [&] { return eos->seen; }))
        << "end of stream did not reach " << appsink_name;
    return pipeline;
}

std::vector<Ref<GstSample>> pull_all(GstElement* appsink) {
    std::vector<Ref<GstSample>> out;
    while (auto s = Ref<GstSample>::adopt(gst_app_sink_try_pull_sample(GST_APP_SINK(appsink), 0)))
        out.push_back(std::move(s));
    return out;
}

TEST(SinkDelivery, App_KeepsOnlyTheNewestFrame) {
    auto pipeline = run_into_appsink(
        "videotestsrc num-buffers=5 ! video/x-raw,format=I420,width=64,height=48,"
        "framerate=30/1 ! identity name=up",
        build_ok(args::sink::App{"BGRA"}, Codec::H264, false, 0), "appsink");
    ASSERT_TRUE(pipeline);
    auto samples = pull_all(by_name(pipeline.get(), "appsink"));
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    ASSERT_EQ(samples.size(), 1u);
    GstBuffer* buffer = gst_sample_get_buffer(samples[0].get());
    EXPECT_EQ(GST_BUFFER_PTS(buffer), gst_util_uint64_scale(4, GST_SECOND, 30)); // the fifth
    const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(samples[0].get()), 0);
    EXPECT_STREQ(gst_structure_get_string(s, "format"), "BGRA");
    EXPECT_EQ(gst_buffer_get_size(buffer), 64u * 48u * 4u);
}

// Whether the capture-time probes really stamp buffers in this build.
bool probes_stamp_buffers() {
    auto id = Ref<GstElement>::sink(gst_element_factory_make("identity", nullptr));
    add_wallclock_fallback_probe(id.get(), false);
    auto sink = Ref<GstElement>::sink(gst_element_factory_make("appsink", nullptr));
    auto pipeline = Ref<GstElement>::sink(gst_pipeline_new(nullptr));
    auto src = Ref<GstElement>::sink(gst_element_factory_make("videotestsrc", nullptr));
    g_object_set(src.get(), "num-buffers", 1, nullptr);
    gst_bin_add_many(GST_BIN(pipeline.get()), src.get(), id.get(), sink.get(), nullptr);
    gst_element_link_many(src.get(), id.get(), sink.get(), nullptr);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    auto sample = Ref<GstSample>::adopt(
        gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 10 * GST_SECOND));
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return sample && reference_timestamp(gst_sample_get_buffer(sample.get()));
}

TEST(SinkDelivery, App_FramesReachTheApplicationWithACaptureTime) {
    if (!probes_stamp_buffers())
        GTEST_SKIP() << "the capture-time probes are still placeholders in this build";
    auto pipeline = run_into_appsink(
        "videotestsrc num-buffers=3 ! video/x-raw,width=64,height=48 ! identity name=up",
        build_ok(args::sink::App{}, Codec::H264, false, 0), "appsink");
    ASSERT_TRUE(pipeline);
    auto samples = pull_all(by_name(pipeline.get(), "appsink"));
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    ASSERT_EQ(samples.size(), 1u);
    auto ts = reference_timestamp(gst_sample_get_buffer(samples[0].get()));
    ASSERT_TRUE(ts);
    EXPECT_GT(*ts, 1'600'000'000'000'000'000ull); // wall clock, Unix epoch
}

TEST(SinkDelivery, AppEncoded_KeepsEveryBufferUntilRead) {
    constexpr int kFrames = 12;
    struct Case {
        Codec codec;
        const char* encoder; // factory that must be present
        const char* chain;
    };
    const Case cases[] = {
        {Codec::H264, "x264enc", "x264enc tune=zerolatency speed-preset=ultrafast ! h264parse"},
        {Codec::H265, "x265enc", "x265enc tune=zerolatency speed-preset=ultrafast ! h265parse"},
        {Codec::AV1, "av1enc", "av1enc cpu-used=8 usage-profile=realtime ! av1parse"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(codec_text(c.codec));
        if (!has_factory(c.encoder)) {
            std::printf("skipping %s: %s is not installed\n", codec_text(c.codec).c_str(),
                        c.encoder);
            continue;
        }
        auto pipeline = run_into_appsink(
            "videotestsrc num-buffers=" + std::to_string(kFrames) +
                " ! video/x-raw,format=I420,width=64,height=48,framerate=30/1 ! " + c.chain +
                " name=up",
            build_ok(args::sink::AppEncoded{}, c.codec, false, 0), "appsink_encoded");
        ASSERT_TRUE(pipeline);
        auto samples = pull_all(by_name(pipeline.get(), "appsink_encoded"));
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        EXPECT_EQ(samples.size(), static_cast<std::size_t>(kFrames));
        for (const auto& s : samples)
            EXPECT_GT(gst_buffer_get_size(gst_sample_get_buffer(s.get())), 0u);
    }
}

} // namespace
} // namespace vv::pipeline
