// SPDX-License-Identifier: MIT
// Reading a WebRTC statistics reply: which structures count and which fields are read.
#include "webrtc/candidate_stats.hpp"
#include "webrtc/stats.hpp"

#include <gtest/gtest.h>

namespace {

// Frees the reply at scope end; gst_structure_set stores copies of the stats put into it, so those
// are freed separately by add.
struct StructureOwner {
    GstStructure* s;
    ~StructureOwner() { gst_structure_free(s); }
};

// Stores a copy of stat under field in the reply, then frees the caller's structure; reusing a
// field name would replace the earlier entry.
void add(GstStructure* reply, const char* field, GstStructure* stat) {
    gst_structure_set(reply, field, GST_TYPE_STRUCTURE, stat, nullptr);
    gst_structure_free(stat);
}

// Two outbound and two remote-inbound entries: the later of each kind is read, giving PLI count 4
// not 1, round trip 0.012 s as 12 ms, jitter 0.003 s as 3 ms and fraction-lost 0.1 as 10 %.
TEST(StatsReply, LastOutboundAndRemoteInboundAreRead) {
    StructureOwner reply{gst_structure_new_empty("application/x-webrtc-stats")};
    add(reply.s, "a", gst_structure_new("outbound-rtp", "pli-count", G_TYPE_UINT, 1u, nullptr));
    add(reply.s, "b",
        gst_structure_new("remote-inbound-rtp", "round-trip-time", G_TYPE_DOUBLE, 0.5, "jitter",
                          G_TYPE_DOUBLE, 0.1, "fraction-lost", G_TYPE_DOUBLE, 0.9, nullptr));
    // A codec stat with a pli-count field must not be read as outbound, or the count would become
    // 99.
    add(reply.s, "c", gst_structure_new("codec", "pli-count", G_TYPE_UINT, 99u, nullptr));
    add(reply.s, "d", gst_structure_new("outbound-rtp", "pli-count", G_TYPE_UINT, 4u, nullptr));
    add(reply.s, "e",
        gst_structure_new("remote-inbound-rtp", "round-trip-time", G_TYPE_DOUBLE, 0.012, "jitter",
                          G_TYPE_DOUBLE, 0.003, "fraction-lost", G_TYPE_DOUBLE, 0.1, nullptr));
    // A reply field that holds a string instead of a structure is skipped without failing the
    // read.
    gst_structure_set(reply.s, "f", G_TYPE_STRING, "not a structure", nullptr);
    auto f = vv::webrtc::read_stats_reply(reply.s);
    EXPECT_TRUE(f.has_outbound);
    EXPECT_EQ(f.pli_count, 4u);
    EXPECT_DOUBLE_EQ(f.rtt_ms, 12.0);
    EXPECT_DOUBLE_EQ(f.jitter_ms, 3.0);
    EXPECT_DOUBLE_EQ(f.loss_pct, 10.0);
}

// Loss is read only together with an outbound stat; a remote-inbound stat alone leaves
// has_outbound false and loss at 0.
TEST(StatsReply, RemoteInboundWithoutOutboundIsIgnored) {
    StructureOwner reply{gst_structure_new_empty("application/x-webrtc-stats")};
    add(reply.s, "e",
        gst_structure_new("remote-inbound-rtp", "fraction-lost", G_TYPE_DOUBLE, 0.5, nullptr));
    auto f = vv::webrtc::read_stats_reply(reply.s);
    EXPECT_FALSE(f.has_outbound);
    EXPECT_DOUBLE_EQ(f.loss_pct, 0.0);
}

// Field types are checked: pli-count as G_TYPE_INT and fraction-lost as a float read as zero,
// while the double jitter of 0.002 s still gives 2 ms, and an absent round trip is 0.
TEST(StatsReply, MissingOrMistypedFieldsReadAsZero) {
    StructureOwner reply{gst_structure_new_empty("application/x-webrtc-stats")};
    add(reply.s, "a", gst_structure_new("outbound-rtp", "pli-count", G_TYPE_INT, 7, nullptr));
    add(reply.s, "b",
        gst_structure_new("remote-inbound-rtp", "fraction-lost", G_TYPE_FLOAT, 0.5f, "jitter",
                          G_TYPE_DOUBLE, 0.002, nullptr));
    auto f = vv::webrtc::read_stats_reply(reply.s);
    EXPECT_TRUE(f.has_outbound);
    EXPECT_EQ(f.pli_count, 0u);
    EXPECT_DOUBLE_EQ(f.loss_pct, 0.0);
    EXPECT_DOUBLE_EQ(f.jitter_ms, 2.0);
    EXPECT_DOUBLE_EQ(f.rtt_ms, 0.0);
}

TEST(StatsReply, OnlyTheMediaStreamCountsWhenItsSsrcIsKnown) {
    // The retransmission stream's figures come last, as webrtcbin may order them: they must not
    // replace the video's loss and PLI count.
    StructureOwner reply{gst_structure_new_empty("application/x-webrtc-stats")};
    add(reply.s, "a",
        gst_structure_new("outbound-rtp", "ssrc", G_TYPE_UINT, 1111u, "pli-count", G_TYPE_UINT, 4u,
                          nullptr));
    add(reply.s, "b",
        gst_structure_new("remote-inbound-rtp", "ssrc", G_TYPE_UINT, 1111u, "fraction-lost",
                          G_TYPE_DOUBLE, 0.09, nullptr));
    add(reply.s, "c",
        gst_structure_new("outbound-rtp", "ssrc", G_TYPE_UINT, 2222u, "pli-count", G_TYPE_UINT, 0u,
                          nullptr));
    add(reply.s, "d",
        gst_structure_new("remote-inbound-rtp", "ssrc", G_TYPE_UINT, 2222u, "fraction-lost",
                          G_TYPE_DOUBLE, 0.0, nullptr));
    // With SSRC 1111 only that stream's structures count: PLI count 4 and fraction-lost 0.09 as 9
    // %, although 2222's figures come later and would otherwise win.
    auto f = vv::webrtc::read_stats_reply(reply.s, 1111u);
    EXPECT_EQ(f.pli_count, 4u);
    EXPECT_DOUBLE_EQ(f.loss_pct, 9.0);
    // Without a report on the video this time, no loss is read; the round trip still is.
    StructureOwner rtx_only{gst_structure_new_empty("application/x-webrtc-stats")};
    add(rtx_only.s, "a",
        gst_structure_new("outbound-rtp", "ssrc", G_TYPE_UINT, 1111u, "pli-count", G_TYPE_UINT, 5u,
                          nullptr));
    add(rtx_only.s, "b",
        gst_structure_new("remote-inbound-rtp", "ssrc", G_TYPE_UINT, 2222u, "fraction-lost",
                          G_TYPE_DOUBLE, 0.2, "round-trip-time", G_TYPE_DOUBLE, 0.03, nullptr));
    // The only remote-inbound stat is 2222's, so its fraction-lost is not taken, yet its
    // round-trip-time of 0.03 s still gives 30 ms: the round trip is read without the SSRC filter.
    auto g = vv::webrtc::read_stats_reply(rtx_only.s, 1111u);
    EXPECT_EQ(g.pli_count, 5u);
    EXPECT_DOUBLE_EQ(g.loss_pct, 0.0);
    EXPECT_DOUBLE_EQ(g.rtt_ms, 30.0);
    // An SSRC that no structure has: nothing is read.
    EXPECT_FALSE(vv::webrtc::read_stats_reply(reply.s, 3333u).has_outbound);
}

} // namespace

namespace {

// Builds one candidate stat, filed under kind, with every field a string; url defaults to the
// address the first route below is for.
GstStructure* candidate(const char* kind, const char* id, const char* type, const char* protocol,
                        const char* relay_protocol, const char* url = "10.0.0.9") {
    return gst_structure_new(kind, "id", G_TYPE_STRING, id, "candidate-type", G_TYPE_STRING, type,
                             "protocol", G_TYPE_STRING, protocol, "relay-protocol", G_TYPE_STRING,
                             relay_protocol, "url", G_TYPE_STRING, url, nullptr);
}

// A candidate-pair stat naming its two candidates by their id fields.
GstStructure* pair(const char* id, const char* local, const char* remote) {
    return gst_structure_new("candidate-pair", "id", G_TYPE_STRING, id, "local-candidate-id",
                             G_TYPE_STRING, local, "remote-candidate-id", G_TYPE_STRING, remote,
                             nullptr);
}

// The shape GStreamer 1.22 replies with: each candidate filed under the other kind's name, the
// pair naming them by id, the transport naming its selected pair.
TEST(CandidatePath, TheSelectedPairsCandidatesByIdWhateverTheyAreFiledUnder) {
    // P2 is listed before P1, and only the transport's selected-candidate-pair-id picks P1; its
    // candidates L1 and R1 are then found by id, not by the kind they are filed under.
    StructureOwner reply{gst_structure_new_empty("application/x-webrtc-stats")};
    add(reply.s, "a", candidate("remote-candidate", "L1", "relay", "udp", "tcp"));
    add(reply.s, "b", candidate("local-candidate", "R1", "host", "udp", "none"));
    add(reply.s, "c", candidate("local-candidate", "L2", "host", "udp", "none"));
    add(reply.s, "d", candidate("remote-candidate", "R2", "srflx", "udp", "none"));
    add(reply.s, "e", pair("P2", "L2", "R2"));
    add(reply.s, "f", pair("P1", "L1", "R1"));
    add(reply.s, "g",
        gst_structure_new("transport", "selected-candidate-pair-id", G_TYPE_STRING, "P1", nullptr));
    auto path = vv::webrtc::read_candidate_path(reply.s);
    EXPECT_EQ(path.local_type, "relay");
    EXPECT_EQ(path.remote_type, "host");
    EXPECT_EQ(path.transport, "tcp"); // a relay: how the TURN server is reached
}

TEST(CandidatePath, TransportAndTypesFromTheCandidatesThemselves) {
    struct Case {
        const char* type;
        const char* protocol;
        const char* relay_protocol;
        std::optional<std::string> local_type, transport;
    };
    // Types spelled out in full are shortened to prflx and srflx, a relay-protocol of none falls
    // back to the protocol, and an unknown type yields neither a type nor a transport.
    const Case cases[] = {
        {"relay", "udp", "none", "relay", "udp"}, // no relay protocol said: the candidate's own
        {"relay", "udp", "tls", "relay", "tls"},
        {"host", "tcp", "udp", "host", "tcp"}, // only a relay has a relay protocol
        {"peer-reflexive", "udp", "none", "prflx", "udp"},
        {"server-reflexive", "udp", "none", "srflx", "udp"},
        {"bogus", "", "none", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        StructureOwner reply{gst_structure_new_empty("application/x-webrtc-stats")};
        // No transport structure is added, yet the reply's one pair is still read as the path.
        add(reply.s, "a", candidate("local-candidate", "L", c.type, c.protocol, c.relay_protocol));
        add(reply.s, "b", candidate("remote-candidate", "R", "host", "udp", "none"));
        add(reply.s, "c", pair("P", "L", "R"));
        auto path = vv::webrtc::read_candidate_path(reply.s);
        EXPECT_EQ(path.local_type, c.local_type);
        EXPECT_EQ(path.transport, c.transport);
        EXPECT_EQ(path.remote_type, "host");
    }
}

// GStreamer 1.22 says "none" for the relay protocol and names the TURN server's address only.
TEST(CandidatePath, ARelaysTransportFromTheConfiguredServersOfItsAddress) {
    using vv::webrtc::TurnRoute;
    // Reads the transport of a relay candidate at url whose relay-protocol is none; the pair's
    // remote R is never added, which does not stop the transport being read.
    const auto transport = [](const char* url, std::vector<TurnRoute> routes) {
        StructureOwner reply{gst_structure_new_empty("application/x-webrtc-stats")};
        add(reply.s, "a", candidate("local-candidate", "L", "relay", "udp", "none", url));
        add(reply.s, "c", pair("P", "L", "R"));
        return vv::webrtc::read_candidate_path(reply.s, routes).transport;
    };
    const std::vector<TurnRoute> routes{
        {"10.0.0.9", "tcp"}, {"10.0.0.8", "udp"}, {"10.0.0.8", "tls"}};
    EXPECT_EQ(transport("10.0.0.9", routes), "tcp");
    EXPECT_EQ(transport("10.0.0.8", routes), "udp"); // two ways to that server: its own protocol
    EXPECT_EQ(transport("10.0.0.7", routes), "udp"); // unknown server, routes disagree
    EXPECT_EQ(transport("10.0.0.7", {{"turn.example", "tls"}}), "tls"); // a name: all agree
    // With no configured routes the candidate's own protocol, udp, is kept.
    EXPECT_EQ(transport("10.0.0.7", {}), "udp");
    // Each entry holds server URLs, then a username and password; the stun URL yields no route,
    // turn:[::1]?transport=tcp gives host ::1 without brackets and tcp, turns: gives tls, and a
    // plain turn: gives udp, so four URLs give three routes in order.
    const auto from_args = vv::webrtc::turn_routes(
        {{{"stun:s", "turn:[::1]?transport=tcp", "turns:t"}, "u", "p"}, {{"turn:h"}, "u", "p"}});
    ASSERT_EQ(from_args.size(), 3u);
    EXPECT_EQ(from_args[0].host, "::1");
    EXPECT_EQ(from_args[0].transport, "tcp");
    EXPECT_EQ(from_args[1].transport, "tls");
    EXPECT_EQ(from_args[2].transport, "udp");
}

// Before a pair exists the reply holds neither pair nor transport, and every path field stays
// empty; a null reply reads the same way.
TEST(CandidatePath, NothingBeforeAPairIsSelected) {
    StructureOwner reply{gst_structure_new_empty("application/x-webrtc-stats")};
    add(reply.s, "a", gst_structure_new("outbound-rtp", "pli-count", G_TYPE_UINT, 1u, nullptr));
    auto path = vv::webrtc::read_candidate_path(reply.s);
    EXPECT_FALSE(path.local_type || path.remote_type || path.transport);
    EXPECT_FALSE(vv::webrtc::read_candidate_path(nullptr).local_type);
}

} // namespace
