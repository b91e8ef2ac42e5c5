// SPDX-License-Identifier: MIT
#include "pipeline/rtp_source_lock.hpp"

namespace vv::pipeline {

namespace {

// Spreads SSRCs over the slots (Fibonacci hashing): a sender cannot pick its neighbours' slots
// by choosing nearby numbers.
std::size_t slot_of(std::uint32_t ssrc, std::size_t slots) {
    return static_cast<std::size_t>((std::uint64_t{ssrc} * 0x9E3779B97F4A7C15ULL) >> 40) % slots;
}

} // namespace

bool RtpSourceLock::accept(std::uint32_t ssrc, std::uint16_t seq, std::int64_t now_ns) {
    if (followed_ && ssrc == *followed_) {
        followed_last_ns_ = now_ns;
        return true;
    }
    Seen& s = seen_[slot_of(ssrc, kSlots)];
    const auto step = static_cast<std::uint16_t>(seq - s.seq);
    if (s.run > 0 && s.ssrc == ssrc && step >= 1 && step <= kMaxStep)
        ++s.run;
    else
        s = Seen{ssrc, seq, 1};
    s.seq = seq;

    const bool free = !followed_ || now_ns - followed_last_ns_ >= kSilenceNs;
    if (free && s.run >= kRun) {
        followed_ = ssrc;
        followed_last_ns_ = now_ns;
        seen_.fill(Seen{});
        return true;
    }
    return !followed_; // nobody followed yet: everything goes on, as without the lock
}

} // namespace vv::pipeline
