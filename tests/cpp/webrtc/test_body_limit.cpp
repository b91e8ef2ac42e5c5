// SPDX-License-Identifier: MIT
// The reply body cap at its boundary: a body of exactly the cap is kept, one byte more is
// refused, and a refused chunk leaves the body as it was.
#include "webrtc/body_limit.hpp"
#include "webrtc/http_client.hpp"

#include <gtest/gtest.h>
#include <string>

namespace vv::webrtc {
namespace {

struct CapCase {
    std::size_t had, chunk;
    bool kept;
};

TEST(BodyLimit, KeepsUpToTheCap_RefusesPastIt_LeavesARefusedBodyAsItWas) {
    constexpr std::size_t kCap = kMaxBodyBytes;
    const CapCase cases[] = {
        {0, kCap, true},      {kCap - 1, 1, true},  {kCap, 0, true},
        {0, kCap + 1, false}, {kCap - 1, 2, false}, {kCap, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.had) + " + " + std::to_string(c.chunk));
        std::string body(c.had, 'a');
        const std::string chunk(c.chunk, 'b');
        EXPECT_EQ(append_within(body, chunk, kCap), c.kept);
        EXPECT_EQ(body, std::string(c.had, 'a') + (c.kept ? chunk : std::string()));
    }
}

} // namespace
} // namespace vv::webrtc
