// SPDX-License-Identifier: MIT
// The bitrate rule as a table, and the encoder property written for each codec and encoder.
#include "webrtc/aimd.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>

namespace {

using vv::webrtc::AimdClock;
using namespace std::chrono_literals;

// One poll of the rule: the stream's current target and ceiling in kbit/s, the loss percentage and
// PLI count since the last poll, and how long ago the last decrease was. Expected is the next
// target, decreased says whether the poll counts as a decrease, and line is the log text, empty
// when nothing is logged.
struct Case {
    const char* name;
    std::uint32_t target;
    std::uint32_t ceiling;
    double loss;
    std::uint32_t plis;
    AimdClock::duration since_decrease;
    std::uint32_t expected;
    bool decreased;
    std::string line;
};

// Read across the rows. Loss above 5% cuts the target by 15% (3400 to 2890), and so does any PLI
// with loss above 2%. No decrease happens within 3 s of the last one, and a blocked decrease does
// not climb either. A PLI without enough loss holds the target. Loss below 5% climbs by 100 up to
// the ceiling, and exactly 5% holds. A cut stops at 250, or at the ceiling when that is lower (200
// stays 200), and it still counts as a decrease when the value does not move.
const Case kCases[] = {
    {"pli_and_loss_decrease", 4000, 4000, 3.0, 2, 60s, 3400, true,
     "[AIMD] pli+2 loss=3.0% \xE2\x86\x92 4000 \xE2\x86\x92 3400 kbps"},
    {"loss_alone_blocked_within_3s", 3400, 4000, 6.0, 0, 2999ms, 3400, false, ""},
    {"loss_alone_after_3s", 3400, 4000, 6.0, 0, 3s, 2890, true,
     "[AIMD] loss=6.0% \xE2\x86\x92 3400 \xE2\x86\x92 2890 kbps"},
    {"pli_blocked_falls_through_and_is_blocked", 3400, 4000, 6.0, 1, 1s, 3400, false, ""},
    {"pli_blocked_with_small_loss_keeps", 3400, 4000, 3.0, 1, 1s, 3400, false, ""},
    {"exactly_5_percent_neither_way", 3000, 4000, 5.0, 0, 60s, 3000, false, ""},
    {"pli_with_loss_at_2_percent_keeps", 3000, 4000, 2.0, 3, 60s, 3000, false, ""},
    {"pli_without_loss_keeps", 3000, 4000, 0.0, 1, 60s, 3000, false, ""},
    {"no_loss_climbs", 3400, 4000, 0.0, 0, 0s, 3500, false, ""},
    {"climb_stops_at_ceiling", 3950, 4000, 0.0, 0, 0s, 4000, false, ""},
    {"at_ceiling_stays", 4000, 4000, 0.0, 0, 0s, 4000, false, ""},
    {"small_loss_still_climbs", 3000, 4000, 4.9, 0, 0s, 3100, false, ""},
    {"floor_250", 280, 4000, 10.0, 0, 60s, 250, true,
     "[AIMD] loss=10.0% \xE2\x86\x92 280 \xE2\x86\x92 250 kbps"},
    {"floor_stays_250", 250, 4000, 10.0, 0, 60s, 250, true,
     "[AIMD] loss=10.0% \xE2\x86\x92 250 \xE2\x86\x92 250 kbps"},
    // A stream configured below the floor is never raised by a decrease.
    {"configured_200_stays_200", 200, 200, 29.7, 0, 60s, 200, true,
     "[AIMD] loss=29.7% \xE2\x86\x92 200 \xE2\x86\x92 200 kbps"},
    {"configured_200_with_pli", 200, 200, 3.0, 1, 60s, 200, true,
     "[AIMD] pli+1 loss=3.0% \xE2\x86\x92 200 \xE2\x86\x92 200 kbps"},
    {"configured_300_floor_250", 300, 300, 10.0, 0, 60s, 255, true,
     "[AIMD] loss=10.0% \xE2\x86\x92 300 \xE2\x86\x92 255 kbps"},
};

// Runs NextTarget once per row of kCases, each instance named by the row's name.
class AimdTable : public ::testing::TestWithParam<Case> {};

// A poll with a receiver cap: the ceiling is fixed at 4000, there are no PLIs and the last
// decrease was 60 s ago, so only loss and the cap decide.
struct CapCase {
    const char* name;
    std::uint32_t target;
    double loss;
    std::uint32_t cap;
    std::uint32_t expected;
    std::string line;
};

// A receiver's estimate (REMB) of 500 kbit/s under a configured 4000.
const CapCase kCapCases[] = {
    {"cap_lowers_at_once", 4000, 0.0, 500, 500,
     "[AIMD] remb=500 kbps \xE2\x86\x92 4000 \xE2\x86\x92 500 kbps"},
    {"no_climb_past_the_cap", 500, 0.0, 500, 500, ""},
    {"climb_up_to_the_cap", 450, 0.0, 500, 500, ""},
    {"loss_steps_below_the_cap", 500, 10.0, 500, 425,
     "[AIMD] loss=10.0% \xE2\x86\x92 500 \xE2\x86\x92 425 kbps"},
    {"cap_above_the_configured_bitrate_changes_nothing", 3900, 0.0, 9000, 4000, ""},
    // An estimate below the floor of the loss steps caps at that floor, never at next to nothing.
    {"tiny_cap_floored_at_250", 4000, 0.0, 1, 250,
     "[AIMD] remb=250 kbps \xE2\x86\x92 4000 \xE2\x86\x92 250 kbps"},
    {"tiny_cap_with_loss_stays_250", 250, 10.0, 1, 250,
     "[AIMD] loss=10.0% \xE2\x86\x92 250 \xE2\x86\x92 250 kbps"},
};

class AimdCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(AimdCap, TheReceiversEstimateCapsTheTarget) {
    const CapCase& c = GetParam();
    const auto now = AimdClock::now();
    // Sixty seconds since the last decrease keeps the 3 s hold out of every row.
    vv::webrtc::AimdState state{c.target, 4000, now - 60s};
    // The fourth field is the receiver's cap. A cap below the target lowers it at once with a remb
    // line (4000 to 500), while loss under the cap still cuts by 15% (500 to 425).
    auto d = vv::webrtc::next_target(state, {c.loss, 0, now, c.cap});
    EXPECT_EQ(d.target, c.expected);
    EXPECT_EQ(d.log_line, c.line);
    // A poll without a new receiver report applies the cap alone.
    EXPECT_EQ(vv::webrtc::capped(c.target, c.target, c.cap, 4000).target,
              std::min(c.target, std::max(c.cap, 250u)));
}

INSTANTIATE_TEST_SUITE_P(Remb, AimdCap, ::testing::ValuesIn(kCapCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_P(AimdTable, NextTarget) {
    const Case& c = GetParam();
    const auto now = AimdClock::now();
    // The last decrease is placed since_decrease before now, so 2999ms lands just inside the 3 s
    // hold and 3s exactly falls outside it.
    vv::webrtc::AimdState state{c.target, c.ceiling, now - c.since_decrease};
    // No cap is given here, so that field keeps its default.
    auto d = vv::webrtc::next_target(state, {c.loss, c.plis, now});
    EXPECT_EQ(d.target, c.expected);
    EXPECT_EQ(d.decreased, c.decreased);
    EXPECT_EQ(d.log_line, c.line);
}

INSTANTIATE_TEST_SUITE_P(Rule, AimdTable, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Aimd, SuccessiveCleanPollsClimbToTheCeilingAndStay) {
    vv::webrtc::AimdState state{3400, 4000, AimdClock::now() - 60s};
    std::vector<std::uint32_t> seen;
    // Each poll feeds the returned target back into the state: 3400 climbs by 100 per clean poll,
    // reaches 4000 on the sixth and holds there.
    for (int i = 0; i < 8; ++i) {
        state.target = vv::webrtc::next_target(state, {0.0, 0, AimdClock::now()}).target;
        seen.push_back(state.target);
    }
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{3500, 3600, 3700, 3800, 3900, 4000, 4000, 4000}));
}

// openh264enc takes bit/s, so 3000 kbit/s becomes 3000000, and 5000000 kbit/s, which would be five
// billion, clamps to the 32-bit maximum. x264enc and x265enc take kbit/s unchanged, and rav1enc's
// target-bitrate is marked signed.
TEST(Aimd, EncoderSettingPerCodecAndEncoder) {
    using vv::args::Codec;
    auto s = vv::webrtc::encoder_setting(Codec::H264, "openh264enc", 3000);
    EXPECT_STREQ(s.property, "bitrate");
    EXPECT_EQ(s.value, 3000000u);
    s = vv::webrtc::encoder_setting(Codec::H264, "openh264enc", 5000000);
    EXPECT_EQ(s.value, 4294967295u); // saturates
    s = vv::webrtc::encoder_setting(Codec::H264, "x264enc", 3000);
    EXPECT_STREQ(s.property, "bitrate");
    EXPECT_EQ(s.value, 3000u);
    s = vv::webrtc::encoder_setting(Codec::H265, "x265enc", 3000);
    EXPECT_STREQ(s.property, "bitrate");
    EXPECT_EQ(s.value, 3000u);
    EXPECT_FALSE(s.is_signed);
    s = vv::webrtc::encoder_setting(Codec::AV1, "rav1enc", 3000);
    EXPECT_STREQ(s.property, "target-bitrate");
    EXPECT_TRUE(s.is_signed);
    EXPECT_EQ(s.value, 3000u);
}

} // namespace
