// SPDX-License-Identifier: MIT
// Trickle ICE texts: the Accept-Patch reader, the offer with or without the trickle claim, and
// the fragments a PATCH carries.
#include "webrtc/http_reply.hpp"
#include "webrtc/sdpfrag.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

using vv::webrtc::LocalCandidate;

// Session-level ice-options carries trickle plus renomination, the media-level one trickle alone,
// and the video section already holds candidate 1; offer_text must rewrite both lines and must not
// add that candidate twice.
constexpr const char* kOffer = "v=0\r\n"
                               "o=- 1 0 IN IP4 0.0.0.0\r\n"
                               "s=-\r\n"
                               "t=0 0\r\n"
                               "a=ice-options:trickle renomination\r\n"
                               "a=group:BUNDLE video0\r\n"
                               "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
                               "c=IN IP4 0.0.0.0\r\n"
                               "a=ice-ufrag:UfRa\r\n"
                               "a=ice-pwd:PassWordPassWordPassWord\r\n"
                               "a=ice-options:trickle\r\n"
                               "a=mid:video0\r\n"
                               "a=candidate:1 1 UDP 2015363327 10.0.0.1 5000 typ host\r\n";

// Owns one parsed message for a test's scope, so offer_text and fragment_head can be handed the
// raw pointer and it is freed with gst_sdp_message_free afterwards.
struct Sdp {
    explicit Sdp(const char* text) {
        GstSDPMessage* m = nullptr;
        gst_sdp_message_new_from_text(text, &m);
        msg.reset(m);
    }
    std::unique_ptr<GstSDPMessage, decltype(&gst_sdp_message_free)> msg{nullptr,
                                                                        &gst_sdp_message_free};
};

TEST(TrickleTexts, AcceptPatchNamesTheFragmentType) {
    // The type must match whole but in any case, may be one entry of a comma-separated list with
    // parameters, and an empty header names nothing; a trailing x makes it another type.
    const std::pair<const char*, bool> cases[] = {
        {"application/trickle-ice-sdpfrag", true},
        {"Application/Trickle-ICE-Sdpfrag", true},
        {"application/json, application/trickle-ice-sdpfrag;q=1", true},
        {"application/trickle-ice-sdpfragx", false},
        {"application/sdp", false},
        {"", false},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(vv::webrtc::names_trickle_fragment(value), expected) << value;
}

TEST(TrickleTexts, ReplyHeadersKeepETagAndAcceptPatchOfTheFinalBlock) {
    // true follows redirects, so the 307 block is an interim one and the 201 block that follows
    // replaces everything read from it.
    vv::webrtc::ReplyHeaders h(true);
    for (const char* line :
         {"HTTP/1.1 307 Temporary Redirect\r\n", "ETag: \"old\"\r\n",
          "Accept-Patch: application/trickle-ice-sdpfrag\r\n", "Location: /b\r\n", "\r\n",
          "HTTP/1.1 201 Created\r\n", "ETag: \"v1\"\r\n", "\r\n"})
        h.feed(line);
    EXPECT_EQ(h.etag(), "\"v1\"");
    // The final block names no Accept-Patch, so the trickle type named before the redirect no
    // longer counts.
    EXPECT_FALSE(h.accepts_trickle());
}

TEST(TrickleTexts, OfferAddsCandidatesOnceAndDropsTheClaimWhereItWillNotTrickle) {
    Sdp offer(kOffer);
    // The first number is the media section index: 0 is the video section, 7 matches none and its
    // candidate is dropped.
    const std::vector<LocalCandidate> known = {
        {0, "candidate:1 1 UDP 2015363327 10.0.0.1 5000 typ host"},
        {0, "candidate:2 1 UDP 2015363326 10.0.0.2 5002 typ host"},
        {7, "candidate:3 1 UDP 2015363325 10.0.0.3 5004 typ host"}, // no such section
    };
    const auto trickled = vv::webrtc::offer_text(offer.msg.get(), known, true);
    EXPECT_NE(trickled.find("a=ice-options:trickle renomination\r\n"), std::string::npos);
    EXPECT_NE(trickled.find("a=ice-options:trickle\r\n"), std::string::npos);
    // find and rfind agree only when the address occurs once, so candidate 1, already in the
    // offer, was not added again.
    EXPECT_EQ(trickled.find("10.0.0.1 5000"), trickled.rfind("10.0.0.1 5000"));
    EXPECT_NE(trickled.find("a=candidate:2 1 UDP 2015363326 10.0.0.2 5002 typ host\r\n"),
              std::string::npos);
    EXPECT_EQ(trickled.find("10.0.0.3"), std::string::npos);

    // Without trickle the word leaves both ice-options lines: the session line keeps renomination,
    // and the media line, left empty, is dropped rather than written bare.
    const auto complete = vv::webrtc::offer_text(offer.msg.get(), known, false);
    EXPECT_EQ(complete.find("trickle"), std::string::npos);
    EXPECT_NE(complete.find("a=ice-options:renomination\r\n"), std::string::npos);
    EXPECT_EQ(complete.find("a=ice-options:\r\n"), std::string::npos);
}

TEST(TrickleTexts, FragmentsCarryCredentialsSectionAndCandidates) {
    Sdp offer(kOffer);
    // The head holds the ice credentials, the m= line and the mid taken from the offer; every
    // fragment repeats them before its candidates.
    const auto head = vv::webrtc::fragment_head(offer.msg.get());
    const std::vector<LocalCandidate> later = {
        {0, "candidate:4 1 UDP 1677729535 192.0.2.7 6000 typ srflx raddr 10.0.0.1 rport 5000"}};
    EXPECT_EQ(vv::webrtc::trickle_fragment(head, later, false),
              "a=ice-ufrag:UfRa\r\na=ice-pwd:PassWordPassWordPassWord\r\n"
              "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:video0\r\n"
              "a=candidate:4 1 UDP 1677729535 192.0.2.7 6000 typ srflx raddr 10.0.0.1 rport "
              "5000\r\n");
    // An empty candidate list with the end flag set still yields the head, closed by
    // end-of-candidates.
    EXPECT_EQ(vv::webrtc::trickle_fragment(head, {}, true),
              "a=ice-ufrag:UfRa\r\na=ice-pwd:PassWordPassWordPassWord\r\n"
              "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:video0\r\na=end-of-candidates\r\n");
}

} // namespace
