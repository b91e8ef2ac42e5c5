// SPDX-License-Identifier: MIT
// Which sender a UDP RTP source follows. Anyone can send to its port, and the jitter buffer takes
// every packet for one stream: packets of strangers (a new SSRC each, random sequence numbers)
// make it reset or wait, and the real sender's frames are lost. The source follows one SSRC:
// the first that shows a run of consecutive sequence numbers, and another only after the one
// followed has fallen silent. Until one is found every packet goes on, as without the lock.
// Pure; the caller serialises calls (one streaming thread).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace vv::pipeline {

class RtpSourceLock {
  public:
    // Packets in a row (each within kMaxStep after the one before) that make a sender followed.
    static constexpr std::uint32_t kRun = 3;
    // Loss and reordering a run tolerates between two of its packets.
    static constexpr std::uint16_t kMaxStep = 64;
    // Silence after which another sender may be followed (a restarted sender has a new SSRC).
    static constexpr std::int64_t kSilenceNs = 1'000'000'000;

    // Whether the packet of `ssrc` numbered `seq`, arriving at `now_ns`, goes on.
    bool accept(std::uint32_t ssrc, std::uint16_t seq, std::int64_t now_ns);
    std::optional<std::uint32_t> followed() const { return followed_; }

  private:
    // Senders seen lately, one slot per SSRC hash: a flood of random SSRCs overwrites slots,
    // but between two packets of a real sender it rarely hits the one slot that sender uses.
    struct Seen {
        std::uint32_t ssrc = 0;
        std::uint16_t seq = 0;
        std::uint32_t run = 0; // 0: empty slot
    };
    static constexpr std::size_t kSlots = 4096;
    std::array<Seen, kSlots> seen_{};
    std::optional<std::uint32_t> followed_;
    std::int64_t followed_last_ns_ = 0;
};

} // namespace vv::pipeline
