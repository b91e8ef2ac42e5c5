// SPDX-License-Identifier: MIT
// The connection handlers' reactions, driven state by state on a real webrtcbin in a pipeline
// so that posted errors can be read from the bus.
#include "common/gst_ref.hpp"
#include "log_recorder.hpp"
#include "webrtc/connection_watch.hpp"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vv::common::Ref;
using vv::webrtc::ConnectionWatch;
using vv::webrtc::OneShot;
using vv::webrtc::WaitStatus;

// Each test builds its own pipeline and webrtcbin. Once added, the bin owns the element, so
// webrtcbin stays a plain pointer that is valid while the pipeline lives. The grace defaults to
// 0.1 s.
struct Fixture {
    Ref<GstElement> pipeline = Ref<GstElement>::sink(gst_pipeline_new("p"));
    GstElement* webrtcbin = nullptr;
    // An empty inner optional means the peer connected; a string is the reason negotiation ended
    // without a connection.
    OneShot<std::optional<std::string>> outcome;
    std::shared_ptr<ConnectionWatch> watch;

    explicit Fixture(vv::pipeline::Seconds grace = vv::pipeline::Seconds(0.1)) {
        webrtcbin = gst_element_factory_make("webrtcbin", "webrtcbin_0");
        gst_bin_add(GST_BIN(pipeline.get()), webrtcbin);
        // An empty stop token never reports a stop unless a test replaces watch->stop.
        watch = std::make_shared<ConnectionWatch>(outcome.sender(), grace, std::stop_token{});
    }
    // Texts of the error messages on the bus so far.
    std::vector<std::string> posted() {
        // Pops every queued error message, so a second call returns only errors posted since the
        // first. Each one must come from webrtcbin as a library FAILED error.
        std::vector<std::string> texts;
        auto bus = Ref<GstBus>::adopt(gst_element_get_bus(pipeline.get()));
        while (auto msg =
                   Ref<GstMessage>::adopt(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR))) {
            vv::common::GErrorPtr err;
            gst_message_parse_error(msg.get(), err.out(), nullptr);
            EXPECT_EQ(GST_MESSAGE_SRC(msg.get()), GST_OBJECT(webrtcbin));
            EXPECT_TRUE(err->domain == GST_LIBRARY_ERROR && err->code == GST_LIBRARY_ERROR_FAILED);
            texts.emplace_back(err->message);
        }
        return texts;
    }
};

// Takes every recorded line, which empties the recorder, and keeps only those aimed at the WHIP
// target.
std::vector<std::string> whip_lines() {
    std::vector<std::string> out;
    for (auto& r : vv::testing::take_records())
        if (r.target == vv::common::Target::Whip) out.push_back(r.text);
    return out;
}

TEST(ConnectionWatch, ConnectingThenConnectedCompletesTheNegotiation) {
    Fixture f;
    vv::testing::clear_records();
    vv::webrtc::on_peer_state(f.webrtcbin, f.watch, GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING);
    vv::webrtc::on_peer_state(f.webrtcbin, f.watch, GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED);
    std::optional<std::optional<std::string>> got;
    // The outcome must arrive within a second, and an empty value means success.
    ASSERT_EQ(f.outcome.wait(1s, {}, got), WaitStatus::Value);
    EXPECT_FALSE(got->has_value());
    // A later reconnect of the same element logs again but has nobody to tell.
    vv::webrtc::on_peer_state(f.webrtcbin, f.watch, GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED);
    EXPECT_EQ(whip_lines(), (std::vector<std::string>{"[WHIP] ICE connecting...",
                                                      "[WHIP] Connected", "[WHIP] Connected"}));
    EXPECT_TRUE(f.posted().empty());
}

// An ICE failure before any connect posts nothing to the bus. The peer state that follows ends the
// negotiation, with that state's name in the reason.
TEST(ConnectionWatch, FailureBeforeConnectEndsTheNegotiationWithoutALoss) {
    for (auto [state, text] :
         {std::pair{GST_WEBRTC_PEER_CONNECTION_STATE_FAILED, "peer connection Failed"},
          std::pair{GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED, "peer connection Closed"}}) {
        Fixture f;
        vv::webrtc::on_ice_state(f.webrtcbin, f.watch, GST_WEBRTC_ICE_CONNECTION_STATE_FAILED);
        vv::webrtc::on_peer_state(f.webrtcbin, f.watch, state);
        std::optional<std::optional<std::string>> got;
        ASSERT_EQ(f.outcome.wait(1s, {}, got), WaitStatus::Value);
        EXPECT_EQ(got->value_or(""), text);
        EXPECT_TRUE(f.posted().empty());
    }
}

// After a connect, whichever of ICE failed or peer closed comes first posts exactly one error
// whose text names that path. Later failures of the same element add neither errors nor log lines.
TEST(ConnectionWatch, OneLossPerElementWhicheverPathComesFirst) {
    Fixture f;
    vv::webrtc::on_peer_state(f.webrtcbin, f.watch, GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED);
    vv::testing::clear_records();
    vv::webrtc::on_ice_state(f.webrtcbin, f.watch, GST_WEBRTC_ICE_CONNECTION_STATE_FAILED);
    vv::webrtc::on_peer_state(f.webrtcbin, f.watch, GST_WEBRTC_PEER_CONNECTION_STATE_FAILED);
    vv::webrtc::on_peer_state(f.webrtcbin, f.watch, GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED);
    EXPECT_EQ(f.posted(), std::vector<std::string>{"WHIP ICE lost"});
    EXPECT_EQ(whip_lines(), std::vector<std::string>{"[WHIP] ICE failed, reconnecting"});

    Fixture g;
    vv::webrtc::on_peer_state(g.webrtcbin, g.watch, GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED);
    vv::testing::clear_records();
    vv::webrtc::on_peer_state(g.webrtcbin, g.watch, GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED);
    vv::webrtc::on_ice_state(g.webrtcbin, g.watch, GST_WEBRTC_ICE_CONNECTION_STATE_FAILED);
    EXPECT_EQ(g.posted(), std::vector<std::string>{"WHIP connection lost"});
    EXPECT_EQ(whip_lines(), std::vector<std::string>{"[WHIP] Connection Closed, reconnecting"});
}

TEST(ConnectionWatch, GraceTimerPostsNothingOnceTheStatesNoLongerReadDisconnected) {
    // The element itself reads "new" for both states: the timer fires and finds no disconnect.
    Fixture f;
    vv::webrtc::on_peer_state(f.webrtcbin, f.watch, GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED);
    // With a 0.1 s grace, 400 ms lets the timer fire. The timer rereads the element's own states,
    // which never left new here, so no loss is reported.
    vv::webrtc::on_ice_state(f.webrtcbin, f.watch, GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED);
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(f.posted().empty());
    EXPECT_FALSE(f.watch->loss_reported.load());
}

// A 30 s grace outlasts the test, so only the stop can end the timer thread in time.
TEST(ConnectionWatch, StopEndsAPendingGraceTimerAtOnce) {
    std::stop_source stop;
    Fixture f(vv::pipeline::Seconds(30));
    // Set before the disconnect so that the timer started by it sees this token.
    f.watch->stop = stop.get_token();
    vv::webrtc::on_peer_state(f.webrtcbin, f.watch, GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED);
    vv::webrtc::on_peer_state(f.webrtcbin, f.watch, GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED);
    std::weak_ptr<ConnectionWatch> weak = f.watch;
    // Once the test drops its pointer, only the timer thread holds the watch, so expiry shows that
    // thread has finished.
    f.watch.reset();
    stop.request_stop();
    // The timer thread drops its share of the watch when it ends.
    const auto deadline = std::chrono::steady_clock::now() + 500ms;
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(weak.expired());
}

TEST(ConnectionWatch, StateNames) {
    EXPECT_EQ(vv::webrtc::peer_state_name(GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED),
              "Disconnected");
    EXPECT_EQ(vv::webrtc::ice_state_name(GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED), "Completed");
    // A value outside the enum gets a name carrying the number rather than an empty string.
    EXPECT_EQ(vv::webrtc::peer_state_name(static_cast<GstWebRTCPeerConnectionState>(42)),
              "__Unknown(42)");
}

} // namespace
