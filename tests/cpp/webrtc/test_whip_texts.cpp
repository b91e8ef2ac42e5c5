// SPDX-License-Identifier: MIT
// The pure readers of what a WHIP server sends and of what we show: token redaction, Location
// resolution and origins (who may see the token), reply header blocks, receiver reports.
#include "common/gst_ref.hpp"
#include "webrtc/answer.hpp"
#include "webrtc/fingerprint.hpp"
#include "webrtc/http_reply.hpp"
#include "webrtc/negotiate.hpp"
#include "webrtc/receiver_reports.hpp"
#include "webrtc/redact.hpp"
#include "webrtc/url.hpp"

#include <algorithm>
#include <cctype>
#include <gst/rtp/rtp.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using vv::webrtc::redact;

// One redact call: the token, the input text, and the exact output expected.
struct RedactCase {
    const char* token;
    const char* text;
    const char* expected;
};

// Tokens that occur inside "[redacted]" once made the replacement rescan its own output forever.
const RedactCase kRedactCases[] = {
    {"d", "denied", "[redacted]enie[redacted]"},
    {"e", "e e", "[redacted] [redacted]"},
    {"act", "act react", "[redacted] re[redacted]"},
    {"redacted", "redacted", "[redacted]"},
    {"[redacted]", "x[redacted]y", "x[redacted]y"},
    {"aa", "aaaaa", "[redacted][redacted]a"},
    {"s3cr3t", "bad token s3cr3t; s3cr3ts3cr3t", "bad token [redacted]; [redacted][redacted]"},
    {"tok", "nothing here", "nothing here"},
    {"tok", "", ""},
};

class Redaction : public ::testing::TestWithParam<RedactCase> {};

// Matches are replaced left to right without overlap and the scan goes on after each inserted
// marker: with token aa, aaaaa gives two markers and a leftover a, and a token equal to the marker
// leaves the text as it was.
TEST_P(Redaction, ReplacesEveryOccurrenceOnceAndEnds) {
    const auto& c = GetParam();
    const std::string out = redact(c.text, std::string(c.token));
    EXPECT_EQ(out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Tokens, Redaction, ::testing::ValuesIn(kRedactCases));

// An empty token would match at every position, so it is treated like no token and the text comes
// back unchanged.
TEST(Redaction, NoTokenOrAnEmptyOneLeavesTheText) {
    EXPECT_EQ(redact("denied", std::nullopt), "denied");
    EXPECT_EQ(redact("denied", std::string()), "denied");
}

TEST(Location, ResolvedAgainstTheRequestUrlAndOnlyToTheWeb) {
    using vv::webrtc::resolve_location;
    // The base has a port and a query: /session/7 keeps scheme, host and port and drops the query,
    // and ../s/1 goes up from /whip/ to /s/1.
    const std::string base = "https://ex.test:8443/whip/endpoint?x=1";
    EXPECT_EQ(resolve_location(base, "/session/7"), "https://ex.test:8443/session/7");
    EXPECT_EQ(resolve_location(base, "../s/1"), "https://ex.test:8443/s/1");
    EXPECT_EQ(resolve_location(base, "http://other.test/s"), "http://other.test/s");
    // Only http and https results are returned; other schemes, an empty Location and an
    // unparseable base all give an empty string, which callers read as no usable location.
    EXPECT_EQ(resolve_location(base, "ftp://ex.test/s"), "");
    EXPECT_EQ(resolve_location(base, "file:///etc/passwd"), "");
    EXPECT_EQ(resolve_location(base, ""), "");
    EXPECT_EQ(resolve_location("not a url", "/s"), "");
}

// Two URLs and whether same_origin must count them as one origin.
struct OriginCase {
    const char* a;
    const char* b;
    bool same;
};

// The default port 443 or 80 is filled in and the host compared in any case, while the scheme must
// match too, so https against http on port 443 differs; an empty URL matches nothing.
const OriginCase kOrigins[] = {
    {"http://10.0.0.1:8080/whip", "http://10.0.0.1:8080/session/1", true},
    {"https://EX.test/whip", "https://ex.test:443/s", true}, // default port, any case
    {"http://ex.test/whip", "http://ex.test:80/s", true},
    {"http://ex.test/whip", "http://other.test/s", false},        // another host
    {"http://ex.test:8080/whip", "http://ex.test:8081/s", false}, // another port
    {"https://ex.test/whip", "http://ex.test/s", false},          // downgraded to http
    {"https://ex.test/whip", "http://ex.test:443/s", false},
    {"http://ex.test/whip", "ftp://ex.test/s", false},
    {"http://ex.test/whip", "", false},
};

TEST(Origin, SchemeHostAndPortDecide) {
    for (const auto& c : kOrigins)
        EXPECT_EQ(vv::webrtc::same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(Session, TheTokenGoesOnlyToTheEndpointsOrigin) {
    const std::optional<std::string> token = std::string("tok");
    using vv::webrtc::make_session;
    // The token is kept only when the session URL shares the endpoint's origin; another host, a
    // downgrade to http, another port or an empty session URL drop it, and no token stays none.
    EXPECT_EQ(make_session("http://a.test/whip", "http://a.test/s/1", token).token, token);
    EXPECT_EQ(make_session("http://a.test/whip", "http://b.test/s/1", token).token, std::nullopt);
    EXPECT_EQ(make_session("https://a.test/whip", "http://a.test/s/1", token).token, std::nullopt);
    EXPECT_EQ(make_session("http://a.test:1/whip", "http://a.test:2/s", token).token, std::nullopt);
    EXPECT_EQ(make_session("http://a.test/whip", "", token).token, std::nullopt);
    EXPECT_EQ(make_session("http://a.test/whip", "http://a.test/s", std::nullopt).token,
              std::nullopt);
}

TEST(ReplyHeaders, TheFinalBlockCountsAfterRedirectsAndInterimReplies) {
    // true: redirects are followed, so the 100 Continue block and the 307 block are both interim
    // and final stays false through them.
    vv::webrtc::ReplyHeaders h(true);
    for (const char* line : {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 307 Temporary\r\n",
                             "Location: /next\r\n", "\r\n"}) {
        h.feed(line);
        EXPECT_FALSE(h.final()) << line;
    }
    // Names are matched in any case and values trimmed of surrounding spaces; the charset comes
    // back lower-cased and without its quotes.
    for (const char* line : {"HTTP/1.1 201 Created\r\n", "location:  /session/9 \r\n",
                             "Content-Type: application/sdp; Charset=\"ISO-8859-1\"\r\n", "\r\n"})
        h.feed(line);
    EXPECT_TRUE(h.final());
    // Trailers of a chunked body come through the same callback, and change nothing.
    for (const char* line : {"Location: /elsewhere\r\n", "\r\n"}) h.feed(line);
    // Once the final block has ended, later lines leave status and Location as they were.
    EXPECT_TRUE(h.final());
    EXPECT_EQ(h.status(), 201);
    EXPECT_EQ(h.location(), "/session/9");
    EXPECT_EQ(h.charset(), "iso-8859-1");

    // false: redirects are not followed, so the 302 block is itself final.
    vv::webrtc::ReplyHeaders not_following(false);
    for (const char* line : {"HTTP/1.1 302 Found\r\n", "Location: /x\r\n", "\r\n"})
        not_following.feed(line);
    EXPECT_TRUE(not_following.final()); // a DELETE takes the redirect as its answer
}

TEST(ReplyHeaders, LinkHeadersOfTheFinalBlockOnly) {
    vv::webrtc::ReplyHeaders h(true);
    for (const char* line : {"HTTP/1.1 307 Temporary\r\n", "Link: <turn:old>; rel=ice-server\r\n",
                             "Location: /next\r\n", "\r\n", "HTTP/1.1 201 Created\r\n",
                             "link:  <turn:a>; rel=\"ice-server\", <stun:b>; rel=ice-server \r\n",
                             "Location: /session/1\r\n", "LINK: <turn:c>\r\n", "\r\n"})
        h.feed(line);
    // Link values come from the final block only, under any spelling of the name; each header line
    // is one trimmed entry, not split at its commas.
    EXPECT_EQ(h.links(),
              (std::vector<std::string>{"<turn:a>; rel=\"ice-server\", <stun:b>; rel=ice-server",
                                        "<turn:c>"}));
}

TEST(ReplyHeaders, TheCharsetParameterByItsName) {
    // Feeds a status line and one Content-Type line without the closing blank line; the charset is
    // readable before the block ends.
    auto charset = [](const char* content_type) {
        vv::webrtc::ReplyHeaders h(true);
        h.feed("HTTP/1.1 200 OK\r\n");
        h.feed(std::string("Content-Type: ") + content_type + "\r\n");
        return h.charset();
    };
    // Only a parameter named exactly charset counts: xcharset, or charset= inside another
    // parameter's quoted value, gives an empty string, as does a type with no parameters.
    EXPECT_EQ(charset("text/plain; charset=UTF-8"), "utf-8");
    EXPECT_EQ(charset("text/plain;charset=\"latin1\"; format=flowed"), "latin1");
    EXPECT_EQ(charset("text/plain; xcharset=latin1"), "");
    EXPECT_EQ(charset("text/plain; format=\"charset=latin1\""), "");
    EXPECT_EQ(charset("application/sdp"), "");
}

TEST(ReplyHeaders, StatusLines) {
    using vv::webrtc::parse_status_line;
    // The code is exactly three digits after the version and a space, with or without a reason
    // phrase; a non-digit, a cut line, four digits or a header line yields 0.
    EXPECT_EQ(parse_status_line("HTTP/1.1 201 Created\r\n"), 201);
    EXPECT_EQ(parse_status_line("HTTP/2 403\r\n"), 403);
    EXPECT_EQ(parse_status_line("HTTP/1.1 2x1 Odd\r\n"), 0);
    EXPECT_EQ(parse_status_line("HTTP/1.1 20"), 0);
    EXPECT_EQ(parse_status_line("HTTP/1.1 2000 Odd\r\n"), 0);
    EXPECT_EQ(parse_status_line("Location: /x"), 0);
}

TEST(ReplyBody, DecodedAsItsCharsetWithInvalidUtf8Replaced) {
    // With a named charset the body is converted to UTF-8, one byte becoming two; with an empty
    // one it is taken as UTF-8 and an invalid byte becomes the three-byte replacement character.
    EXPECT_EQ(vv::webrtc::decode_body("\xFC"
                                      "ber",
                                      "iso-8859-1"),
              "\xC3\xBC"
              "ber");
    EXPECT_EQ(vv::webrtc::decode_body("ok\xFF", ""), "ok\xEF\xBF\xBD");
    EXPECT_EQ(vv::webrtc::valid_utf8("\xE2\x80\x94"), "\xE2\x80\x94");
    // A well-formed three-byte sequence is kept, while a three-byte sequence UTF-8 does not allow
    // is replaced byte by byte, three replacement characters.
    EXPECT_EQ(vv::webrtc::valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// An RTCP compound packet: one receiver report with `blocks` report blocks, then SDES.
vv::common::Ref<GstBuffer> receiver_report(guint blocks) {
    // Room for 1400 bytes; adopt takes over the new buffer's reference so it is released with the
    // returned Ref.
    auto buffer = vv::common::Ref<GstBuffer>::adopt(gst_rtcp_buffer_new(1400));
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    gst_rtcp_buffer_map(buffer.get(), GST_MAP_READWRITE, &rtcp);
    GstRTCPPacket packet;
    gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_RR, &packet);
    gst_rtcp_packet_rr_set_ssrc(&packet, 0x1234);
    // Each block: SSRC 0xABCD plus i, nothing lost, highest sequence 100, zero jitter and report
    // times; with blocks at 0 the report is empty.
    for (guint i = 0; i < blocks; ++i)
        gst_rtcp_packet_add_rb(&packet, 0xABCD + i, 0, 0, 100, 0, 0, 0);
    // An SDES chunk with a three-byte CNAME follows, so the report is the first of two packets in
    // the compound.
    gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_SDES, &packet);
    gst_rtcp_packet_sdes_add_item(&packet, 0x1234);
    gst_rtcp_packet_sdes_add_entry(&packet, GST_RTCP_SDES_CNAME, 3,
                                   reinterpret_cast<const guint8*>("abc"));
    gst_rtcp_buffer_unmap(&rtcp);
    return buffer;
}

// A compound packet: a receiver report, then a REMB of `mantissa` << `exponent` bit/s.
vv::common::Ref<GstBuffer> remb(std::uint32_t mantissa, unsigned exponent) {
    auto buffer = vv::common::Ref<GstBuffer>::adopt(gst_rtcp_buffer_new(1400));
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    gst_rtcp_buffer_map(buffer.get(), GST_MAP_READWRITE, &rtcp);
    GstRTCPPacket packet;
    // An empty receiver report first, so the REMB is found behind another packet, then
    // application-layer feedback with three words of FCI, twelve bytes.
    gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_RR, &packet);
    gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_PSFB, &packet);
    gst_rtcp_packet_fb_set_type(&packet, GST_RTCP_PSFB_TYPE_AFB);
    gst_rtcp_packet_fb_set_fci_length(&packet, 3);
    guint8* fci = gst_rtcp_packet_fb_get_fci(&packet);
    // The REMB identifier, one SSRC, the 6-bit exponent and top two mantissa bits, the mantissa's
    // low 16 bits, then the SSRC: for 125000 and 2 the sixth byte is 2 shifted left 2 OR 1, that
    // is 9.
    const guint8 bytes[12] = {'R',
                              'E',
                              'M',
                              'B',
                              1,
                              static_cast<guint8>((exponent << 2) | (mantissa >> 16)),
                              static_cast<guint8>(mantissa >> 8),
                              static_cast<guint8>(mantissa),
                              0x12,
                              0x34,
                              0x56,
                              0x78};
    std::copy(std::begin(bytes), std::end(bytes), fci);
    gst_rtcp_buffer_unmap(&rtcp);
    return buffer;
}

TEST(ReceiverReports, TheReceiversBitrateEstimateIsRead) {
    // 125000 shifted left 2 is 500000; 0x3FFFF shifted left 63 exceeds 64 bits and is clamped to
    // the maximum; a plain receiver report carries no estimate.
    EXPECT_EQ(vv::webrtc::remb_bitrate(remb(125000, 2).get()), 500000u);      // 500 kbit/s
    EXPECT_EQ(vv::webrtc::remb_bitrate(remb(0x3FFFF, 63).get()), UINT64_MAX); // saturates
    EXPECT_EQ(vv::webrtc::remb_bitrate(receiver_report(1).get()), std::nullopt);
    vv::webrtc::ReceiverReports reports;
    EXPECT_EQ(reports.remb_kbps(), std::nullopt);
    // The rate is kept in bit/s and remb_kbps divides by 1000, so 500000 reads as 500.
    reports.on_rtcp(true, 500000u);
    reports.on_rtcp(true, std::nullopt); // a report without estimate keeps the last one
    EXPECT_EQ(reports.remb_kbps(), 500u);
    reports.on_rtcp(true, 0u); // an estimate of nothing is ignored
    EXPECT_EQ(reports.remb_kbps(), 500u);
    // A receiver that stopped estimating no longer caps the stream.
    const auto now = vv::webrtc::ReportClock::now();
    // now is taken after the estimate was recorded, so one second inside the lifetime still sees
    // 500 and one second past it sees none.
    EXPECT_EQ(reports.remb_kbps(now + vv::webrtc::kRembLifetime - std::chrono::seconds(1)), 500u);
    EXPECT_EQ(reports.remb_kbps(now + vv::webrtc::kRembLifetime + std::chrono::seconds(1)),
              std::nullopt);
}

TEST(Answer, TheAcceptedIdOfAHeaderExtension) {
    const std::string base = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                             "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n"
                             "a=fingerprint:sha-256 AB\r\n";
    const char* uri = "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time";
    // Parses base plus extra lines and returns the id the answer gives the abs-capture-time
    // extension, or none when parsing fails.
    auto id_in = [&](const std::string& extra) {
        auto answer = vv::webrtc::parse_answer(base + extra);
        EXPECT_TRUE(answer) << extra;
        return answer ? vv::webrtc::extension_id((*answer)->sdp, uri) : std::nullopt;
    };
    EXPECT_EQ(id_in(std::string("a=extmap:2 ") + uri + "\r\n"), 2);
    // A direction after the id is skipped and the id, 7, still read; an extmap for another URI
    // does not count.
    EXPECT_EQ(id_in(std::string("a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=extmap:7/"
                                "recvonly ") +
                    uri + "\r\n"),
              7);
    EXPECT_EQ(id_in(""), std::nullopt);
    // One-byte header ids run from 1 to 14, so 15 is refused, as is an id that is not a number.
    EXPECT_EQ(id_in(std::string("a=extmap:15 ") + uri + "\r\n"), std::nullopt); // not one-byte
    EXPECT_EQ(id_in(std::string("a=extmap:x ") + uri + "\r\n"), std::nullopt);
}

TEST(Answer, DecliningTheVideoIsRefusedAtOnce) {
    const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    // A media port of 0 declines the video; parse_answer fails at once and the error names the
    // reason.
    auto port0 = vv::webrtc::parse_answer(head + "m=video 0 UDP/TLS/RTP/SAVPF 96\r\n");
    ASSERT_FALSE(port0);
    EXPECT_EQ(port0.error(), "WHIP server answer declines the video (port 0)");
    auto inactive =
        vv::webrtc::parse_answer(head + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=inactive\r\n");
    ASSERT_FALSE(inactive);
    EXPECT_EQ(inactive.error(), "WHIP server answer declines the video (a=inactive)");
}

TEST(ReceiverReports, OnlyReportsWithABlockCountAsNewFigures) {
    // A receiver report with one block counts, one with none does not; seven bytes of 0x81 do not
    // parse as RTCP and a null buffer is refused.
    EXPECT_TRUE(vv::webrtc::has_report_block(receiver_report(1).get()));
    EXPECT_FALSE(vv::webrtc::has_report_block(receiver_report(0).get()));
    auto junk = vv::common::Ref<GstBuffer>::adopt(gst_buffer_new_allocate(nullptr, 7, nullptr));
    gst_buffer_memset(junk.get(), 0, 0x81, 7);
    EXPECT_FALSE(vv::webrtc::has_report_block(junk.get()));
    EXPECT_FALSE(vv::webrtc::has_report_block(nullptr));

    vv::webrtc::ReceiverReports reports;
    // Before any report there is no time since the last one.
    EXPECT_FALSE(reports.since_last());
    const auto t0 = vv::webrtc::ReportClock::now();
    // The first argument says whether the packet held a report block; only the packet at 500 ms
    // does, so at 2 s since_last is 1500 ms and report_blocks counts one.
    reports.on_rtcp(false, std::nullopt, t0);
    reports.on_rtcp(true, std::nullopt, t0 + std::chrono::milliseconds(500));
    EXPECT_EQ(reports.report_blocks(), 1u);
    EXPECT_EQ(*reports.since_last(t0 + std::chrono::seconds(2)), std::chrono::milliseconds(1500));
}

// How long a receiver may stay silent: never below RTP's randomised bound for its report
// interval (5 s: up to 6.16 s, plus 1 s of transit), twice the longest interval it shows.
struct SilenceCase {
    const char* name;
    std::optional<int> trr_int_ms;
    std::vector<int> intervals_ms;
    // The limit must fall in [min_ms, max_ms]; a single value pins it.
    int min_ms, max_ms; // the limit lies within
};

// With no intervals the limit is twice the bound, 2 × 7.16 s; with intervals it is the larger of
// the bound and twice the longest, so 1100 ms gives 7.16 s and 6000 ms gives 12 s.
const SilenceCase kSilenceCases[] = {
    // Frequent reports (a browser): the bound alone.
    {"frequent_reports", std::nullopt, {900, 1100, 1000}, 7100, 7200},
    // Reports every 6 s, as RTP's 5 s minimum allows: one may be lost.
    {"reports_every_6s", std::nullopt, {6000, 5900}, 12000, 12000},
    {"before_any_interval", std::nullopt, {}, 14300, 14400},
    // A declared trr-int of 10 s: its randomised bound, 12.3 s, plus transit.
    {"trr_int_10s", 10000, {}, 2 * 13300, 2 * 13400},
    {"trr_int_10s_seen", 10000, {10000, 9000}, 20000, 20000},
    // A shorter trr-int than RTP's minimum does not lower the bound.
    {"trr_int_below_minimum", 1000, {500}, 7100, 7200},
};

class SilenceLimits : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(SilenceLimits, FollowTheReportInterval) {
    const auto& c = GetParam();
    // Intervals go in as ReportClock durations and trr-int as optional milliseconds.
    std::vector<vv::webrtc::ReportClock::duration> intervals;
    for (int ms : c.intervals_ms) intervals.push_back(std::chrono::milliseconds(ms));
    std::optional<std::chrono::milliseconds> trr;
    if (c.trr_int_ms) trr = std::chrono::milliseconds(*c.trr_int_ms);
    // The limit is cut to whole milliseconds before the range check.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        vv::webrtc::silence_limit(trr, intervals))
                        .count();
    EXPECT_GE(ms, c.min_ms);
    EXPECT_LE(ms, c.max_ms);
}

INSTANTIATE_TEST_SUITE_P(Receiver, SilenceLimits, ::testing::ValuesIn(kSilenceCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ReceiverReports, TheLatestBlockOfEachStreamIsKept) {
    // A receiver reports on the video and on its retransmission stream, in turn.
    vv::webrtc::ReceiverReports reports;
    EXPECT_FALSE(reports.latest_block(1111));
    // Blocks are given as SSRC, fraction lost and one more figure; per SSRC the latest block
    // replaces the earlier one and a count grows, so 1111 is seen once with 18 and 2222 twice.
    reports.on_report_blocks({{1111, 18, 90}, {2222, 51, 9}});
    reports.on_report_blocks({{2222, 0, 0}});
    const auto video = reports.latest_block(1111);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->block.fraction_lost, 18);
    EXPECT_EQ(video->count, 1u);
    EXPECT_EQ(reports.latest_block(2222)->count, 2u);
    // Read from the packet: every block of a receiver report.
    const auto blocks = vv::webrtc::report_blocks_of(receiver_report(1).get());
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].ssrc, 0xABCDu);
}

TEST(ReceiverReports, KeepTheLatestIntervals) {
    vv::webrtc::ReceiverReports reports;
    const auto t0 = vv::webrtc::ReportClock::now();
    // Reports at i² seconds, 0, 1, 4, 9, 16, 25 and 36, give intervals 1, 3, 5, 7, 9 and 11 s;
    // only the latest four are kept.
    for (int i = 0; i < 7; ++i)
        reports.on_rtcp(true, std::nullopt, t0 + std::chrono::seconds(i * i));
    const auto kept = reports.recent_intervals();
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept.front(), std::chrono::seconds(5)); // 9 - 4
    EXPECT_EQ(kept.back(), std::chrono::seconds(11)); // 36 - 25
}

// Deleter for Owned, so each parsed message is freed at the end of its scope.
void free_sdp(GstSDPMessage* m) { gst_sdp_message_free(m); }
using Sdp = vv::common::Owned<GstSDPMessage, free_sdp>;

// Prepends the session lines and parses media_lines into a new message; the parse result is not
// checked.
Sdp sdp_of(const std::string& media_lines) {
    const std::string text = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + media_lines;
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()),
                                 static_cast<guint>(text.size()), sdp);
    return Sdp(sdp);
}

// One answer media section and the exact error payload_type_mismatch must return against
// kOfferMedia.
struct PayloadTypeCase {
    const char* name;
    const char* answer_media;
    const char* error; // nullptr: the answer is sent to as it stands
};

// The offer: H.264 as 96, its retransmissions as 97.
constexpr const char* kOfferMedia = "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
                                    "a=rtpmap:96 H264/90000\r\na=rtpmap:97 rtx/90000\r\n"
                                    "a=fmtp:97 apt=96\r\n";

// An answer may drop the rtx type and spell h264 in lower case; it fails when it renumbers H264 or
// rtx, or names a codec the offer lacks.
const PayloadTypeCase kPayloadTypes[] = {
    {"same_numbers",
     "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 H264/90000\r\n"
     "a=rtpmap:97 rtx/90000\r\n",
     nullptr},
    {"without_rtx", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 h264/90000\r\n", nullptr},
    {"renumbered",
     "m=video 9 UDP/TLS/RTP/SAVPF 100 101\r\na=rtpmap:100 H264/90000\r\n"
     "a=rtpmap:101 rtx/90000\r\n",
     "WHIP server answer uses payload type 100 for H264/90000, which the offer numbers 96: this "
     "publisher sends only under the offer's payload types"},
    {"rtx_renumbered",
     "m=video 9 UDP/TLS/RTP/SAVPF 96 101\r\na=rtpmap:96 H264/90000\r\n"
     "a=rtpmap:101 rtx/90000\r\n",
     "WHIP server answer uses payload type 101 for RTX/90000, which the offer numbers 97: this "
     "publisher sends only under the offer's payload types"},
    {"codec_not_offered", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n",
     "WHIP server answer uses payload type 96 for VP8/90000, which the offer does not have: this "
     "publisher sends only under the offer's payload types"},
};

class PayloadTypes : public ::testing::TestWithParam<PayloadTypeCase> {};

TEST_P(PayloadTypes, AnswerNumbersMustMeanWhatTheOffersMean) {
    auto offer = sdp_of(kOfferMedia);
    auto answer = sdp_of(GetParam().answer_media);
    // The error names the encoding in upper case, RTX/90000, although the answer wrote rtx.
    const auto mismatch = vv::webrtc::payload_type_mismatch(offer.get(), answer.get());
    if (GetParam().error)
        EXPECT_EQ(mismatch, std::string(GetParam().error));
    else
        EXPECT_EQ(mismatch, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Answer, PayloadTypes, ::testing::ValuesIn(kPayloadTypes),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Answer, NackWithoutRtxIsTold) {
    const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 96";
    auto with_rtx = sdp_of(video + " 97\r\na=rtpmap:96 H264/90000\r\na=rtpmap:97 rtx/90000\r\n"
                                   "a=rtcp-fb:96 nack\r\n");
    auto without_rtx = sdp_of(video + "\r\na=rtpmap:96 H264/90000\r\na=rtcp-fb:96 nack\r\n"
                                      "a=rtcp-fb:96 nack pli\r\n");
    auto pli_only = sdp_of(video + "\r\na=rtpmap:96 H264/90000\r\na=rtcp-fb:96 nack pli\r\n");
    // NACK feedback counts only when the rtx type is missing; nack pli asks for key frames, so it
    // alone is not reported.
    EXPECT_FALSE(vv::webrtc::nack_without_rtx(with_rtx.get()));
    EXPECT_TRUE(vv::webrtc::nack_without_rtx(without_rtx.get()));
    EXPECT_FALSE(vv::webrtc::nack_without_rtx(pli_only.get()));
}

// Of all trr-int values, the wildcard * included, the longest is taken: 10000 beats 3000, and the
// non-numeric x1 is skipped.
TEST(Answer, ReportIntervalIsTheLongestTrrInt) {
    const std::string text = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                             "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n"
                             "a=rtcp-fb:96 nack\r\na=rtcp-fb:* trr-int 10000\r\n"
                             "a=rtcp-fb:96 trr-int 3000\r\na=rtcp-fb:96 trr-int x1\r\n";
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()),
                                 static_cast<guint>(text.size()), sdp);
    EXPECT_EQ(vv::webrtc::report_interval(sdp), std::chrono::milliseconds(10000));
    gst_sdp_message_free(sdp);
}

// Certificate bytes in PEM armour; their SHA-256, computed independently (Python's hashlib), is
// kPemSha256.
constexpr const char* kPem = "-----BEGIN CERTIFICATE-----\n"
                             "MIIBfjCCASWgAwIBAgIUTJ1Y8eBLd5i1kbbPYnJqZ3QxZ1UwCgYIKoZIzj0EAwIw\n"
                             "FTETMBEGA1UEAwwKdnYtdGVzdC1jYTAeFw0yNjAxMDEwMDAwMDBaFw0zNjAxMDEw\n"
                             "MDAwMDBaMBUxEzARBgNVBAMMCnZ2LXRlc3QtY2EwWTATBgcqhkjOPQIBBggqhkjO\n"
                             "PQMBBwNCAAQ+1PmKq3nIYkr4kWlL8E7yK2j6V0yqQWm3oVZQ1m9hH3q8f6bN5sT0\n"
                             "-----END CERTIFICATE-----\n";

constexpr const char* kPemSha256 = "A8:24:58:39:B0:5B:5C:3D:DA:17:5A:8B:7F:22:B4:A3:94:29:FF:59:"
                                   "0D:5F:67:2A:4C:CD:BA:D4:50:9A:01:60";

TEST(Fingerprint, ReadFromTheAnswerAndComparedWithTheCertificate) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    const std::string text = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                             "a=fingerprint:sha-1 00:11\r\n"
                             "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n"
                             "a=fingerprint:SHA-256 ab:cd:ef\r\n";
    gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()),
                                 static_cast<guint>(text.size()), sdp);
    // The sha-1 line at session level is ignored because the media section has its own line; the
    // algorithm comes back lower-cased and the value upper-cased.
    auto f = vv::webrtc::answer_fingerprints(sdp);
    gst_sdp_message_free(sdp);
    ASSERT_EQ(f.size(), 1u); // the media's own fingerprint wins over the session's
    EXPECT_EQ(f[0].algorithm, "sha-256");
    EXPECT_EQ(f[0].value, "AB:CD:EF");

    auto sha256 = vv::webrtc::certificate_fingerprint(kPem, "sha-256");
    ASSERT_TRUE(sha256);
    EXPECT_EQ(*sha256, kPemSha256);
    // The comparison ignores case in both algorithm and hex; one changed digit, an unsupported
    // md5, an empty PEM or an empty Fingerprint all fail.
    EXPECT_TRUE(vv::webrtc::fingerprint_matches(kPem, {"sha-256", *sha256}));
    std::string lower_case = *sha256;
    for (auto& c : lower_case) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(vv::webrtc::fingerprint_matches(kPem, {"SHA-256", lower_case}));
    std::string other = *sha256;
    // Changes the first hex digit, so the value differs from the certificate's.
    other[0] = other[0] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(vv::webrtc::fingerprint_matches(kPem, {"sha-256", other}));
    EXPECT_FALSE(vv::webrtc::fingerprint_matches(kPem, {"md5", *sha256}));
    EXPECT_FALSE(vv::webrtc::fingerprint_matches("", {"sha-256", *sha256}));
    EXPECT_FALSE(vv::webrtc::fingerprint_matches(kPem, vv::webrtc::Fingerprint{}));
}

// An answer may name several certificates, and hash functions we do not know: the certificate
// shown is accepted when any line of a supported function matches it.
struct FingerprintLinesCase {
    const char* name;
    std::vector<std::string> lines; // a=fingerprint values of the media description; "ours" =
                                    // the right sha-256
    bool accepted;
};

// ours is replaced by the certificate's real sha-256 line when the text is built below.
const FingerprintLinesCase kFingerprintLines[] = {
    {"ours_alone", {"ours"}, true},
    {"unsupported_hash_first", {"sha-224 00:11:22", "ours"}, true},
    {"other_certificate_first", {"sha-256 AB:AB:AB", "ours"}, true},
    {"ours_first", {"ours", "sha-256 AB:AB:AB"}, true},
    {"only_unsupported_hashes", {"sha-224 00:11:22", "md5 00:11"}, false},
    {"only_other_certificates", {"sha-256 AB:AB:AB", "sha-1 00:11:22"}, false},
    {"none", {}, false},
};

class FingerprintLines : public ::testing::TestWithParam<FingerprintLinesCase> {};

TEST_P(FingerprintLines, AnySupportedLineMayMatch) {
    std::string text = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                       "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n";
    for (const auto& line : GetParam().lines)
        text += "a=fingerprint:" + (line == "ours" ? std::string("sha-256 ") + kPemSha256 : line) +
                "\r\n";
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()),
                                 static_cast<guint>(text.size()), sdp);
    // Every line is returned, unsupported hashes too, so the count equals the lines written.
    const auto lines = vv::webrtc::answer_fingerprints(sdp);
    gst_sdp_message_free(sdp);
    EXPECT_EQ(lines.size(), GetParam().lines.size());
    // Accepted when any line of a supported hash matches; lines of other certificates or unknown
    // hashes around it change nothing.
    EXPECT_EQ(vv::webrtc::fingerprint_matches(kPem, lines), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Answer, FingerprintLines, ::testing::ValuesIn(kFingerprintLines),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
