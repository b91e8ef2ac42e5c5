// SPDX-License-Identifier: MIT
// The packet history behind in-stream retransmission: a request gets the very packet sent under
// that stream and sequence number, or nothing once the slot holds a newer or another stream's
// packet; a burst past the pending limit is counted as missed, not kept without bound.
#include "webrtc/in_stream_retransmission.hpp"

#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>
#include <string>

namespace vv::webrtc {
namespace {

using common::Ref;

// Any SSRC serves here; the another-stream case asks for kSsrc + 1.
constexpr std::uint32_t kSsrc = 0x1234abcd;

// A minimal RTP packet with a 4-byte payload, carrying only the SSRC and sequence number the
// history keys on.
Ref<GstBuffer> packet(std::uint32_t ssrc, std::uint16_t seqnum) {
    auto buffer = Ref<GstBuffer>::adopt(gst_rtp_buffer_new_allocate(4, 0, 0));
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(buffer.get(), GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_ssrc(&rtp, ssrc);
    gst_rtp_buffer_set_seq(&rtp, seqnum);
    gst_rtp_buffer_unmap(&rtp);
    return buffer;
}

std::uint16_t seqnum_of(GstBuffer* buffer) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp);
    const auto seqnum = gst_rtp_buffer_get_seq(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    return seqnum;
}

TEST(PacketHistory, AnswersOnlyWithTheVeryPacketKeptUnderThatStreamAndNumber) {
    // The history keeps kPackets packets. Sending exactly kN packets from 1000 still holds 1000,
    // while one more replaces it.
    constexpr auto kN = static_cast<std::uint16_t>(PacketHistory::kPackets);
    struct Case {
        const char* name;
        std::uint16_t sent_first, sent_last; // sent in order, wrapping at 65535
        std::uint32_t asked_ssrc;
        std::uint16_t asked;
        bool answered;
    };
    // In the wrap row, 65500 to 40 crosses from 65535 to 0, and 65535 is still held.
    const Case cases[] = {
        {"just sent", 100, 200, kSsrc, 150, true},
        {"oldest kept", 1000, static_cast<std::uint16_t>(1000 + kN - 1), kSsrc, 1000, true},
        {"overwritten by a newer packet", 1000, static_cast<std::uint16_t>(1000 + kN), kSsrc, 1000,
         false},
        {"across the wrap", 65500, 40, kSsrc, 65535, true},
        {"never sent", 100, 200, kSsrc, 300, false},
        {"another stream", 100, 200, kSsrc + 1, 150, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacketHistory history;
        // The loop tests against sent_last after sending, because a plain less-than bound would
        // fail when the range wraps past 65535.
        for (std::uint16_t s = c.sent_first;; ++s) {
            history.remember(packet(kSsrc, s).get());
            if (s == c.sent_last) break;
        }
        // Each request is either answered, which raises answered(), or missed, which raises
        // missed(). take_requested empties the queue.
        history.request(c.asked_ssrc, c.asked);
        const auto again = history.take_requested();
        ASSERT_EQ(again.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            EXPECT_EQ(seqnum_of(again[0].get()), c.asked);
        }
        EXPECT_EQ(history.answered(), c.answered ? 1u : 0u);
        EXPECT_EQ(history.missed(), c.answered ? 0u : 1u);
        EXPECT_TRUE(history.take_requested().empty()) << "a request is answered once";
    }
}

TEST(PacketHistory, IgnoresWhatIsNotRtpAndBoundsABurstOfRequests) {
    PacketHistory history;
    // A 3-byte buffer is too short to be RTP, so remembering it changes nothing.
    auto junk = Ref<GstBuffer>::adopt(gst_buffer_new_allocate(nullptr, 3, nullptr));
    history.remember(junk.get());
    history.remember(packet(kSsrc, 7).get());
    // Each request for the same packet is queued separately up to kPendingRequests. Every request
    // past that counts as missed, so ten extra requests give a missed count of 10.
    const auto burst = PacketHistory::kPendingRequests + 10;
    for (std::size_t i = 0; i < burst; ++i) history.request(kSsrc, 7);
    EXPECT_EQ(history.take_requested().size(), PacketHistory::kPendingRequests);
    EXPECT_EQ(history.missed(), 10u);
}

} // namespace
} // namespace vv::webrtc
