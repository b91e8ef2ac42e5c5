// SPDX-License-Identifier: MIT
// negotiate_whip's waits before any network traffic: the offer waits for caps on the sink pad
// (bounded), and a stop ends every wait at once. Also the one-shot hand-off it is built on.
#include "common/gst_ref.hpp"
#include "webrtc/negotiate.hpp"
#include "webrtc/one_shot.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vv::common::Ref;

// A playing pipeline whose webrtcbin has a linked sink pad that never receives caps.
struct CapslessWebrtc {
    Ref<GstElement> pipeline;
    GstElement* webrtcbin = nullptr;
    CapslessWebrtc() {
        GError* error = nullptr;
        pipeline = Ref<GstElement>::sink(gst_parse_launch(
            "appsrc is-live=true ! application/x-rtp,media=video,encoding-name=H264,"
            "clock-rate=90000,payload=96 ! webrtcbin name=w",
            &error));
        vv::common::GErrorPtr owned(error);
        if (!pipeline) return;
        webrtcbin = gst_bin_get_by_name(GST_BIN(pipeline.get()), "w");
        gst_object_unref(webrtcbin); // the pipeline keeps it alive
        gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    }
    ~CapslessWebrtc() {
        if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    }
};

TEST(Negotiate, OfferWaitsForCapsAsLongAsItsBound) {
    CapslessWebrtc w;
    ASSERT_TRUE(w.webrtcbin);
    const auto start = std::chrono::steady_clock::now();
    auto r = vv::webrtc::negotiate_whip(w.webrtcbin, "http://127.0.0.1:9/whip", std::nullopt, {},
                                        vv::pipeline::Seconds(2), 3000ms, {});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no fixed caps on the webrtcbin sink pad after 3s: the offer cannot "
                         "describe the codec");
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 6s);
}

TEST(Negotiate, StopEndsTheNegotiationAtOnce) {
    CapslessWebrtc w;
    ASSERT_TRUE(w.webrtcbin);
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    // Without a bound (a source fed by the application) only the stop ends the wait.
    auto r =
        vv::webrtc::negotiate_whip(w.webrtcbin, "http://127.0.0.1:9/whip", std::string("t"), {},
                                   vv::pipeline::Seconds(2), std::nullopt, stop.get_token());
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), vv::webrtc::kNegotiationStopped);
    EXPECT_LT(took, 2s);
}

TEST(OneShot, ValueClosedTimeoutAndStop) {
    using vv::webrtc::OneShot;
    using vv::webrtc::WaitStatus;
    std::optional<int> out;
    {
        OneShot<int> ch;
        auto tx = ch.sender();
        std::thread([tx = std::move(tx)]() mutable { tx.send(7); }).join();
        EXPECT_EQ(ch.wait(1s, {}, out), WaitStatus::Value);
        EXPECT_EQ(out, 7);
    }
    {
        OneShot<int> ch;
        { auto tx = ch.sender(); } // dropped unsent: the element that held it is gone
        EXPECT_EQ(ch.wait(1s, {}, out), WaitStatus::Closed);
    }
    {
        OneShot<int> ch;
        auto tx = ch.sender();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ch.wait(100ms, {}, out), WaitStatus::TimedOut);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
        std::stop_source stop;
        std::thread stopper([&] {
            std::this_thread::sleep_for(50ms);
            stop.request_stop();
        });
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(ch.wait(30s, stop.get_token(), out), WaitStatus::Stopped);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s); // of a 30 s wait
        stopper.join();
    }
}

} // namespace
