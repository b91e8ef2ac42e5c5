// SPDX-License-Identifier: MIT
// What a WHIP sink's ICE configuration writes into a real webrtcbin: its one STUN server, the
// relay policy, and the lines for what it cannot take.
#include "common/gst_ref.hpp"
#include "log_recorder.hpp"
#include "webrtc/ice_config.hpp"

#include <gtest/gtest.h>

namespace vv::webrtc {
namespace {

// Wraps a fresh webrtcbin. text() reads a string property, frees the returned copy and gives an
// empty string for null; policy() reads the ice-transport-policy enum as an int.
struct Webrtcbin {
    common::Ref<GstElement> element =
        common::Ref<GstElement>::sink(gst_element_factory_make("webrtcbin", nullptr));
    std::string text(const char* property) const {
        gchar* raw = nullptr;
        g_object_get(element.get(), property, &raw, nullptr);
        common::GCharPtr owned(raw);
        return raw ? raw : "";
    }
    int policy() const {
        int value = -1;
        g_object_get(element.get(), "ice-transport-policy", &value, nullptr);
        return value;
    }
};

// Exact text match against any recorded line.
bool logged(const std::vector<testing::Record>& records, const std::string& text) {
    for (const auto& r : records)
        if (r.text == text) return true;
    return false;
}

TEST(ConfigureIce, OneStunServerTheTurnServersAndThePolicy) {
    testing::install_log_recorder();
    // The password p:w is checked below never to appear in any log line.
    const args::IceServer turn{{"turn:t.example?transport=tcp"}, "u@x", "p:w"};
    const args::IceServer stuns{{"stun:s1.example", "stun:[::1]:3479"}, {}, {}};
    struct Case {
        const char* name;
        IceConfig config;
        std::string stun;
        int policy; // 0 all, 1 relay
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"nothing given: the element's own", {}, "", 0, {}},
        {"the first stun: URL",
         {std::nullopt, {turn, stuns}, false},
         "stun://s1.example:3478",
         0,
         {"[WHIP] TURN server turn:t.example:3478?transport=tcp",
          "[WHIP] webrtcbin takes one STUN server: stun:[::1]:3479 is not used"}},
        {"stun_server wins, relay only",
         {std::string("stun://given:1"), {stuns}, true},
         "stun://given:1",
         1,
         {"[WHIP] webrtcbin takes one STUN server: stun:s1.example:3478 is not used",
          kRelayOnlyWithoutTurn}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Webrtcbin w;
        ASSERT_TRUE(w.element);
        // Clears earlier lines so each case sees only its own.
        testing::clear_records();
        configure_ice(w.element.get(), c.config);
        EXPECT_EQ(w.text("stun-server"), c.stun);
        EXPECT_EQ(w.policy(), c.policy);
        // TURN servers go through add-turn-server, never the property a graph dump shows.
        EXPECT_EQ(w.text("turn-server"), "");
        const auto records = testing::take_records();
        // Every expected line must appear; other lines may appear too.
        for (const auto& line : c.lines) EXPECT_TRUE(logged(records, line)) << line;
        for (const auto& r : records) EXPECT_EQ(r.text.find("p:w"), std::string::npos);
    }
}

} // namespace
} // namespace vv::webrtc
