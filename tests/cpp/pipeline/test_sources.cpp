// SPDX-License-Identifier: MIT
// Source bins without network peers: element chains and properties, the custom description
// rules, the dynamic pad handlers of RTSP and file sources, the NTP-era conversion and the
// real-time pacing probe.
#include "pipeline/element.hpp"
#include "pipeline/source/app.hpp"
#include "pipeline/source/custom.hpp"
#include "pipeline/source/dynamic_pads.hpp"
#include "pipeline/source/file.hpp"
#include "pipeline/source/pacing.hpp"
#include "pipeline/source/rtsp.hpp"
#include "pipeline/source/udp.hpp"
#include "pipeline/timestamps/ntp_epoch.hpp"
#include "source_test_util.hpp"

#include <chrono>
#include <gio/gio.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>
#include <mutex>

namespace vv::pipeline {
namespace {

using common::Level;
using common::Ref;
using testing::chain_factories;
using testing::child_by_factory;
using testing::get_caps_prop;
using testing::get_enum_nick;
using testing::get_prop;
using testing::get_string_prop;

using Factories = std::vector<std::string>;

// --- custom launch description -------------------------------------------------------------

TEST(CustomSource, ExposesTheParserOfTheDescription) {
    // Each case pairs a launch description with the factory names expected along the bin's linked
    // chain.
    struct Case {
        const char* description;
        Factories chain;
    } cases[] = {
        {"videotestsrc num-buffers=1 ! x264enc ! h264parse",
         {"videotestsrc", "x264enc", "h264parse"}},
        // The parser whose src pad is still free wins over an earlier, linked one.
        {"videotestsrc num-buffers=1 ! x264enc ! h264parse ! h264parse",
         {"videotestsrc", "x264enc", "h264parse", "h264parse"}},
    };
    // Each description is parsed into its own bin. On failure the Expected-like result carries a
    // text that is printed before the test stops.
    for (const auto& c : cases) {
        // The second case has two h264parse elements. The later one, whose src pad is still
        // unlinked, must be the one exposed, so the chain runs through both parsers.
        auto bin = build_custom_src_bin({c.description});
        ASSERT_TRUE(bin) << c.description << ": " << bin.error();
        EXPECT_EQ(chain_factories(bin->get()), c.chain) << c.description;
    }
}

// Each failure path must return its own exact text. For parse errors, the text is the module's
// constant followed by GStreamer's own message.
TEST(CustomSource, FailsWithItsTexts) {
    // The element name must not exist, so GStreamer's parser rejects the description.
    const char* unparsable = "videotestsrc ! no_such_element_vv";
    common::GErrorPtr gst_error;
    // The same description is parsed directly so the expected text can be built from GStreamer's
    // real message instead of a copy of its wording.
    auto probe =
        Ref<GstElement>::sink(gst_parse_bin_from_description(unparsable, FALSE, gst_error.out()));
    // Without a GError, the expected text below would be built from a null message.
    ASSERT_TRUE(gst_error);

    // The cases, in order: an unparsable description, a chain with no parser, a parser with no
    // static src pad, and a parser whose only src pad is already linked to a sink.
    struct Case {
        const char* description;
        std::string expected;
    } cases[] = {
        {unparsable, std::string(kCustomParseFailed) + gst_error->message},
        {"videotestsrc ! videoconvert", std::string(kCustomNoParser)},
        // A parser whose src pad only appears while running.
        {"fakesrc ! ogmvideoparse", std::string(kCustomParserNoSrcPad)},
        // The only parser is linked onward: its pad cannot be exposed.
        {"videotestsrc ! x264enc ! h264parse ! fakesink", "Failed to add pad"},
    };
    // Every case must fail, and the error text must match exactly, not just as a prefix.
    for (const auto& c : cases) {
        auto bin = build_custom_src_bin({c.description});
        ASSERT_FALSE(bin) << c.description;
        EXPECT_EQ(bin.error(), c.expected) << c.description;
    }
}

// --- application sources -------------------------------------------------------------------

void expect_appsrc(GstElement* bin, const std::string& caps, bool live, bool do_timestamp) {
    // The appsrc is wrapped in a plain bin named src_bin rather than returned bare.
    EXPECT_EQ(testing::factory_of(bin), "bin");
    EXPECT_EQ(element_name(bin), "src_bin");
    // gst_bin_get_by_name returns a new reference, so the Ref adopts it instead of taking another.
    auto src = common::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(bin), "appsrc"));
    ASSERT_TRUE(src);
    EXPECT_EQ(testing::factory_of(src.get()), "appsrc");
    // Caps are compared as their serialized string, so field order and type annotations must match
    // what the builder set.
    EXPECT_EQ(get_caps_prop(src.get(), "caps"), caps);
    EXPECT_EQ(get_enum_nick(src.get(), "format"), "time");
    // The caller passes the expected liveness and do-timestamp flags. Raw frames tie both to
    // auto-timestamping, image sources always set both, and encoded sources are live without
    // do-timestamp.
    EXPECT_EQ(get_prop<gboolean>(src.get(), "is-live"), live);
    EXPECT_EQ(get_prop<gboolean>(src.get(), "do-timestamp"), do_timestamp);
}

// Two queue modes are checked: leaky downstream holding 1 buffer (only the newest frame survives),
// or non-leaky holding up to 200 buffers.
void expect_queue(GstElement* bin, bool leaky) {
    auto queue = child_by_factory(bin, "queue");
    ASSERT_TRUE(queue);
    // With leaky set to downstream, the queue drops older buffers when full instead of blocking
    // the appsrc.
    EXPECT_EQ(get_enum_nick(queue.get(), "leaky"), leaky ? "downstream" : "no");
    // 1 and 200 are the exact limits the builders must set for the two modes.
    EXPECT_EQ(get_prop<guint>(queue.get(), "max-size-buffers"), leaky ? 1u : 200u);
}

// For raw frames, one flag (auto timestamping) switches liveness, do-timestamp and queue leakiness
// together.
TEST(AppSources, RawFramesLivenessAndQueueFollowAutoTimestamp) {
    // Both values of the flag are run through the same checks, so any mismatch shows up for the
    // failing value.
    for (bool auto_ts : {true, false}) {
        // The arguments are width, height, pixel format name and the auto-timestamp flag. The caps
        // must carry them, with framerate 0/1 for a variable rate.
        auto bin = build_app_src_bin({640, 480, "RGB", auto_ts});
        ASSERT_TRUE(bin) << bin.error();
        EXPECT_EQ(chain_factories(bin->get()), (Factories{"appsrc", "queue"}));
        expect_appsrc(bin->get(),
                      "video/x-raw, format=(string)RGB, width=(int)640, height=(int)480, "
                      "framerate=(fraction)0/1",
                      auto_ts, auto_ts);
        expect_queue(bin->get(), auto_ts);
    }
}

// Each image format gets its own caps and matching decoder between the appsrc and the queue.
TEST(AppSources, ImagesAreDecodedByTheirFormat) {
    struct Case {
        args::ImageFormat format;
        const char* caps;
        const char* decoder;
    } cases[] = {{args::ImageFormat::Jpeg, "image/jpeg", "jpegdec"},
                 {args::ImageFormat::Png, "image/png", "pngdec"}};
    for (const auto& c : cases) {
        auto bin = build_app_image_src_bin({c.format});
        ASSERT_TRUE(bin) << bin.error();
        EXPECT_EQ(chain_factories(bin->get()), (Factories{"appsrc", c.decoder, "queue"}));
        // Image sources are always live and timestamped on arrival, with a leaky one-buffer queue.
        expect_appsrc(bin->get(), c.caps, true, true);
        expect_queue(bin->get(), true);
    }
}

// Each codec must get its own parser. The appsrc caps fix byte-stream format with whole access
// units.
TEST(AppSources, EncodedFramesUseTheParserOfTheirOwnCodec) {
    struct Case {
        args::Codec codec;
        const char* caps;
        const char* parser;
    } cases[] = {
        {args::Codec::H264, "video/x-h264, stream-format=(string)byte-stream, alignment=(string)au",
         "h264parse"},
        {args::Codec::H265, "video/x-h265, stream-format=(string)byte-stream, alignment=(string)au",
         "h265parse"},
    };
    for (const auto& c : cases) {
        auto bin = build_app_encoded_src_bin({c.codec});
        ASSERT_TRUE(bin) << bin.error();
        EXPECT_EQ(chain_factories(bin->get()), (Factories{"appsrc", c.parser, "queue"}));
        // Encoded sources are live but keep the PTS the caller sets (no do-timestamp), and their
        // queue does not drop.
        expect_appsrc(bin->get(), c.caps, true, false);
        expect_queue(bin->get(), false);
    }
}

// Encoded access units of a short H.264 test stream.
std::vector<Ref<GstBuffer>> encoded_units(int count) {
    // Builds a real H.264 stream with x264enc into an appsink, so the test below pushes real
    // encoded data through the parser.
    std::vector<Ref<GstBuffer>> units;
    // The caps after x264enc force byte-stream with AU alignment, the same format the encoded
    // appsrc declares. zerolatency tuning avoids the encoder holding back frames.
    auto pipeline = Ref<GstElement>::sink(gst_parse_launch(
        ("videotestsrc num-buffers=" + std::to_string(count) +
         " ! video/x-raw,width=64,height=48 ! x264enc key-int-max=30 tune=zerolatency ! "
         "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=s sync=false")
            .c_str(),
        nullptr));
    // sync=false lets the appsink hand out samples as fast as they are encoded.
    auto sink = Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "s"));
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    // Pulls until count units are collected. A 5 s timeout with no sample ends the loop early, and
    // the caller then sees a short vector.
    while (static_cast<int>(units.size()) < count) {
        auto sample = Ref<GstSample>::adopt(
            gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 5 * GST_SECOND));
        if (!sample) break;
        // The buffer belongs to the sample, whose Ref is released at the end of each iteration.
        // Only the borrowed buffer Ref is kept in the vector.
        units.push_back(Ref<GstBuffer>::borrow(gst_sample_get_buffer(sample.get())));
    }
    // The pipeline is stopped only after all pulls, so the kept buffers outlive it.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return units;
}

// Pushes 30 units at once, with no pause, into the encoded appsrc. Its non-leaky 200-buffer queue
// must pass every one through the parser with its PTS unchanged.
TEST(AppSources, EncodedFramesPushedInABurstAreAllDelivered) {
    constexpr int kUnits = 30;
    // The encoding helper can return fewer units on timeout, which would make the checks below
    // meaningless, so the count is asserted first.
    auto units = encoded_units(kUnits);
    ASSERT_EQ(units.size(), static_cast<std::size_t>(kUnits));
    auto bin = build_app_encoded_src_bin({args::Codec::H264});
    ASSERT_TRUE(bin) << bin.error();
    auto pipeline = Ref<GstElement>::sink(gst_pipeline_new(nullptr));
    auto sink = Ref<GstElement>::sink(gst_element_factory_make("appsink", nullptr));
    g_object_set(sink.get(), "sync", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline.get()), bin->get(), sink.get(), nullptr);
    // The encoded source bin exposes a src pad that links straight to the appsink.
    ASSERT_TRUE(gst_element_link(bin->get(), sink.get()));
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    auto src = Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(bin->get()), "appsrc"));
    for (int i = 0; i < kUnits; ++i) {
        GstBuffer* b = gst_buffer_copy(units[i].get());
        // PTS values step by 40 ms starting at 40 ms. Unit 0 gets 40 ms and unit 29 gets 30 × 40 =
        // 1200 ms.
        GST_BUFFER_PTS(b) = (i + 1) * 40 * GST_MSECOND;
        GST_BUFFER_DTS(b) = GST_CLOCK_TIME_NONE;            // the encoder's DTS would be kept
        gst_app_src_push_buffer(GST_APP_SRC(src.get()), b); // transfer full
    }
    // Output PTS values are collected in arrival order, to be compared one by one with the pushed
    // ones.
    std::vector<GstClockTime> pts;
    while (pts.size() < static_cast<std::size_t>(kUnits)) {
        auto sample = Ref<GstSample>::adopt(
            gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 5 * GST_SECOND));
        if (!sample) break;
        pts.push_back(GST_BUFFER_PTS(gst_sample_get_buffer(sample.get())));
    }
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    // The 200-buffer queue has room for all 30 units.
    ASSERT_EQ(pts.size(), static_cast<std::size_t>(kUnits)); // none dropped
    // Matching each PTS shows that the bin neither reorders nor retimestamps buffers, which
    // do-timestamp=false guarantees for encoded input.
    for (int i = 0; i < kUnits; ++i) EXPECT_EQ(pts[i], (i + 1) * 40 * GST_MSECOND) << i;
}

// --- pad links -----------------------------------------------------------------------------

Ref<GstPad> pad_with_caps(const char* caps_text, GstPadDirection dir = GST_PAD_SRC,
                          const char* name = "src") {
    // The pad gets an ALWAYS template with these caps, so caps queries and linking see exactly the
    // given caps.
    auto caps = Ref<GstCaps>::adopt(gst_caps_from_string(caps_text));
    auto templ =
        Ref<GstPadTemplate>::sink(gst_pad_template_new(name, dir, GST_PAD_ALWAYS, caps.get()));
    // The pad has no parent element. Pads from this helper can only be linked to other parentless
    // pads, and only when their caps intersect.
    return Ref<GstPad>::sink(gst_pad_new_from_template(templ.get(), name));
}

// Each GstPadLinkReturn that gst_pad_link can produce is triggered for real. The test then checks
// that pad_link_failure_reason gives that value's fixed text.
TEST(PadLink, FailureReasonsNameTheRealFailure) {
    // h264_src is reused across cases. Every link from it fails, so it stays unlinked and each
    // case hits only its own failure.
    auto h264_src = pad_with_caps("video/x-h264");
    auto raw_sink = pad_with_caps("video/x-raw", GST_PAD_SINK, "sink");
    auto h264_sink = pad_with_caps("video/x-h264", GST_PAD_SINK, "sink");
    auto other_src = pad_with_caps("video/x-h264");
    // Linking other_src first occupies h264_sink, so the later attempt from h264_src returns
    // WAS_LINKED before caps are compared.
    ASSERT_EQ(gst_pad_link(other_src.get(), h264_sink.get()), GST_PAD_LINK_OK);

    // Pads of elements in two unrelated bins.
    auto bin_a = Ref<GstElement>::sink(gst_bin_new(nullptr));
    // The two identity elements sit in separate top-level bins, so their pads share no ancestor
    // and the link fails on hierarchy.
    auto bin_b = Ref<GstElement>::sink(gst_bin_new(nullptr));
    auto id_a = Ref<GstElement>::sink(gst_element_factory_make("identity", nullptr));
    auto id_b = Ref<GstElement>::sink(gst_element_factory_make("identity", nullptr));
    gst_bin_add(GST_BIN(bin_a.get()), id_a.get());
    gst_bin_add(GST_BIN(bin_b.get()), id_b.get());
    // gst_element_get_static_pad returns a new reference, hence adopt.
    auto a_src = Ref<GstPad>::adopt(gst_element_get_static_pad(id_a.get(), "src"));
    auto b_sink = Ref<GstPad>::adopt(gst_element_get_static_pad(id_b.get(), "sink"));

    // Sink pads that refuse in their own link function.
    auto refusing = pad_with_caps("video/x-h264", GST_PAD_SINK, "sink");
    // A custom link function runs after the caps check passes, so its return value becomes
    // gst_pad_link's result. The caps here match, so REFUSED comes from the function itself.
    gst_pad_set_link_function(refusing.get(),
                              [](GstPad*, GstObject*, GstPad*) { return GST_PAD_LINK_REFUSED; });
    // A second pad does the same for NOSCHED.
    auto nosched = pad_with_caps("video/x-h264", GST_PAD_SINK, "sink");
    gst_pad_set_link_function(nosched.get(),
                              [](GstPad*, GstObject*, GstPad*) { return GST_PAD_LINK_NOSCHED; });

    struct Case {
        GstPad* src;
        GstPad* sink;
        GstPadLinkReturn result;
        const char* text;
    } cases[] = {
        {a_src.get(), b_sink.get(), GST_PAD_LINK_WRONG_HIERARCHY,
         "Pads have no common grandparent"},
        {h264_src.get(), h264_sink.get(), GST_PAD_LINK_WAS_LINKED, "Pad was already linked"},
        {h264_src.get(), raw_sink.get(), GST_PAD_LINK_NOFORMAT, "Pads do not have common format"},
        {h264_src.get(), nosched.get(), GST_PAD_LINK_NOSCHED,
         "Pads cannot cooperate in scheduling"},
        {h264_src.get(), refusing.get(), GST_PAD_LINK_REFUSED, "Refused for some other reason"},
    };
    // The order of cases matters only in that all of them fail. A success from h264_src would turn
    // every later case into WAS_LINKED.
    for (const auto& c : cases) {
        const GstPadLinkReturn r = gst_pad_link(c.src, c.sink);
        EXPECT_EQ(r, c.result) << c.text;
        // The text check uses the value gst_pad_link actually returned, not the expected one.
        EXPECT_EQ(pad_link_failure_reason(r), c.text);
    }
    // GStreamer reports a wrong direction only through a failed assertion.
    EXPECT_EQ(pad_link_failure_reason(GST_PAD_LINK_WRONG_DIRECTION), "Pads have wrong direction");
    // A value outside the enum falls back to the same text as REFUSED.
    EXPECT_EQ(pad_link_failure_reason(static_cast<GstPadLinkReturn>(-42)),
              "Refused for some other reason");
}

// --- RTSP pads -----------------------------------------------------------------------------

struct RtspFixture {
    // The queue is what RTSP pads get linked to. The fixture holds the only strong reference, so
    // resetting it destroys the element.
    Ref<GstElement> queue = Ref<GstElement>::sink(gst_element_factory_make("queue", nullptr));
    // A reference to the queue's sink pad is kept so tests can read its peer after each handler
    // call.
    Ref<GstPad> queue_sink = Ref<GstPad>::adopt(gst_element_get_static_pad(queue.get(), "sink"));
    // Expected encoding H264, a shared atomic linked flag starting at false, and a weak reference
    // to the queue. The handlers can therefore see when the queue no longer exists.
    RtspLinkState state{"H264", std::make_shared<std::atomic<bool>>(false),
                        common::WeakRef<GstElement>(queue.get())};
    // gst_pad_get_peer returns a new reference or null. An unlinked queue therefore never matches
    // a real pad.
    bool linked_to(GstPad* pad) {
        auto peer = Ref<GstPad>::adopt(gst_pad_get_peer(queue_sink.get()));
        return peer.get() == pad;
    }
};

// These caps pass every check: RTP, media video as a string, and encoding name exactly H264.
constexpr const char* kH264Video =
    "application/x-rtp, media=(string)video, encoding-name=(string)H264, clock-rate=(int)90000";

// The first six cases are not video RTP pads with a fixed encoding field, and they are dropped
// silently. The last four are video RTP pads whose encoding is missing, not a string, or not
// exactly H264 (lowercase h264 fails too), and each logs one warning.
TEST(RtspPads, IgnoresPadsOfOtherKindsWithTheirWarnings) {
    struct Case {
        const char* caps;
        std::vector<std::string> warnings;
    } cases[] = {
        {"application/x-rtp, media=(string)audio, encoding-name=(string)OPUS", {}},
        {"application/x-rtp, encoding-name=(string)H264", {}},               // no media
        {"application/x-rtp, media=(int)1, encoding-name=(string)H264", {}}, // media not text
        {"application/x-rtcp", {}},
        {"application/x-rtp, media=(string)video, encoding-name=(string){ H264, H265 }", {}},
        {"ANY", {}},
        {"application/x-rtp, media=(string)video, encoding-name=(string)H265, "
         "clock-rate=(int)90000",
         {"Ignoring RTSP pad with encoding Some(\"H265\"), expected H264"}},
        {"application/x-rtp, media=(string)video, encoding-name=(string)h264",
         {"Ignoring RTSP pad with encoding Some(\"h264\"), expected H264"}},
        {"application/x-rtp, media=(string)video, clock-rate=(int)90000",
         {"Ignoring RTSP pad with encoding None, expected H264"}},
        {"application/x-rtp, media=(string)video, encoding-name=(int)96",
         {"Ignoring RTSP pad with encoding None, expected H264"}},
    };
    for (const auto& c : cases) {
        // A fresh fixture per case keeps the linked flag and the queue's pad free from earlier
        // cases.
        RtspFixture f;
        auto pad = pad_with_caps(c.caps);
        // Log records are cleared after the pad is built, so only what the handler logs is
        // counted.
        testing::clear_records();
        handle_rtsp_pad_added(pad.get(), f.state);
        EXPECT_FALSE(f.state.linked->load()) << c.caps;
        EXPECT_FALSE(gst_pad_is_linked(pad.get())) << c.caps;
        EXPECT_EQ(testing::records_at(Level::Warn), c.warnings) << c.caps;
        // No info record means no "Source connected" was logged for any rejected pad.
        EXPECT_TRUE(testing::records_at(Level::Info).empty()) << c.caps;
    }
}

// Only one pad is linked at a time. Removing the linked pad clears the flag and unlinks the queue,
// which lets a later pad link.
TEST(RtspPads, LinksOnceUntilAPadIsRemoved) {
    RtspFixture f;
    auto first = pad_with_caps(kH264Video);
    auto second = pad_with_caps(kH264Video);
    testing::clear_records();

    // A matching pad sets the linked flag, links to the queue's sink pad and logs one info line.
    handle_rtsp_pad_added(first.get(), f.state);
    EXPECT_TRUE(f.state.linked->load());
    EXPECT_TRUE(f.linked_to(first.get()));
    EXPECT_EQ(testing::records_at(Level::Info),
              (std::vector<std::string>{"[RTSP] Source connected"}));

    handle_rtsp_pad_added(second.get(), f.state); // ignored while linked
    EXPECT_TRUE(f.linked_to(first.get()));
    EXPECT_FALSE(gst_pad_is_linked(second.get()));

    // Removing the linked pad unlinks it from the queue and resets the flag to false.
    handle_rtsp_pad_removed(first.get(), f.state);
    EXPECT_FALSE(f.state.linked->load());
    EXPECT_FALSE(gst_pad_is_linked(f.queue_sink.get()));

    handle_rtsp_pad_added(second.get(), f.state); // a reconnect's new pad
    EXPECT_TRUE(f.linked_to(second.get()));
    // Two info lines come from the two successful links. The ignored second pad added neither an
    // info line nor a warning.
    EXPECT_EQ(testing::records_at(Level::Info).size(), 2u);
    EXPECT_TRUE(testing::records_at(Level::Warn).empty());
}

// Once the weak reference to the queue can no longer be resolved, both handlers return without
// touching the flag.
TEST(RtspPads, DoNothingOnceTheQueueIsGone) {
    RtspFixture f;
    auto pad = pad_with_caps(kH264Video);
    // Both strong references must go, the pad's and the element's, before the weak reference can
    // stop resolving.
    f.queue_sink.reset();
    f.queue.reset();
    handle_rtsp_pad_added(pad.get(), f.state);
    EXPECT_FALSE(f.state.linked->load());
    // The flag is forced to true to show that the remove handler leaves it alone. Without that, a
    // reset to false could not be told apart from no action.
    f.state.linked->store(true);
    handle_rtsp_pad_removed(pad.get(), f.state);
    EXPECT_TRUE(f.state.linked->load());
}

TEST(RtspPads, OptionalTextNotation) {
    EXPECT_EQ(optional_text_debug(std::nullopt), "None");
    EXPECT_EQ(optional_text_debug(std::string("H265")), "Some(\"H265\")");
    EXPECT_EQ(optional_text_debug(std::string("")), "Some(\"\")");
    EXPECT_EQ(optional_text_debug(std::string("a\"b\\c\nd\x01")),
              "Some(\"a\\\"b\\\\c\\nd\\u{1}\")");
}

// --- file pads -----------------------------------------------------------------------------

TEST(FilePads, ClaimRule) {
    // An identity element is the link target reached through the state's weak reference. Its sink
    // pad is kept so the test can unlink it later.
    auto parser = Ref<GstElement>::sink(gst_element_factory_make("identity", nullptr));
    auto parser_sink = Ref<GstPad>::adopt(gst_element_get_static_pad(parser.get(), "sink"));
    // The state holds the caps name a pad must have, a claimed flag starting at false, and a weak
    // reference to the link target.
    FileLinkState state{"video/x-h264", std::make_shared<std::atomic<bool>>(false),
                        common::WeakRef<GstElement>(parser.get())};
    testing::clear_records();

    auto audio = pad_with_caps("audio/mpeg, mpegversion=(int)4");
    handle_file_pad_added(audio.get(), state); // other caps: the claim is released
    EXPECT_FALSE(state.claimed->load());
    EXPECT_FALSE(gst_pad_is_linked(audio.get()));

    // Extra caps fields such as stream-format do not stop a match. The pad is claimed and linked.
    auto video = pad_with_caps("video/x-h264, stream-format=(string)avc");
    handle_file_pad_added(video.get(), state);
    EXPECT_TRUE(state.claimed->load());
    EXPECT_TRUE(gst_pad_is_linked(video.get()));

    auto late = pad_with_caps("video/x-h264");
    // While the claim is held, a later matching pad is neither linked nor warned about.
    handle_file_pad_added(late.get(), state); // claimed: ignored
    EXPECT_FALSE(gst_pad_is_linked(late.get()));
    EXPECT_TRUE(testing::records_at(Level::Warn).empty());

    // A failed link is logged with its reason and releases the claim.
    state.claimed->store(false);
    // The claim is free, but the target's sink pad is still linked to the video pad. The link
    // therefore fails with WAS_LINKED, and the claim is given back.
    handle_file_pad_added(late.get(), state);
    EXPECT_FALSE(state.claimed->load());
    // The warning ends with pad_link_failure_reason's text for the actual link result.
    EXPECT_EQ(testing::records_at(Level::Warn),
              (std::vector<std::string>{"Failed to link file source pad: Pad was already linked"}));

    // Once the parser is gone the claim is taken and kept, nothing else happens.
    gst_pad_unlink(video.get(), parser_sink.get());
    // The video pad is unlinked first, then both references go, so the weak reference to the
    // parser can no longer resolve.
    parser_sink.reset();
    parser.reset();
    // With no target, the claim is taken and stays taken, and no link is tried.
    handle_file_pad_added(late.get(), state);
    EXPECT_TRUE(state.claimed->load());
    EXPECT_FALSE(gst_pad_is_linked(late.get()));
}

// --- NTP-era reference timestamps ----------------------------------------------------------

constexpr std::uint64_t kUnixNow = 1'797'175'499'128'077'000ULL; // a 2026 capture time

// Values at or above the NTP-to-Unix offset are reduced by it. Smaller values and
// GST_CLOCK_TIME_NONE are returned unchanged, even though NONE is above the offset.
TEST(NtpEpoch, OnlyNtpEraValuesMoveToTheUnixEpoch) {
    const std::pair<std::uint64_t, std::uint64_t> values[] = {
        {kUnixNow + kNtpToUnixOffsetNs, kUnixNow},
        {kNtpToUnixOffsetNs, 0},
        {kNtpToUnixOffsetNs - 1, kNtpToUnixOffsetNs - 1}, // cannot be NTP-era after 1970
        {kUnixNow, kUnixNow},
        {0, 0},
        {GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE},
    };
    // Each pair is input and expected output. The offset itself maps to 0, and one nanosecond less
    // is left as it is.
    for (auto [in, out] : values) EXPECT_EQ(ntp_era_to_unix_ns(in), out) << in;
}

// --- real-time pacing ----------------------------------------------------------------------

struct Arrivals {
    // The sink probe writes from the streaming thread while the test thread reads, so every access
    // takes this mutex.
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> times; // guarded by mutex
    // The size is read under the lock because the streaming thread may be appending at the same
    // time.
    std::size_t size() {
        std::lock_guard lock(mutex);
        return times.size();
    }
};

// appsrc (paced) → appsink, with the arrival time of every buffer recorded at the sink.
struct PacedPipeline {
    // sync=false on the appsink means the sink adds no waiting. Any spacing between arrivals comes
    // from the pacing probe on the appsrc.
    Ref<GstElement> pipeline = Ref<GstElement>::sink(
        gst_parse_launch("appsrc name=src format=time ! appsink name=sink sync=false", nullptr));
    Ref<GstElement> src =
        Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "src"));
    Ref<GstElement> sink =
        Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
    Arrivals arrivals;

    // The pacing probe and the arrival probe are both installed before PLAYING, so the first
    // buffer is already paced and recorded.
    PacedPipeline() {
        add_realtime_pacing_probe(src.get());
        auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(sink.get(), "sink"));
        // The probe keeps a raw pointer to arrivals. The object must stay where it was built, and
        // its std::mutex member already makes it non-copyable and non-movable.
        gst_pad_add_probe(
            pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
                auto* a = static_cast<Arrivals*>(data);
                std::lock_guard lock(a->mutex);
                a->times.push_back(std::chrono::steady_clock::now());
                return GST_PAD_PROBE_OK;
            },
            &arrivals, nullptr);
        gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    }
    // The destructor body runs before the members are destroyed. Streaming stops while arrivals,
    // src and sink still exist.
    ~PacedPipeline() { gst_element_set_state(pipeline.get(), GST_STATE_NULL); }
    // Each pushed buffer is empty and carries only a PTS, which is all the pacing probe reads.
    void push(GstClockTime pts) {
        GstBuffer* b = gst_buffer_new();
        GST_BUFFER_PTS(b) = pts;
        gst_app_src_push_buffer(GST_APP_SRC(src.get()), b); // transfer full
    }
    // Returns true once n arrivals are recorded, or false after the limit. Pulling samples empties
    // the appsink's queue so it never stops accepting buffers.
    bool wait_for(std::size_t n, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (arrivals.size() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // The 50 ms pull timeout bounds each pass, so the deadline is checked at least that
            // often.
            auto sample = Ref<GstSample>::adopt(
                gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), GST_SECOND / 20));
        }
        return true;
    }
};

TEST(RealtimePacing, BuffersLeaveNoFasterThanTheirTimestamps) {
    using namespace std::chrono;
    PacedPipeline p;
    constexpr int kCount = 6;
    constexpr auto kStep = milliseconds(40);
    // With PTS starting at 5 s, a pacer counting from zero would hold the first buffer 5 s. The
    // bound below is measured from the first arrival.
    const GstClockTime base = 5 * GST_SECOND; // the pacing starts from the first PTS, not 0
    // The buffers carry PTS 5.000, 5.040, up to 5.200 s.
    for (int i = 0; i < kCount; ++i) p.push(base + i * 40 * GST_MSECOND);
    ASSERT_TRUE(p.wait_for(kCount, seconds(10)));
    // The probe may still run, so the times are read under the same lock it uses.
    std::lock_guard lock(p.arrivals.mutex);
    // Pacing keeps to the timestamps' schedule: a buffer delayed by a busy machine is followed
    // by a shorter gap, so only the time since the first buffer is bounded.
    for (int i = 1; i < kCount; ++i) {
        // The first buffer's probe ran a moment before its arrival was taken: 2 ms of slack.
        EXPECT_GE(p.arrivals.times[i] - p.arrivals.times[0], i * kStep - milliseconds(2))
            << "buffer " << i;
    }
}

TEST(RealtimePacing, StoppingDoesNotWaitForAFarTimestamp) {
    using namespace std::chrono;
    // The unique_ptr lets the test choose, and time, the moment the destructor stops the pipeline.
    auto p = std::make_unique<PacedPipeline>();
    p->push(0);
    // The second PTS is an hour after the first, so the pacer holds it when the pipeline is
    // stopped.
    p->push(3600 * GST_SECOND); // would hold the streaming thread for an hour
    // Waiting for the first arrival makes sure streaming has started and the second buffer is
    // being held.
    ASSERT_TRUE(p->wait_for(1, seconds(10)));
    const auto before = steady_clock::now();
    p.reset(); // to NULL while the second buffer waits
    // Going to NULL must interrupt the pacing wait. 10 s is far below the hour the buffer would
    // otherwise wait.
    EXPECT_LT(steady_clock::now() - before, seconds(10));
}

// --- network and file chains -------------------------------------------------------------------

// A UDP port that was free a moment ago.
std::uint16_t free_udp_port() {
    // Binding to port 0 on the IPv4 any-address lets the system pick a free port. The socket is
    // closed when its Ref is released on return, which frees the port again.
    auto socket = Ref<GObject>::adopt(G_OBJECT(g_socket_new(
        G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr)));
    auto any = Ref<GObject>::adopt(G_OBJECT(g_inet_address_new_any(G_SOCKET_FAMILY_IPV4)));
    auto address =
        Ref<GObject>::adopt(G_OBJECT(g_inet_socket_address_new(G_INET_ADDRESS(any.get()), 0)));
    // 0 signals a failed bind to the caller.
    if (!g_socket_bind(G_SOCKET(socket.get()), G_SOCKET_ADDRESS(address.get()), FALSE, nullptr))
        return 0;
    auto bound =
        Ref<GObject>::adopt(G_OBJECT(g_socket_get_local_address(G_SOCKET(socket.get()), nullptr)));
    // The bound address is read back because the port number is only known after binding.
    return g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound.get()));
}

TEST(NetworkSources, ChainsAndProperties) {

    // The location, including its space, must reach rtspsrc unchanged. rtspsrc is looked up
    // separately because its pads only appear at run time.
    auto rtsp = build_rtsp_src_bin({"rtsp://127.0.0.1:1/x y"}, args::Codec::H264);
    ASSERT_TRUE(rtsp) << rtsp.error();
    EXPECT_EQ(chain_factories(rtsp->get()), (Factories{"queue", "rtph264depay", "h264parse"}));
    auto rtspsrc = child_by_factory(rtsp->get(), "rtspsrc");
    ASSERT_TRUE(rtspsrc);
    EXPECT_EQ(get_string_prop(rtspsrc.get(), "location"), "rtsp://127.0.0.1:1/x y");
    // 50 ms of latency with drop-on-latency keeps RTSP delay bounded.
    EXPECT_EQ(get_prop<guint>(rtspsrc.get(), "latency"), 50u);
    EXPECT_TRUE(get_prop<gboolean>(rtspsrc.get(), "drop-on-latency"));

    // The RTCP socket is bound while building: RTP on the port below one that is free.
    const std::uint16_t rtcp_port = free_udp_port();
    // The value must be above 1. 0 means the bind failed, and 1 would make the RTP port 0.
    ASSERT_GT(rtcp_port, 1);
    // The RTP port is one below the free port. For example, a free port of 40001 gives RTP on
    // 40000 and RTCP on 40001.
    const auto rtp_port = static_cast<std::uint16_t>(rtcp_port - 1);
    auto rtp = build_udp_rtp_src_bin({rtp_port}, args::Codec::H265);
    ASSERT_TRUE(rtp) << rtp.error();
    // The chain is the path from the RTP udpsrc. The RTCP udpsrc feeds a side pad and is not part
    // of it.
    EXPECT_EQ(chain_factories(rtp->get()),
              (Factories{"udpsrc", "queue", "rtpjitterbuffer", "rtph265depay", "h265parse"}));
    auto jitter = child_by_factory(rtp->get(), "rtpjitterbuffer");
    // The sender's RTCP on port + 1 feeds the jitterbuffer from a socket bound beforehand.
    auto rtcp_pad = Ref<GstPad>::adopt(gst_element_get_static_pad(jitter.get(), "sink_rtcp"));
    ASSERT_TRUE(rtcp_pad);
    auto rtcp_peer = Ref<GstPad>::adopt(gst_pad_get_peer(rtcp_pad.get()));
    ASSERT_TRUE(rtcp_peer);
    // The peer of the jitterbuffer's sink_rtcp pad belongs to the RTCP udpsrc.
    auto rtcp = Ref<GstElement>::adopt(gst_pad_get_parent_element(rtcp_peer.get()));
    EXPECT_EQ(get_caps_prop(rtcp.get(), "caps"), "application/x-rtcp");
    GSocket* socket = nullptr;
    // g_object_get hands back its own reference to the socket, which is released further down.
    g_object_get(rtcp.get(), "socket", &socket, nullptr);
    ASSERT_NE(socket, nullptr);
    auto bound = Ref<GObject>::adopt(G_OBJECT(g_socket_get_local_address(socket, nullptr)));
    // The socket is already bound to the free port before the bin plays, which shows it was bound
    // at build time.
    EXPECT_EQ(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound.get())), rtcp_port);
    g_object_unref(socket);
    // The RTP socket: the udpsrc at the head of the chain.
    auto jitter_sink = Ref<GstPad>::adopt(gst_element_get_static_pad(jitter.get(), "sink"));
    // The chain is walked upstream: jitterbuffer sink to queue, then queue sink to the RTP udpsrc.
    auto queue_src = Ref<GstPad>::adopt(gst_pad_get_peer(jitter_sink.get()));
    auto queue = Ref<GstElement>::adopt(gst_pad_get_parent_element(queue_src.get()));
    auto queue_sink = Ref<GstPad>::adopt(gst_element_get_static_pad(queue.get(), "sink"));
    auto udp_src = Ref<GstPad>::adopt(gst_pad_get_peer(queue_sink.get()));
    auto udp = Ref<GstElement>::adopt(gst_pad_get_parent_element(udp_src.get()));
    EXPECT_EQ(get_prop<gint>(udp.get(), "port"), rtp_port);
    EXPECT_EQ(get_caps_prop(udp.get(), "caps"),
              "application/x-rtp, media=(string)video, encoding-name=(string)H265, "
              "clock-rate=(int)90000");
    EXPECT_TRUE(get_prop<gboolean>(udp.get(), "do-timestamp"));
    // 2097152 bytes is 2 × 1024 × 1024, the same receive buffer size the MPEG-TS source uses.
    EXPECT_EQ(get_prop<gint>(udp.get(), "buffer-size"), 2097152);
    // The jitterbuffer waits at most 10 ms and drops packets that arrive later.
    EXPECT_EQ(get_prop<guint>(jitter.get(), "latency"), 10u);
    EXPECT_TRUE(get_prop<gboolean>(jitter.get(), "drop-on-latency"));

    auto ts = build_udp_mpegts_src_bin({5006}, args::Codec::H264);
    ASSERT_TRUE(ts) << ts.error();
    // Only the parser is linked at build time. tsdemux's pads appear once data flows.
    EXPECT_EQ(chain_factories(ts->get()), (Factories{"h264parse"})); // tsdemux links at run time
    auto ts_udp = child_by_factory(ts->get(), "udpsrc");
    EXPECT_EQ(get_caps_prop(ts_udp.get(), "caps"), "video/mpegts, systemstream=(boolean)true");
    EXPECT_EQ(get_prop<gint>(ts_udp.get(), "buffer-size"), 2097152);
    EXPECT_TRUE(child_by_factory(ts->get(), "tsdemux"));

    // Building does not open the file, so a path that does not exist (and contains a space) still
    // gives a bin. The second argument is left empty.
    auto file = build_file_src_bin({"/no/such/dir/clip 1.mp4", std::nullopt}, args::Codec::H264);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(chain_factories(file->get()), (Factories{"h264parse", "avdec_h264", "videoconvert"}));
    auto filesrc = child_by_factory(file->get(), "filesrc");
    EXPECT_EQ(get_string_prop(filesrc.get(), "location"), "/no/such/dir/clip 1.mp4");
    // parsebin exists in the bin, but its output is linked at run time, so the chain starts at
    // h264parse.
    EXPECT_TRUE(child_by_factory(file->get(), "parsebin"));
}

} // namespace
} // namespace vv::pipeline
