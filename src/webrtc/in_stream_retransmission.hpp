// SPDX-License-Identifier: MIT
// Lost packets sent again in the media stream itself, for receivers that ask for retransmissions
// (NACK) but declined the retransmission stream (RTX). The packets go out unchanged: same SSRC,
// sequence number, timestamp and payload, so the receiver's jitter buffer takes them where the
// lost ones belonged.
#pragma once

#include "common/gst_ref.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <gst/gst.h>
#include <mutex>
#include <optional>
#include <vector>

namespace vv::webrtc {

// The last packets sent and the retransmissions asked for. remember() and take_requested() run
// on the streaming thread; request() on the thread that reads the receiver's RTCP.
class PacketHistory {
  public:
    // Packets kept: about a second of a 4 Mbit/s stream, more than any receiver still waits for.
    static constexpr std::size_t kPackets = 512;
    // Requests waiting for the next packet to go out; a burst beyond it is answered in part.
    static constexpr std::size_t kPendingRequests = 256;

    // Keeps `packet` (an RTP packet; anything else is ignored), replacing the oldest.
    void remember(GstBuffer* packet);
    // Asks for the packet (`ssrc`, `seqnum`) to be sent again.
    void request(std::uint32_t ssrc, std::uint16_t seqnum);
    // The packets asked for since the last call that are still kept, in the order asked.
    std::vector<common::Ref<GstBuffer>> take_requested();

    std::uint64_t answered() const;
    // Requests for packets no longer (or never) kept, and those beyond kPendingRequests.
    std::uint64_t missed() const;

  private:
    struct Slot {
        std::uint32_t ssrc = 0;
        std::uint16_t seqnum = 0;
        common::Ref<GstBuffer> packet;
    };
    struct Request {
        std::uint32_t ssrc;
        std::uint16_t seqnum;
    };
    mutable std::mutex mutex_;
    std::array<Slot, kPackets> slots_; // guarded by mutex_; indexed by seqnum % kPackets
    std::vector<Request> pending_;     // guarded by mutex_
    std::uint64_t answered_ = 0;       // guarded by mutex_
    std::uint64_t missed_ = 0;         // guarded by mutex_
};

// Answers NACKs on every sink pad of `webrtcbin` from a PacketHistory, and lets its SRTP encoder
// send a packet index twice (the same packet only). Call once the answer is known, before media
// flows. False when this webrtcbin has no SRTP encoder that allows it (nothing installed then).
bool retransmit_in_stream(GstElement* webrtcbin);

} // namespace vv::webrtc
