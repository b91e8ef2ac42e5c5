// SPDX-License-Identifier: MIT
// Reading a WebRTC statistics reply: which structures count and which fields are read.
#include "whip/stats.hpp"

#include <gtest/gtest.h>

namespace {

// Tests how read_stats_reply turns a WebRTC statistics reply into figures: which structures it
// reads, which fields, and how units change. Each test builds a reply, fills it through add with
// named stat structures, and checks the result's fields. StructureOwner frees the reply when the
// test ends, and add frees each stat once the reply holds its own copy. Round trip and jitter go
// in as seconds and come out in milliseconds, and fraction lost comes out as a percentage.
struct StructureOwner {
    GstStructure* s;
    ~StructureOwner() { gst_structure_free(s); }
};

// Field names must differ, since setting a name the reply already has replaces that stat.
void add(GstStructure* reply, const char* field, GstStructure* stat) {
    gst_structure_set(reply, field, GST_TYPE_STRUCTURE, stat, nullptr);
    gst_structure_free(stat);
}

TEST(StatsReply, LastOutboundAndRemoteInboundAreRead) {
    StructureOwner reply{gst_structure_new_empty("application/x-webrtc-stats")};
    // Superseded by d: with several outbound-rtp stats and no SSRC given, the last one's pli-count
    // (4) is the one expected.
    add(reply.s, "a", gst_structure_new("outbound-rtp", "pli-count", G_TYPE_UINT, 1u, nullptr));
    add(reply.s, "b",
        gst_structure_new("remote-inbound-rtp", "round-trip-time", G_TYPE_DOUBLE, 0.5, "jitter",
                          G_TYPE_DOUBLE, 0.1, "fraction-lost", G_TYPE_DOUBLE, 0.9, nullptr));
    // Named codec, so its pli-count of 99 must not be read.
    add(reply.s, "c", gst_structure_new("codec", "pli-count", G_TYPE_UINT, 99u, nullptr));
    add(reply.s, "d", gst_structure_new("outbound-rtp", "pli-count", G_TYPE_UINT, 4u, nullptr));
    // The expected figures come from this last report: 0.012 s is 12 ms, 0.003 s is 3 ms, and
    // fraction 0.1 is 10 %.
    add(reply.s, "e",
        gst_structure_new("remote-inbound-rtp", "round-trip-time", G_TYPE_DOUBLE, 0.012, "jitter",
                          G_TYPE_DOUBLE, 0.003, "fraction-lost", G_TYPE_DOUBLE, 0.1, nullptr));
    // A field that holds no structure must be skipped without failing the read.
    gst_structure_set(reply.s, "f", G_TYPE_STRING, "not a structure", nullptr);
    auto f = vv::whip::read_stats_reply(reply.s);
    EXPECT_TRUE(f.has_outbound);
    EXPECT_EQ(f.pli_count, 4u);
    EXPECT_DOUBLE_EQ(f.rtt_ms, 12.0);
    EXPECT_DOUBLE_EQ(f.jitter_ms, 3.0);
    EXPECT_DOUBLE_EQ(f.loss_pct, 10.0);
}

TEST(StatsReply, RemoteInboundWithoutOutboundIsIgnored) {
    StructureOwner reply{gst_structure_new_empty("application/x-webrtc-stats")};
    // Without any outbound-rtp stat, even this 0.5 loss is expected to read as 0.
    add(reply.s, "e",
        gst_structure_new("remote-inbound-rtp", "fraction-lost", G_TYPE_DOUBLE, 0.5, nullptr));
    auto f = vv::whip::read_stats_reply(reply.s);
    EXPECT_FALSE(f.has_outbound);
    EXPECT_DOUBLE_EQ(f.loss_pct, 0.0);
}

TEST(StatsReply, MissingOrMistypedFieldsReadAsZero) {
    StructureOwner reply{gst_structure_new_empty("application/x-webrtc-stats")};
    // A signed int pli-count, not a uint, is expected to read as 0 rather than 7.
    add(reply.s, "a", gst_structure_new("outbound-rtp", "pli-count", G_TYPE_INT, 7, nullptr));
    add(reply.s, "b",
        gst_structure_new("remote-inbound-rtp", "fraction-lost", G_TYPE_FLOAT, 0.5f, "jitter",
                          G_TYPE_DOUBLE, 0.002, nullptr));
    auto f = vv::whip::read_stats_reply(reply.s);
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
    // With SSRC 1111 given, stats c and d, for 2222, are passed over even though they come last.
    auto f = vv::whip::read_stats_reply(reply.s, 1111u);
    EXPECT_EQ(f.pli_count, 4u);
    EXPECT_DOUBLE_EQ(f.loss_pct, 9.0);
    // Without a report on the video this time, no loss is read; the round trip still is.
    StructureOwner rtx_only{gst_structure_new_empty("application/x-webrtc-stats")};
    add(rtx_only.s, "a",
        gst_structure_new("outbound-rtp", "ssrc", G_TYPE_UINT, 1111u, "pli-count", G_TYPE_UINT, 5u,
                          nullptr));
    // Its SSRC differs from the outbound one, so its 0.2 loss is not taken.
    add(rtx_only.s, "b",
        gst_structure_new("remote-inbound-rtp", "ssrc", G_TYPE_UINT, 2222u, "fraction-lost",
                          G_TYPE_DOUBLE, 0.2, "round-trip-time", G_TYPE_DOUBLE, 0.03, nullptr));
    auto g = vv::whip::read_stats_reply(rtx_only.s, 1111u);
    EXPECT_EQ(g.pli_count, 5u);
    EXPECT_DOUBLE_EQ(g.loss_pct, 0.0);
    EXPECT_DOUBLE_EQ(g.rtt_ms, 30.0);
    // An SSRC that no structure has: nothing is read.
    EXPECT_FALSE(vv::whip::read_stats_reply(reply.s, 3333u).has_outbound);
}

} // namespace
