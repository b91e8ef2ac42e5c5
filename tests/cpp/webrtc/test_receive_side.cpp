// SPDX-License-Identifier: MIT
// What a player accepts in an answer: the direction that sends to it, and H.264 as the codec
// the sender will use (its first format).
#include "webrtc/answer.hpp"
#include "webrtc/receive_side.hpp"

#include <gst/sdp/sdp.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

// Session lines shared by every case; each case appends only its m= line and attributes, so
// direction and codec come from those lines alone.
const std::string kHead = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";

// One answer media section and the exact text received_codec_problem must return for it, compared
// as a string, so wording changes must be made here too.
struct CodecCase {
    const char* name;
    const char* media;
    const char* problem; // nullptr: accepted
};

const CodecCase kCodecCases[] = {
    {"h264_only", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n", nullptr},
    {"h264_first_lower_case",
     "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 h264/90000\r\na=rtpmap:97 VP8/90000\r\n",
     nullptr},
    {"vp8_first",
     "m=video 9 UDP/TLS/RTP/SAVPF 97 96\r\na=rtpmap:97 VP8/90000\r\na=rtpmap:96 H264/90000\r\n",
     "the WHEP server answered VP8: this source receives H.264 only"},
    {"unnamed_type", "m=video 9 UDP/TLS/RTP/SAVPF 100\r\n",
     "the WHEP server answered payload type 100: this source receives H.264 only"},
};

class ReceivedCodec : public ::testing::TestWithParam<CodecCase> {};

TEST_P(ReceivedCodec, OnlyAnAnswerSendingH264IsTaken) {
    // The cases carry no direction attribute, yet parse_answer for a recvonly player accepts them
    // all; only the codec check below can refuse them.
    auto answer = vv::webrtc::parse_answer(kHead + GetParam().media, "recvonly");
    ASSERT_TRUE(answer) << answer.error();
    const auto problem = vv::webrtc::received_codec_problem((*answer)->sdp);
    if (GetParam().problem)
        EXPECT_EQ(problem, std::string(GetParam().problem));
    else
        EXPECT_EQ(problem, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Answer, ReceivedCodec, ::testing::ValuesIn(kCodecCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Answer, APlayerTakesASendingAnswerAndRefusesAReceivingOne) {
    const std::string media = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n";
    EXPECT_TRUE(vv::webrtc::parse_answer(kHead + media + "a=sendonly\r\n", "recvonly"));
    auto receiving = vv::webrtc::parse_answer(kHead + media + "a=recvonly\r\n", "recvonly");
    ASSERT_FALSE(receiving);
    // A player offers recvonly, so only a sendonly answer sends to it; an answer that is also
    // recvonly would leave both sides waiting to receive, and parse_answer rejects it naming the
    // attribute.
    EXPECT_EQ(receiving.error(), "WHIP server answer declines the video (a=recvonly)");
    // A publisher's answer the other way round.
    EXPECT_TRUE(vv::webrtc::parse_answer(kHead + media + "a=recvonly\r\n"));
    // With no direction argument parse_answer takes the publisher's side, so the sendonly text the
    // player accepted above fails here.
    EXPECT_FALSE(vv::webrtc::parse_answer(kHead + media + "a=sendonly\r\n"));
}

} // namespace
