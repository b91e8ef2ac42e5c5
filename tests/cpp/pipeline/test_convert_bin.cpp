// SPDX-License-Identifier: MIT
// The convert bin: chains walked in link order from the sink ghost pad, element properties, the
// option warnings and errors, and real pipelines whose output ffprobe decodes and measures.
// Runs on the test thread; the pipelines run on GStreamer's streaming threads.
#include "log_recorder.hpp"
#include "pipeline/codec.hpp"
#include "pipeline/convert.hpp"
#include "pipeline/element.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace vv::pipeline {
namespace {

using args::Codec;
using args::FlipMode;
using common::Level;
using common::Target;
using L = StreamLevel;

// ---- Helpers ------------------------------------------------------------------------------

std::string factory_of(GstElement* e) {
    GstElementFactory* f = gst_element_get_factory(e);
    return f ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : "";
}

Ref<GstElement> parent_of(GstPad* pad) {
    return Ref<GstElement>::adopt(gst_pad_get_parent_element(pad));
}

Ref<GstPad> ghost_target(GstElement* bin, const char* name) {
    auto ghost = Ref<GstPad>::adopt(gst_element_get_static_pad(bin, name));
    if (!ghost || !GST_IS_GHOST_PAD(ghost.get())) return {};
    return Ref<GstPad>::adopt(gst_ghost_pad_get_target(GST_GHOST_PAD(ghost.get())));
}

// The bin's elements in link order: from the "sink" ghost pad's target through the peers of
// each element's "src" pad to the element behind the "src" ghost pad. Empty when the chain is
// broken. The bin keeps the elements alive.
std::vector<GstElement*> link_order(GstElement* bin) {
    std::vector<GstElement*> out;
    auto first = ghost_target(bin, "sink");
    auto last = ghost_target(bin, "src");
    if (!first || !last) return out;
    auto element = parent_of(first.get());
    for (int guard = 0; element && guard < 64; ++guard) {
        out.push_back(element.get());
        auto src = Ref<GstPad>::adopt(gst_element_get_static_pad(element.get(), "src"));
        if (!src) return {};
        if (src.get() == last.get()) return out;
        auto peer = Ref<GstPad>::adopt(gst_pad_get_peer(src.get()));
        if (!peer) return {};
        element = parent_of(peer.get());
    }
    return {};
}

// One expected chain element: its factory and, when given, its exact name; without one the
// element must carry GStreamer's default name (factory name plus a number).
struct Step {
    const char* factory;
    const char* name = nullptr;
};

void expect_chain(GstElement* bin, const std::vector<Step>& steps) {
    auto chain = link_order(bin);
    ASSERT_EQ(chain.size(), steps.size()) << "chain is broken or has the wrong length";
    EXPECT_EQ(GST_BIN_NUMCHILDREN(GST_BIN(bin)), static_cast<gint>(steps.size()));
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("element " + std::to_string(i));
        EXPECT_EQ(factory_of(chain[i]), steps[i].factory);
        const std::string name = element_name(chain[i]);
        if (steps[i].name)
            EXPECT_EQ(name, steps[i].name);
        else
            EXPECT_EQ(name.rfind(steps[i].factory, 0), 0u) << name << " is not a default name";
    }
}

std::string caps_text(GstElement* capsfilter) {
    Ref<GstCaps> caps;
    GstCaps* raw = nullptr;
    g_object_get(capsfilter, "caps", &raw, nullptr);
    caps = Ref<GstCaps>::adopt(raw);
    common::GCharPtr text(caps ? gst_caps_to_string(caps.get()) : nullptr);
    return text ? text.get() : "";
}

// The property's value in its serialized text form (enumeration nick, number, "true").
std::string value_text(GstElement* e, const char* name) {
    GParamSpec* p = g_object_class_find_property(G_OBJECT_GET_CLASS(e), name);
    if (!p) return "(no property " + std::string(name) + ")";
    common::Value v;
    g_value_init(v.get(), p->value_type);
    g_object_get_property(G_OBJECT(e), name, v.get());
    if (G_VALUE_HOLDS_STRING(v.get())) return g_value_get_string(v.get());
    common::GCharPtr text(gst_value_serialize(v.get()));
    return text ? text.get() : "";
}

std::vector<std::string> pipeline_warnings() {
    std::vector<std::string> out;
    for (auto& r : testing::take_records())
        if (r.target == Target::Pipeline && r.level == Level::Warn) out.push_back(r.text);
    return out;
}

PipelineConfig full_options() {
    PipelineConfig c;
    c.crop = args::Crop{8, 16, 24, 32};
    c.resolution = args::Resolution{1280, 720};
    c.fps = 15;
    c.flip = FlipMode::Rotate90;
    c.overlay = true;
    return c;
}

class ConvertBinTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The machine's own H.264 choice (x264enc) unless a case forces another.
        if (const char* v = g_getenv("VANTREL_H264_ENCODER")) saved_env_ = v;
        g_unsetenv("VANTREL_H264_ENCODER");
        testing::clear_records();
    }
    void TearDown() override {
        if (saved_env_) g_setenv("VANTREL_H264_ENCODER", saved_env_->c_str(), TRUE);
    }
    std::optional<std::string> saved_env_;
};

// ---- Chains --------------------------------------------------------------------------------

TEST_F(ConvertBinTest, Chains_PerLevelPairInLinkOrder) {
    PipelineConfig none;
    PipelineConfig scaled;
    scaled.resolution = args::Resolution{640, 360};
    PipelineConfig h265;
    h265.codec = Codec::H265;
    PipelineConfig av1;
    av1.codec = Codec::AV1;
    struct Case {
        const char* label;
        L from, to;
        PipelineConfig config;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"raw to raw, no options", L::Raw, L::Raw, none, {{"videoconvert"}}},
        {"raw to raw, all options",
         L::Raw,
         L::Raw,
         full_options(),
         {{"videoconvert"},
          {"videocrop"},
          {"videoscale"},
          {"capsfilter"},
          {"videorate"},
          {"capsfilter"},
          {"videoflip"},
          {"timeoverlay"}}},
        {"raw to encoded, no options",
         L::Raw,
         L::Encoded,
         none,
         {{"videoconvert"}, {"capsfilter"}, {"x264enc", "encoder"}, {"h264parse"}}},
        {"raw to encoded, H.265",
         L::Raw,
         L::Encoded,
         h265,
         {{"videoconvert"}, {"capsfilter"}, {"x265enc", "encoder"}, {"h265parse"}}},
        {"raw to rtp, all options",
         L::Raw,
         L::Rtp,
         full_options(),
         {{"videoconvert"},
          {"capsfilter"},
          {"videocrop"},
          {"videoscale"},
          {"capsfilter", "raw_video_filter"},
          {"videorate"},
          {"capsfilter"},
          {"videoflip"},
          {"timeoverlay"},
          {"x264enc", "encoder"},
          {"h264parse"},
          {"rtph264pay"}}},
        {"raw to rtp, H.265",
         L::Raw,
         L::Rtp,
         h265,
         {{"videoconvert"}, {"capsfilter"}, {"x265enc", "encoder"}, {"h265parse"}, {"rtph265pay"}}},
        {"encoded to raw, scaled",
         L::Encoded,
         L::Raw,
         scaled,
         {{"capsfilter"}, {"avdec_h264"}, {"videoconvert"}, {"videoscale"}, {"capsfilter"}}},
        {"encoded to raw, H.265",
         L::Encoded,
         L::Raw,
         h265,
         {{"capsfilter"}, {"avdec_h265"}, {"videoconvert"}}},
        {"encoded to raw, AV1", L::Encoded, L::Raw, av1, {{"av1dec"}, {"videoconvert"}}},
        {"encoded to rtp", L::Encoded, L::Rtp, none, {{"rtph264pay"}}},
        {"encoded to rtp, H.265", L::Encoded, L::Rtp, h265, {{"rtph265pay"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (bool live : {true, false}) {
            auto bin = build_convert_bin(c.from, c.to, c.config, live);
            ASSERT_TRUE(bin) << bin.error();
            EXPECT_EQ(GST_OBJECT_PARENT(bin->get()), nullptr);
            expect_chain(bin->get(), c.steps);
        }
    }
}

TEST_F(ConvertBinTest, RawToRtp_FullChainCarriesEveryProperty) {
    PipelineConfig config = full_options();
    config.bitrate = 2500;
    config.encoder_profile = args::EncoderProfile::Balanced;
    config.keyframe_interval = 60;
    auto bin = build_convert_bin(L::Raw, L::Rtp, config, true);
    ASSERT_TRUE(bin) << bin.error();
    auto chain = link_order(bin->get());
    ASSERT_EQ(chain.size(), 12u);
    auto [convert, formats, crop, scale, scale_filter, rate, rate_filter, flip, overlay, encoder,
          parser, payloader] =
        std::array<GstElement*, 12>{chain[0], chain[1], chain[2], chain[3], chain[4],  chain[5],
                                    chain[6], chain[7], chain[8], chain[9], chain[10], chain[11]};
    (void)scale;

    EXPECT_EQ(value_text(convert, "n-threads"), "2");
    EXPECT_EQ(caps_text(formats), "video/x-raw, format=(string){ I420, NV12 }");
    EXPECT_EQ(value_text(crop, "top"), "8");
    EXPECT_EQ(value_text(crop, "bottom"), "16");
    EXPECT_EQ(value_text(crop, "left"), "24");
    EXPECT_EQ(value_text(crop, "right"), "32");
    EXPECT_EQ(caps_text(scale_filter), "video/x-raw, width=(int)1280, height=(int)720");
    EXPECT_EQ(value_text(rate, "skip-to-first"), "true");
    EXPECT_EQ(caps_text(rate_filter), "video/x-raw, framerate=(fraction)15/1");
    EXPECT_EQ(value_text(flip, "method"), "clockwise");

    // The overlay shows each frame's capture time as a time of day.
    EXPECT_EQ(value_text(overlay, "time-mode"), "reference-timestamp");
    GstCaps* ref_caps = nullptr;
    g_object_get(overlay, "reference-timestamp-caps", &ref_caps, nullptr);
    auto ref_holder = Ref<GstCaps>::adopt(ref_caps);
    auto want = Ref<GstCaps>::adopt(gst_caps_from_string("timestamp/x-ntp"));
    ASSERT_TRUE(ref_holder);
    EXPECT_TRUE(gst_caps_is_equal(ref_holder.get(), want.get()));
    EXPECT_EQ(value_text(overlay, "show-times-as-dates"), "true");
    EXPECT_EQ(value_text(overlay, "datetime-format"), "source ts: %H:%M:%S.%f");
    GDateTime* epoch = nullptr;
    g_object_get(overlay, "datetime-epoch", &epoch, nullptr);
    ASSERT_NE(epoch, nullptr);
    EXPECT_EQ(g_date_time_to_unix(epoch), 0);
    EXPECT_EQ(g_date_time_get_utc_offset(epoch), 0);
    EXPECT_EQ(g_date_time_get_year(epoch), 1970);
    EXPECT_EQ(g_date_time_get_hour(epoch), 0);
    g_date_time_unref(epoch);
    EXPECT_EQ(value_text(overlay, "font-desc"), "Sans Bold 18");
    EXPECT_EQ(value_text(overlay, "ypad"), "10");

    // The encoder gets the stream's profile, bitrate and key-frame distance.
    EXPECT_EQ(value_text(encoder, "bitrate"), "2500");
    EXPECT_EQ(value_text(encoder, "speed-preset"), "medium");
    EXPECT_EQ(value_text(encoder, "key-int-max"), "60");
    EXPECT_EQ(value_text(parser, "config-interval"), "-1");
    EXPECT_EQ(value_text(payloader, "pt"), "96");
    EXPECT_EQ(value_text(payloader, "config-interval"), "0");
    EXPECT_EQ(value_text(payloader, "aggregate-mode"), "zero-latency");
    EXPECT_EQ(value_text(payloader, "auto-header-extension"), "false");
    EXPECT_TRUE(pipeline_warnings().empty());
}

TEST_F(ConvertBinTest, VideoconvertThreadsOnlyOnTheEncodingRows) {
    for (auto [from, to, threads] :
         {std::tuple{L::Raw, L::Raw, "1"}, std::tuple{L::Encoded, L::Raw, "1"},
          std::tuple{L::Raw, L::Encoded, "2"}, std::tuple{L::Raw, L::Rtp, "2"}}) {
        auto bin = build_convert_bin(from, to, PipelineConfig{}, false);
        ASSERT_TRUE(bin) << bin.error();
        GstElement* convert = nullptr;
        for (GstElement* e : link_order(bin->get()))
            if (factory_of(e) == "videoconvert") convert = e;
        ASSERT_NE(convert, nullptr);
        EXPECT_EQ(value_text(convert, "n-threads"), threads)
            << level_name(from) << " → " << level_name(to);
    }
}

// A depayloader would hand the decoder its parameter sets as codec data, and a damaged one
// would make the decoder refuse the caps: the decoder is given a byte stream instead.
TEST_F(ConvertBinTest, DecodersAreFedByteStreams) {
    for (auto [codec, caps] :
         {std::pair{Codec::H264, "video/x-h264, stream-format=(string)byte-stream"},
          std::pair{Codec::H265, "video/x-h265, stream-format=(string)byte-stream"}}) {
        PipelineConfig config;
        config.codec = codec;
        auto bin = build_convert_bin(L::Encoded, L::Raw, config, true);
        ASSERT_TRUE(bin) << bin.error();
        auto chain = link_order(bin->get());
        ASSERT_GE(chain.size(), 2u);
        EXPECT_EQ(factory_of(chain[0]), "capsfilter");
        GstCaps* filter = nullptr;
        g_object_get(chain[0], "caps", &filter, nullptr);
        auto held = Ref<GstCaps>::adopt(filter);
        ASSERT_TRUE(held);
        common::GCharPtr text(gst_caps_to_string(held.get()));
        EXPECT_STREQ(text.get(), caps);
    }
}

TEST_F(ConvertBinTest, FlipModesMapToVideoflipMethods) {
    const std::pair<FlipMode, const char*> methods[] = {
        {FlipMode::Horizontal, "horizontal-flip"}, {FlipMode::Vertical, "vertical-flip"},
        {FlipMode::Rotate90, "clockwise"},         {FlipMode::Rotate180, "rotate-180"},
        {FlipMode::Rotate270, "counterclockwise"},
    };
    for (auto [mode, method] : methods) {
        PipelineConfig config;
        config.flip = mode;
        auto bin = build_convert_bin(L::Raw, L::Raw, config, false);
        ASSERT_TRUE(bin) << bin.error();
        auto chain = link_order(bin->get());
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(value_text(chain[1], "method"), method) << args::member_name(mode);
    }
}

TEST_F(ConvertBinTest, OversizedCropSaturatesInsteadOfWrapping) {
    // A wrapped crop of 4294967295 would read as -1, videocrop's auto-crop, and quietly build.
    // Saturated, the crop is larger than any frame and the bin refuses to link.
    PipelineConfig crop;
    crop.crop = args::Crop{4294967295u, 0, 0, 0};
    auto cropped = build_convert_bin(L::Raw, L::Raw, crop, false);
    ASSERT_FALSE(cropped);
    EXPECT_EQ(cropped.error().rfind("Failed to link elements 'videoconvert", 0), 0u)
        << cropped.error();
    EXPECT_NE(cropped.error().find("' and 'videocrop"), std::string::npos) << cropped.error();
}

// ---- Warnings and errors -----------------------------------------------------------------

TEST_F(ConvertBinTest, EncodedToRtp_WarnsOncePerIgnoredOptionInOrder) {
    auto warning = [](const char* option) {
        return std::string(option) + " not supported for encoded → RTP (no decode step) — ignoring";
    };
    PipelineConfig overlay_crop;
    overlay_crop.overlay = true;
    overlay_crop.crop = args::Crop{1, 2, 3, 4};
    PipelineConfig fps_only;
    fps_only.fps = 10;
    struct Case {
        PipelineConfig config;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {PipelineConfig{}, {}},
        {overlay_crop, {warning("overlay"), warning("crop")}},
        {fps_only, {warning("fps")}},
        {full_options(),
         {warning("overlay"), warning("resolution"), warning("fps"), warning("flip"),
          warning("crop")}},
    };
    for (const auto& c : cases) {
        auto bin = build_convert_bin(L::Encoded, L::Rtp, c.config, true);
        ASSERT_TRUE(bin) << bin.error();
        EXPECT_EQ(pipeline_warnings(), c.warnings);
        expect_chain(bin->get(), {{"rtph264pay"}});
    }
    // Warned before building, so also when the payloader is missing.
    PipelineConfig av1 = overlay_crop;
    av1.codec = Codec::AV1;
    auto bin = build_convert_bin(L::Encoded, L::Rtp, av1, true);
    ASSERT_FALSE(bin);
    EXPECT_EQ(bin.error(),
              "Failed to find element factory with name 'rtpav1pay' for creating element");
    EXPECT_EQ(pipeline_warnings(), (std::vector<std::string>{warning("overlay"), warning("crop")}));
}

TEST_F(ConvertBinTest, UnsupportedPairsFailWithTheirLevelNames) {
    const std::pair<L, L> pairs[] = {
        {L::Encoded, L::Encoded}, {L::Rtp, L::Raw}, {L::Rtp, L::Encoded}, {L::Rtp, L::Rtp}};
    for (auto [from, to] : pairs) {
        auto bin = build_convert_bin(from, to, full_options(), true);
        ASSERT_FALSE(bin);
        EXPECT_EQ(bin.error(), std::string("Unsupported level conversion: ") + level_name(from) +
                                   " → " + level_name(to));
        EXPECT_TRUE(pipeline_warnings().empty());
    }
    EXPECT_STREQ(level_name(L::Encoded), "Encoded");
}

TEST_F(ConvertBinTest, MissingPluginsFailWithTheFactoryError) {
    PipelineConfig av1 = full_options();
    av1.codec = Codec::AV1;
    for (auto to : {L::Encoded, L::Rtp}) {
        auto bin = build_convert_bin(L::Raw, to, av1, true);
        ASSERT_FALSE(bin);
        EXPECT_EQ(bin.error(),
                  "Failed to find element factory with name 'rav1enc' for creating element");
    }
    g_setenv("VANTREL_H264_ENCODER", "videotoolbox", TRUE);
    auto bin = build_convert_bin(L::Raw, L::Encoded, PipelineConfig{}, true);
    ASSERT_FALSE(bin);
    EXPECT_EQ(bin.error(),
              "Failed to find element factory with name 'vtenc_h264' for creating element");
}

// ---- Real pipelines checked with ffprobe --------------------------------------------------

struct Measured {
    int width = 0;
    int height = 0;
    long frames = 0;
};

// Decodes the file with ffprobe and counts its frames.
std::optional<Measured> ffprobe(const std::string& path) {
    const std::string cmd = "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                            "stream=width,height,nb_read_frames -of csv=p=0 '" +
                            path + "' 2>/dev/null";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return std::nullopt;
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    Measured m;
    if (!got || std::sscanf(line, "%d,%d,%ld", &m.width, &m.height, &m.frames) != 3)
        return std::nullopt;
    return m;
}

// Runs `head ! convert bin ! tail` to end of stream (bounded); returns the error text if any.
std::string run_through(const std::string& head, GstElement* convert, const std::string& tail) {
    GError* raw = nullptr;
    auto head_bin = Ref<GstElement>::sink(gst_parse_bin_from_description(head.c_str(), TRUE, &raw));
    common::GErrorPtr head_error(raw);
    if (!head_bin) return "head: " + std::string(head_error ? head_error->message : "?");
    raw = nullptr;
    auto tail_bin = Ref<GstElement>::sink(gst_parse_bin_from_description(tail.c_str(), TRUE, &raw));
    common::GErrorPtr tail_error(raw);
    if (!tail_bin) return "tail: " + std::string(tail_error ? tail_error->message : "?");

    auto pipeline = Ref<GstElement>::sink(gst_pipeline_new(nullptr));
    gst_bin_add_many(GST_BIN(pipeline.get()), head_bin.get(), convert, tail_bin.get(), nullptr);
    if (!gst_element_link_many(head_bin.get(), convert, tail_bin.get(), nullptr))
        return "link failed";
    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        return "could not start";
    }
    auto bus = Ref<GstBus>::adopt(gst_element_get_bus(pipeline.get()));
    auto msg = Ref<GstMessage>::adopt(gst_bus_timed_pop_filtered(
        bus.get(), 60 * GST_SECOND,
        static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    std::string result;
    if (!msg) {
        result = "no end of stream within 60 s";
    } else if (GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_ERROR) {
        GError* err = nullptr;
        gst_message_parse_error(msg.get(), &err, nullptr);
        common::GErrorPtr holder(err);
        result = "error: " + std::string(err ? err->message : "?");
    }
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return result;
}

class ConvertBinOutputTest : public ConvertBinTest {
  protected:
    void SetUp() override {
        ConvertBinTest::SetUp();
        common::GErrorPtr error;
        common::GCharPtr dir(g_dir_make_tmp("vv-convert-XXXXXX", error.out()));
        ASSERT_TRUE(dir) << (error ? error->message : "");
        dir_ = dir.get();
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        ConvertBinTest::TearDown();
    }
    std::string path(const std::string& file) const { return (dir_ / file).string(); }
    std::filesystem::path dir_;
};

constexpr const char* kRawHead = "videotestsrc num-buffers=30 ! "
                                 "capsfilter caps=video/x-raw,width=320,height=240,framerate=30/1";

struct OutputCase {
    const char* label;
    L from, to;
    PipelineConfig config;
    const char* head; // before the bin
    const char* tail; // after the bin, up to the file sink (location appended)
    const char* extension;
    int width, height;
    long min_frames, max_frames;
};

PipelineConfig with(void (*edit)(PipelineConfig&)) {
    PipelineConfig c;
    edit(c);
    return c;
}

TEST_F(ConvertBinOutputTest, DecodedOutputHasTheProcessedSizeAndFrameCount) {
    const char* h264_file =
        "capsfilter caps=video/x-h264,stream-format=byte-stream,alignment=au ! filesink";
    const char* h265_file =
        "capsfilter caps=video/x-h265,stream-format=byte-stream,alignment=au ! filesink";
    const char* h264_rtp =
        "capsfilter caps=application/x-rtp,media=video,payload=96,encoding-name=H264 ! "
        "rtph264depay ! h264parse ! video/x-h264,stream-format=byte-stream,alignment=au ! "
        "filesink";
    const char* h265_rtp =
        "capsfilter caps=application/x-rtp,media=video,payload=96,encoding-name=H265 ! "
        "rtph265depay ! h265parse ! video/x-h265,stream-format=byte-stream,alignment=au ! "
        "filesink";
    // y4menc on 1.22 writes padded rows when the width is not a multiple of 4: sizes avoid it.
    const char* y4m = "y4menc ! filesink";
    const char* h264_head = "videotestsrc num-buffers=30 ! "
                            "capsfilter caps=video/x-raw,width=320,height=240,framerate=30/1 ! "
                            "x264enc key-int-max=10 ! h264parse";
    const char* h265_head = "videotestsrc num-buffers=30 ! "
                            "capsfilter caps=video/x-raw,width=320,height=240,framerate=30/1 ! "
                            "x265enc key-int-max=10 ! h265parse";

    const OutputCase cases[] = {
        {"crop", L::Raw, L::Encoded,
         with([](PipelineConfig& c) { c.crop = args::Crop{20, 0, 10, 30}; }), kRawHead, h264_file,
         "h264", 280, 220, 30, 30},
        {"scale", L::Raw, L::Encoded,
         with([](PipelineConfig& c) { c.resolution = args::Resolution{160, 120}; }), kRawHead,
         h264_file, "h264", 160, 120, 30, 30},
        {"rotate 90 swaps width and height", L::Raw, L::Encoded,
         with([](PipelineConfig& c) { c.flip = FlipMode::Rotate90; }), kRawHead, h264_file, "h264",
         240, 320, 30, 30},
        {"rotate 180 keeps the size", L::Raw, L::Encoded,
         with([](PipelineConfig& c) { c.flip = FlipMode::Rotate180; }), kRawHead, h264_file, "h264",
         320, 240, 30, 30},
        {"half the frame rate", L::Raw, L::Encoded, with([](PipelineConfig& c) { c.fps = 15; }),
         kRawHead, h264_file, "h264", 320, 240, 14, 16},
        {"every option, HighQuality", L::Raw, L::Encoded, with([](PipelineConfig& c) {
             c.crop = args::Crop{0, 40, 0, 0};
             c.resolution = args::Resolution{400, 300};
             c.fps = 10;
             c.flip = FlipMode::Rotate270;
             c.overlay = true;
             c.encoder_profile = args::EncoderProfile::HighQuality;
         }),
         kRawHead, h264_file, "h264", 300, 400, 9, 11},
        {"H.265", L::Raw, L::Encoded, with([](PipelineConfig& c) {
             c.codec = Codec::H265;
             c.resolution = args::Resolution{192, 108};
         }),
         kRawHead, h265_file, "h265", 192, 108, 30, 30},
        {"RTP, H.264", L::Raw, L::Rtp,
         with([](PipelineConfig& c) { c.resolution = args::Resolution{176, 144}; }), kRawHead,
         h264_rtp, "h264", 176, 144, 30, 30},
        {"RTP, H.265", L::Raw, L::Rtp, with([](PipelineConfig& c) { c.codec = Codec::H265; }),
         kRawHead, h265_rtp, "h265", 320, 240, 30, 30},
        {"decoded, scaled and rotated", L::Encoded, L::Raw, with([](PipelineConfig& c) {
             c.resolution = args::Resolution{200, 160};
             c.flip = FlipMode::Rotate270;
         }),
         h264_head, y4m, "y4m", 160, 200, 30, 30},
        {"decoded H.265, cropped", L::Encoded, L::Raw, with([](PipelineConfig& c) {
             c.codec = Codec::H265;
             c.crop = args::Crop{0, 0, 0, 64};
         }),
         h265_head, y4m, "y4m", 256, 240, 30, 30},
        {"raw with overlay and vertical flip", L::Raw, L::Raw, with([](PipelineConfig& c) {
             c.overlay = true;
             c.flip = FlipMode::Vertical;
         }),
         kRawHead, y4m, "y4m", 320, 240, 30, 30},
        {"encoded passed to RTP", L::Encoded, L::Rtp, PipelineConfig{}, h264_head, h264_rtp, "h264",
         320, 240, 30, 30},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto bin = build_convert_bin(c.from, c.to, c.config, false);
        ASSERT_TRUE(bin) << bin.error();
        const std::string file = path("out" + std::to_string(index++) + "." + c.extension);
        const std::string tail = std::string(c.tail) + " location=" + file;
        EXPECT_EQ(run_through(c.head, bin->get(), tail), "");
        auto measured = ffprobe(file);
        ASSERT_TRUE(measured) << "ffprobe could not read " << file;
        EXPECT_EQ(measured->width, c.width);
        EXPECT_EQ(measured->height, c.height);
        EXPECT_GE(measured->frames, c.min_frames);
        EXPECT_LE(measured->frames, c.max_frames);
    }
}

// NAL unit types of an H.264 byte stream, in order.
std::vector<int> nal_types(const std::string& file) {
    std::vector<int> types;
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return types;
    std::vector<unsigned char> data;
    unsigned char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        data.insert(data.end(), chunk, chunk + n);
    std::fclose(f);
    for (std::size_t i = 0; i + 3 < data.size(); ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
            types.push_back(data[i + 3] & 0x1f);
    return types;
}

TEST_F(ConvertBinOutputTest, RtpKeyFramesCarryParameterSetsOncePerPicture) {
    // LowLatency x264 cuts each picture into slices (sliced threads). Parameter sets must come
    // once before each key frame, never between its slices, or receivers see two broken
    // pictures per key frame.
    PipelineConfig config;
    config.keyframe_interval = 10;
    auto bin = build_convert_bin(L::Raw, L::Rtp, config, false);
    ASSERT_TRUE(bin) << bin.error();
    const std::string wire = path("wire.h264");
    EXPECT_EQ(run_through(kRawHead, bin->get(),
                          "rtph264depay ! capsfilter caps=video/x-h264,stream-format=byte-stream "
                          "! filesink location=" +
                              wire),
              "");
    const auto types = nal_types(wire);
    constexpr int kSlice = 1, kIdr = 5, kSps = 7, kPps = 8;
    int key_frames = 0;
    bool sps = false, pps = false;
    for (std::size_t i = 0; i < types.size(); ++i) {
        const int t = types[i];
        const bool after_idr = i > 0 && types[i - 1] == kIdr;
        if (t == kIdr && !after_idr) {
            ++key_frames;
            EXPECT_TRUE(sps && pps) << "key frame " << key_frames << " without parameter sets";
        }
        if (after_idr) {
            EXPECT_NE(t, kSps) << "parameter set between the slices of a key frame, NAL " << i;
            EXPECT_NE(t, kPps) << "parameter set between the slices of a key frame, NAL " << i;
        }
        if (t == kSps) sps = true;
        if (t == kPps) pps = true;
        if (t == kSlice || t == kIdr) sps = pps = false;
    }
    EXPECT_EQ(key_frames, 3);

    auto measured = ffprobe(wire);
    ASSERT_TRUE(measured) << "ffprobe could not read " << wire;
    EXPECT_EQ(measured->frames, 30);
}

TEST_F(ConvertBinOutputTest, OpenH264EncoderOutputDecodes) {
    g_setenv("VANTREL_H264_ENCODER", "openh264", TRUE);
    for (auto profile : {args::EncoderProfile::LowLatency, args::EncoderProfile::HighQuality}) {
        PipelineConfig config;
        config.encoder_profile = profile;
        config.resolution = args::Resolution{320, 180};
        auto bin = build_convert_bin(L::Raw, L::Encoded, config, false);
        ASSERT_TRUE(bin) << bin.error();
        const std::string file =
            path(std::string("openh264-") + args::member_name(profile) + ".h264");
        EXPECT_EQ(run_through(kRawHead, bin->get(),
                              "capsfilter caps=video/x-h264,stream-format=byte-stream,"
                              "alignment=au ! filesink location=" +
                                  file),
                  "");
        auto measured = ffprobe(file);
        ASSERT_TRUE(measured) << "ffprobe could not read " << file;
        EXPECT_EQ(measured->width, 320);
        EXPECT_EQ(measured->height, 180);
        // enable-frame-skip may drop a frame or two at LowLatency under load.
        EXPECT_GE(measured->frames, 25);
        EXPECT_LE(measured->frames, 30);
    }
}

} // namespace
} // namespace vv::pipeline
