// SPDX-License-Identifier: MIT
// Bus message classification on hand-made messages, and the monitor's outcomes on real
// pipelines.
#include "common/gst_ref.hpp"
#include "log_recorder.hpp"
#include "stream/bus_monitor.hpp"
#include "stream/repeated_warnings.hpp"
#include "stream/stream.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace vv::stream {
namespace {

using common::Ref;

// Builds an error message whose source is `src`, which may be null; gst_message_new_error copies
// the GError, so freeing `e` right after does not affect the message.
Ref<GstMessage> error_from(GstObject* src, const char* text, const char* debug) {
    GError* e = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, text);
    auto msg = Ref<GstMessage>::adopt(gst_message_new_error(src, e, debug));
    g_error_free(e);
    return msg;
}

// pipeline > outer bin named `branch_name` > inner bin > element "leaf".
struct Nest {
    // The pipeline owns every child once it is added with gst_bin_add, so `leaf` is a borrowed
    // pointer that stays valid only while `pipeline` lives.
    Ref<GstElement> pipeline = Ref<GstElement>::sink(gst_pipeline_new("pipeline"));
    GstElement* leaf = nullptr;
    explicit Nest(const char* branch_name) {
        GstElement* outer = gst_bin_new(branch_name);
        GstElement* inner = gst_bin_new("inner");
        leaf = gst_element_factory_make("identity", "leaf");
        gst_bin_add(GST_BIN(inner), leaf);
        gst_bin_add(GST_BIN(outer), inner);
        gst_bin_add(GST_BIN(pipeline.get()), outer);
    }
};

// The branch index comes from the nearest ancestor named "branch_<digits>": a leading plus is
// accepted ("branch_+12" gives 12), while a non-digit, an empty suffix, a value too large for
// unsigned, or another prefix gives no branch. The text is always "[source name] message", then a
// newline and "  debug: " with the debug string.
TEST(ClassifyBusMessage, ErrorTextAndBranchIndexFromAncestors) {
    struct Case {
        const char* branch_name;
        std::optional<unsigned> expected;
    } cases[] = {{"branch_3", 3u},
                 {"branch_+12", 12u},
                 {"branch_x", std::nullopt},
                 {"branch_", std::nullopt},
                 {"branch_99999999999", std::nullopt},
                 {"sink_bin_2", std::nullopt}};
    for (const auto& c : cases) {
        Nest nest(c.branch_name);
        auto msg = error_from(GST_OBJECT(nest.leaf), "boom", "details here");
        auto ev = classify_bus_message(msg.get(), nest.pipeline.get());
        EXPECT_EQ(ev.kind, BusEvent::Kind::Error) << c.branch_name;
        EXPECT_EQ(ev.branch, c.expected) << c.branch_name;
        EXPECT_EQ(ev.text, "[leaf] boom\n  debug: details here");
    }
}

// Walking up from the leaf, "branch_x" is met first; its name fails to parse, and the walk does
// not go on to "branch_1".
TEST(ClassifyBusMessage, WalkStopsAtFirstBranchNamedAncestor) {
    // branch_x inside branch_1: the inner name decides and fails, so no branch at all.
    auto pipeline = Ref<GstElement>::sink(gst_pipeline_new("pipeline"));
    GstElement* outer = gst_bin_new("branch_1");
    GstElement* inner = gst_bin_new("branch_x");
    GstElement* leaf = gst_element_factory_make("identity", "leaf");
    gst_bin_add(GST_BIN(inner), leaf);
    gst_bin_add(GST_BIN(outer), inner);
    gst_bin_add(GST_BIN(pipeline.get()), outer);
    auto ev =
        classify_bus_message(error_from(GST_OBJECT(leaf), "x", nullptr).get(), pipeline.get());
    EXPECT_FALSE(ev.branch.has_value());
}

// A null source renders as empty brackets, and a null debug string renders as "none".
TEST(ClassifyBusMessage, OtherKinds) {
    auto pipeline = Ref<GstElement>::sink(gst_pipeline_new("pipeline"));
    auto none = error_from(nullptr, "no source", nullptr);
    auto ev = classify_bus_message(none.get(), pipeline.get());
    EXPECT_EQ(ev.kind, BusEvent::Kind::Error);
    EXPECT_FALSE(ev.branch.has_value());
    EXPECT_EQ(ev.text, "[] no source\n  debug: none");

    GError* e = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "careful");
    auto warn =
        Ref<GstMessage>::adopt(gst_message_new_warning(GST_OBJECT(pipeline.get()), e, nullptr));
    g_error_free(e);
    ev = classify_bus_message(warn.get(), pipeline.get());
    EXPECT_EQ(ev.kind, BusEvent::Kind::Warning);
    EXPECT_EQ(ev.text, "[pipeline] careful\n  debug: none");

    auto eos = Ref<GstMessage>::adopt(gst_message_new_eos(GST_OBJECT(pipeline.get())));
    EXPECT_EQ(classify_bus_message(eos.get(), pipeline.get()).kind, BusEvent::Kind::Eos);

    // Element messages are told apart only by their structure name: "GstUDPSrcTimeout" is a source
    // timeout and any other name is ignored.
    auto timeout = Ref<GstMessage>::adopt(gst_message_new_element(
        GST_OBJECT(pipeline.get()), gst_structure_new_empty("GstUDPSrcTimeout")));
    EXPECT_EQ(classify_bus_message(timeout.get(), pipeline.get()).kind,
              BusEvent::Kind::SourceTimeout);
    auto other = Ref<GstMessage>::adopt(
        gst_message_new_element(GST_OBJECT(pipeline.get()), gst_structure_new_empty("Something")));
    EXPECT_EQ(classify_bus_message(other.get(), pipeline.get()).kind, BusEvent::Kind::Ignore);

    auto playing = Ref<GstMessage>::adopt(gst_message_new_state_changed(
        GST_OBJECT(pipeline.get()), GST_STATE_PAUSED, GST_STATE_PLAYING, GST_STATE_VOID_PENDING));
    EXPECT_EQ(classify_bus_message(playing.get(), pipeline.get()).kind, BusEvent::Kind::Playing);
    // Only a state change to PLAYING with nothing pending counts as Playing; this one reaches
    // PAUSED with PLAYING still pending, so it is ignored.
    auto paused = Ref<GstMessage>::adopt(gst_message_new_state_changed(
        GST_OBJECT(pipeline.get()), GST_STATE_READY, GST_STATE_PAUSED, GST_STATE_PLAYING));
    EXPECT_EQ(classify_bus_message(paused.get(), pipeline.get()).kind, BusEvent::Kind::Ignore);
    EXPECT_EQ(classify_bus_message(nullptr, pipeline.get()).kind, BusEvent::Kind::Ignore);
}

// The error is posted under the pipeline mutex, and the test then polls `monitor_done` for up to 5
// s (500 × 10 ms) before closing.
TEST(BusMonitor, PipelineErrorIsReportedByClose) {
    Stream s(args::src::Test{}, args::Sink{args::sink::Fake{}}, {});
    ASSERT_TRUE(s.open().ok());
    auto running = s.running_stream();
    {
        std::lock_guard lock(running->pipeline->mutex);
        auto msg = error_from(GST_OBJECT(running->pipeline->pipeline.get()), "injected", nullptr);
        gst_element_post_message(running->pipeline->pipeline.get(), msg.release());
    }
    // Drops the test's handle on the running stream before waiting on the monitor.
    running.reset();
    for (int i = 0; i < 500 && !s.monitor_done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto r = s.close();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "pipeline error: [pipeline] injected\n  debug: none");
    // A second close succeeds, so the stored error is handed out only once.
    EXPECT_TRUE(s.close().ok()); // reported once
}

// A warning is logged at Warn level and leaves the monitor running; the log is polled for up to 3
// s (300 × 10 ms).
TEST(BusMonitor, WarningsAreLoggedAndChangeNothing) {
    testing::clear_records();
    Stream s(args::src::Test{}, args::Sink{args::sink::Fake{}}, {});
    ASSERT_TRUE(s.open().ok());
    auto running = s.running_stream();
    {
        std::lock_guard lock(running->pipeline->mutex);
        GError* e = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "just a warning");
        gst_element_post_message(
            running->pipeline->pipeline.get(),
            gst_message_new_warning(GST_OBJECT(running->pipeline->pipeline.get()), e, nullptr));
        g_error_free(e);
    }
    running.reset();
    bool seen = false;
    for (int i = 0; i < 300 && !seen; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (const auto& r : testing::take_records())
            seen |= r.level == common::Level::Warn &&
                    r.text == "[pipeline] just a warning\n  debug: none";
    }
    EXPECT_TRUE(seen);
    EXPECT_FALSE(s.monitor_done());
    EXPECT_TRUE(s.close().ok());
}

// The first warning of a kind is returned in full; repeats within the window are counted instead.
// Kind is the element and message, ignoring the debug text, so packets 2 to 400 give 399 repeats.
TEST(RepeatedWarnings, FirstInFullThenOneSummaryASecond) {
    RepeatedWarnings w;
    const auto t0 = RepeatedWarnings::Clock::now();
    using std::chrono::milliseconds;
    const std::string bad = "[rtph264depay0] Could not decode stream.\n  debug: packet 1";
    EXPECT_EQ(w.on_warning(bad, t0), bad);
    // The same element and message with another debug text is the same kind.
    for (int i = 2; i <= 400; ++i)
        EXPECT_EQ(w.on_warning("[rtph264depay0] Could not decode stream.\n  debug: packet " +
                                   std::to_string(i),
                               t0 + milliseconds(i)),
                  std::nullopt);
    // Another kind is logged at once.
    EXPECT_EQ(w.on_warning("[udpsrc0] other", t0 + milliseconds(500)), "[udpsrc0] other");
    // The summary falls due one second after the first full warning: nothing is due at 999 ms, and
    // at 1000 ms exactly one summary line appears.
    EXPECT_TRUE(w.due(t0 + milliseconds(999)).empty());
    EXPECT_EQ(w.due(t0 + milliseconds(1000)),
              std::vector<std::string>{
                  "[rtph264depay0] Could not decode stream. \xE2\x80\xA6 repeated 399 times"});
    // Once the summary has been emitted, the counter is empty until new repeats arrive.
    EXPECT_TRUE(w.due(t0 + milliseconds(1500)).empty()); // nothing new since
    // After a quiet second the kind is news again.
    EXPECT_EQ(w.on_warning(bad, t0 + milliseconds(2100)), bad);
}

// Holding the mutex while posting 3000 warnings and then one error queues them all before the
// monitor can drain any of them.
TEST(BusMonitor, AnErrorBehindAFloodOfWarningsIsHandledWithinOnePause) {
    testing::clear_records();
    Stream s(args::src::Test{}, args::Sink{args::sink::Fake{}}, {});
    ASSERT_TRUE(s.open().ok());
    auto running = s.running_stream();
    auto started = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(running->pipeline->mutex); // the monitor sees the whole flood at once
        GstElement* p = running->pipeline->pipeline.get();
        for (int i = 0; i < 3000; ++i) {
            GError* e =
                g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, "bad packet");
            const std::string debug = "packet " + std::to_string(i);
            gst_element_post_message(p, gst_message_new_warning(GST_OBJECT(p), e, debug.c_str()));
            g_error_free(e);
        }
        auto msg = error_from(GST_OBJECT(p), "after the flood", nullptr);
        gst_element_post_message(p, msg.release());
        // The clock is restarted after posting, so `took` measures only how long the monitor needs
        // to reach the error.
        started = std::chrono::steady_clock::now();
    }
    running.reset();
    while (!s.monitor_done() &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto took = std::chrono::steady_clock::now() - started;
    // At 10 ms per message, 3000 messages would take 30 s, so finishing under 500 ms shows the
    // monitor drains a batch per pause rather than one message.
    EXPECT_LT(took, std::chrono::milliseconds(500)); // one message a pause would take 30 s
    auto r = s.close();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "pipeline error: [pipeline] after the flood\n  debug: none");
    std::size_t warning_lines = 0;
    for (const auto& rec : testing::take_records())
        warning_lines += rec.level == common::Level::Warn;
    // The 3000 warnings share one kind, so at most the first full line and one summary reach the
    // log.
    EXPECT_LE(warning_lines, 2u); // the first in full, at most one summary
}

// The suffix must be all decimal digits and fit in unsigned: 4294967295 is accepted, one more
// overflows and is rejected, and a trailing letter or a minus sign is rejected.
TEST(ParseBranchIndex, Table) {
    EXPECT_EQ(parse_branch_index("branch_0"), 0u);
    EXPECT_EQ(parse_branch_index("branch_4294967295"), 4294967295u);
    EXPECT_EQ(parse_branch_index("branch_4294967296"), std::nullopt);
    EXPECT_EQ(parse_branch_index("branch_1a"), std::nullopt);
    EXPECT_EQ(parse_branch_index("branch_-1"), std::nullopt);
}

} // namespace
} // namespace vv::stream
