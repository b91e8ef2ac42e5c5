// SPDX-License-Identifier: MIT
// The capture-time extension payload: byte layout, decoding precision and the 32-bit seconds
// wrap. Pure functions, run on the test thread.
#include "pipeline/timestamps/rtp_extension.hpp"

#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <initializer_list>
#include <random>

namespace vv::pipeline {
namespace {

using Bytes = std::array<std::uint8_t, 8>;

struct EncodingCase {
    std::uint64_t ns;
    Bytes bytes;
    std::uint64_t decoded;
};

TEST(CaptureTimeExtension, EncodesAndDecodesKnownValues) {
    const EncodingCase cases[] = {
        // Half a second: fraction is exactly 2^31.
        {1'700'000'000'500'000'000ULL,
         {0x65, 0x53, 0xF1, 0x00, 0x80, 0x00, 0x00, 0x00},
         1'700'000'000'500'000'000ULL},
        // Sub-second digits lose at most one nanosecond on the way back.
        {1'700'000'000'123'456'789ULL,
         {0x65, 0x53, 0xF1, 0x00, 0x1F, 0x9A, 0xDD, 0x37},
         1'700'000'000'123'456'788ULL},
        {0, {0, 0, 0, 0, 0, 0, 0, 0}, 0},
        // The largest fraction stays below one second.
        {999'999'999ULL, {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFB}, 999'999'998ULL},
        // 2^32 + 5 seconds: the seconds field wraps to 5.
        {((1ULL << 32) + 5) * 1'000'000'000ULL + 250'000'000ULL,
         {0x00, 0x00, 0x00, 0x05, 0x40, 0x00, 0x00, 0x00},
         5'250'000'000ULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns);
        EXPECT_EQ(encode_capture_time(c.ns), c.bytes);
        EXPECT_EQ(decode_capture_time(c.bytes.data()), c.decoded);
    }
}

TEST(CaptureTimeExtension, RoundTripLosesAtMostOneNanosecond) {
    std::mt19937_64 rng(20240501);
    // Values below 2^32 seconds, where no wrap applies.
    std::uniform_int_distribution<std::uint64_t> any_time(0, (1ULL << 32) * 1'000'000'000ULL - 1);
    for (int i = 0; i < 100'000; ++i) {
        const std::uint64_t ns = any_time(rng);
        const auto bytes = encode_capture_time(ns);
        const std::uint64_t back = decode_capture_time(bytes.data());
        ASSERT_LE(back, ns) << ns;
        ASSERT_LE(ns - back, 1u) << ns;
    }
}

TEST(CaptureTimeExtension, SecondsWrapModulo2To32) {
    const std::uint64_t era = (1ULL << 32) * 1'000'000'000ULL;
    const std::initializer_list<std::uint64_t> values{1'700'000'000'500'000'000ULL, 42, era - 1};
    for (const std::uint64_t ns : values) {
        SCOPED_TRACE(ns);
        EXPECT_EQ(encode_capture_time(ns + era), encode_capture_time(ns));
        EXPECT_EQ(encode_capture_time(ns + 3 * era), encode_capture_time(ns));
    }
    // The largest input does not overflow: it comes back reduced to its era, one nanosecond
    // short from the fraction's rounding.
    const std::uint64_t max = UINT64_MAX;
    const auto bytes = encode_capture_time(max);
    EXPECT_EQ(decode_capture_time(bytes.data()), max % era - 1);
}

} // namespace
} // namespace vv::pipeline
