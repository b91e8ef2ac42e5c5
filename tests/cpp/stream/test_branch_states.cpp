// SPDX-License-Identifier: MIT
// The branch states move only through their named transitions, each from the states it names:
// a failure recorded while a rebuild waits for its first data is never overwritten.
#include "stream/branch_recovery.hpp"

#include <gtest/gtest.h>

namespace vv::stream {
namespace {

using S = BranchState;

TEST(BranchStates, AFailureDuringARebuildIsNeverReportedHealthy) {
    Branches b(2, {});
    ASSERT_TRUE(b.claim_removal(1, /*rebuild=*/true)); // Streaming -> Rebuilding
    EXPECT_EQ(b.state(1), S::Rebuilding);
    // The rebuilt branch fails on its first data (the bus sync handler records it) ...
    EXPECT_EQ(b.mark_failed(1, "[udpsink0] Could not send"), S::Rebuilding);
    EXPECT_EQ(b.state(1), S::RebuildFailed);
    // ... so the attempt cannot call it healthy: it stays failed and is retried.
    EXPECT_FALSE(b.finish_rebuild(1));
    EXPECT_EQ(b.state(1), S::RebuildFailed);
    EXPECT_EQ(b.failure(1), "[udpsink0] Could not send");
    ASSERT_TRUE(b.begin_attempt(1)); // RebuildFailed -> Rebuilding
    EXPECT_TRUE(b.finish_rebuild(1));
    EXPECT_EQ(b.state(1), S::Streaming);
    EXPECT_EQ(b.state(0), S::Streaming); // the other branch never moved
}

TEST(BranchStates, EachTransitionLeavesOnlyTheStatesItNames) {
    Branches b(1, {});
    EXPECT_FALSE(b.begin_attempt(0)); // nothing to rebuild while streaming
    EXPECT_FALSE(b.give_up(0));
    EXPECT_FALSE(b.finish_rebuild(0));
    EXPECT_EQ(b.mark_failed(0, "x"), S::Streaming); // Streaming -> Isolated
    EXPECT_TRUE(b.claim_removal(0, /*rebuild=*/false));
    EXPECT_EQ(b.state(0), S::Removed);
    EXPECT_FALSE(b.claim_removal(0, true)); // a second error claims nothing
    EXPECT_FALSE(b.begin_attempt(0));       // a removed branch stays removed
    Branches g(1, {});
    ASSERT_TRUE(g.claim_removal(0, true));
    EXPECT_TRUE(g.give_up(0));
    EXPECT_EQ(g.state(0), S::GivenUp);
    EXPECT_FALSE(g.begin_attempt(0));
    EXPECT_FALSE(g.claim_removal(7, true)); // no such sink
}

} // namespace
} // namespace vv::stream
