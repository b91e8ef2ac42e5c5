// SPDX-License-Identifier: MIT
// Which sender a UDP RTP source follows, on made-up packet sequences: a real sender among a
// flood of random SSRCs and sequence numbers, a sender that restarts with a new SSRC, a
// stranger that copies the run of sequence numbers.
#include "pipeline/rtp_source_lock.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <random>

namespace vv::pipeline {
namespace {

constexpr std::int64_t kMs = 1'000'000;

TEST(RtpSourceLock, FollowsTheFirstSenderWithARunAndDropsStrangersThen) {
    RtpSourceLock lock;
    // Until a run is seen everything goes on, strangers included.
    EXPECT_TRUE(lock.accept(7, 100, 0));
    EXPECT_TRUE(lock.accept(99, 5, 1 * kMs));
    EXPECT_TRUE(lock.accept(7, 101, 2 * kMs));
    EXPECT_FALSE(lock.followed());
    EXPECT_TRUE(lock.accept(7, 103, 3 * kMs)); // one lost between: still a run
    EXPECT_EQ(lock.followed(), 7u);
    EXPECT_FALSE(lock.accept(99, 6, 4 * kMs));
    EXPECT_TRUE(lock.accept(7, 60000, 5 * kMs)); // the followed sender is never refused
}

TEST(RtpSourceLock, RunsCountAcrossTheSequenceNumbersWrapButNotBackwardsOrFarAhead) {
    struct Case {
        const char* name;
        std::uint16_t seqs[3];
        bool followed;
    };
    const Case cases[] = {
        {"consecutive", {10, 11, 12}, true},
        {"across the wrap", {65534, 65535, 0}, true},
        {"with losses", {10, 40, 100}, true},
        {"a repeat", {10, 10, 11}, false},
        {"backwards", {12, 11, 10}, false},
        {"far ahead", {10, 11, 11 + RtpSourceLock::kMaxStep + 1}, false},
    };
    for (const auto& c : cases) {
        RtpSourceLock lock;
        for (int i = 0; i < 3; ++i) lock.accept(5, c.seqs[i], i * kMs);
        EXPECT_EQ(lock.followed().has_value(), c.followed) << c.name;
    }
}

TEST(RtpSourceLock, FindsTheSenderInAFloodAndKeepsAllItsPackets) {
    // 300 random packets between two of the sender's (10,000 a second against a 33 ms frame
    // interval), from the very start.
    std::mt19937 rnd(1);
    RtpSourceLock lock;
    std::int64_t now = 0;
    int real_dropped_after_followed = 0, strangers_kept_after_followed = 0, followed_at = -1;
    for (std::uint16_t seq = 0; seq < 200; ++seq) {
        for (int i = 0; i < 300; ++i) {
            const bool kept = lock.accept(static_cast<std::uint32_t>(rnd()),
                                          static_cast<std::uint16_t>(rnd()), now);
            if (lock.followed() && kept) ++strangers_kept_after_followed;
            now += 100'000;
        }
        const bool had = lock.followed().has_value();
        if (!lock.accept(0xC0FFEE, seq, now) && had) ++real_dropped_after_followed;
        if (followed_at < 0 && lock.followed()) followed_at = seq;
    }
    ASSERT_EQ(lock.followed(), 0xC0FFEEu);
    EXPECT_LT(followed_at, 10) << "the sender should be found within a few of its packets";
    EXPECT_EQ(real_dropped_after_followed, 0);
    EXPECT_EQ(strangers_kept_after_followed, 0);
}

TEST(RtpSourceLock, AnotherSenderIsFollowedOnlyAfterTheFirstFellSilent) {
    RtpSourceLock lock;
    for (std::uint16_t seq = 0; seq < 3; ++seq) lock.accept(1, seq, seq * kMs);
    ASSERT_EQ(lock.followed(), 1u);
    // A second sender with a perfect run, while the first still sends: refused.
    std::int64_t now = 10 * kMs;
    for (std::uint16_t seq = 0; seq < 10; ++seq, now += 30 * kMs) {
        EXPECT_FALSE(lock.accept(2, seq, now)) << seq;
        EXPECT_TRUE(lock.accept(1, static_cast<std::uint16_t>(3 + seq), now + kMs));
    }
    // The first falls silent (a restarted sender comes back with a new SSRC).
    now += RtpSourceLock::kSilenceNs;
    EXPECT_FALSE(lock.accept(2, 100, now));
    EXPECT_FALSE(lock.accept(2, 101, now + kMs));
    EXPECT_TRUE(lock.accept(2, 102, now + 2 * kMs));
    EXPECT_EQ(lock.followed(), 2u);
    EXPECT_FALSE(lock.accept(1, 20, now + 3 * kMs));
}

} // namespace
} // namespace vv::pipeline
