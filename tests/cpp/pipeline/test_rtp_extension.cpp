// SPDX-License-Identifier: MIT
// The capture-time extension payload: byte layout, decoding precision and the 32-bit seconds
// wrap. Pure functions, run on the test thread.
#include "pipeline/timestamps/rtp_extension.hpp"

#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <initializer_list>
#include <optional>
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

TEST(AbsCaptureTime, NtpSecondsMoveToTheUnixEpochAcrossTheNtpEraWrap) {
    const std::uint64_t t = 1'700'000'000'500'000'000ULL;
    // NTP seconds of t: 3,908,988,800 (0xE8FE6F80), fraction one half.
    const std::array<std::uint8_t, 8> ntp = {0xE8, 0xFE, 0x6F, 0x80, 0x80, 0, 0, 0};
    EXPECT_EQ(unix_ns_from_abs_capture_time(ntp.data()), t);
    // 2040: NTP seconds have wrapped (era 1) while Unix seconds have not.
    const std::uint64_t later = 2'208'988'800ULL * 1'000'000'000ULL;
    const auto wrapped =
        shift_capture_time_seconds(encode_capture_time(later).data(), kNtpUnixOffset);
    EXPECT_LT(wrapped[0], 0x10); // a small NTP second count
    EXPECT_EQ(unix_ns_from_abs_capture_time(wrapped.data()), later);
    // Our writer's bytes come back through the reader's conversion.
    const auto ours = encode_capture_time(t);
    const auto sent = shift_capture_time_seconds(ours.data(), kNtpUnixOffset);
    EXPECT_EQ(sent, ntp);
}

TEST(AbsCaptureTime, InterpolatesByRtpTimestampAcrossTheWrap) {
    constexpr std::uint64_t kStamp = 1'700'000'000'000'000'000ULL;
    constexpr std::uint64_t kMs = 1'000'000ULL;
    struct Case {
        const char* name;
        std::uint64_t stamped_ns;
        std::uint32_t stamped_rtp;
        std::uint32_t rtp;
        std::uint32_t rate;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"same packet", kStamp, 1000, 1000, 90000, kStamp},
        {"one frame later", kStamp, 1000, 4000, 90000, kStamp + 33'333'333},
        {"one second later", kStamp, 1000, 91000, 90000, kStamp + 1000 * kMs},
        {"earlier (reordered)", kStamp, 4000, 1000, 90000, kStamp - 33'333'333},
        {"across the 32-bit wrap", kStamp, 0xFFFF'FFFFu - 1499, 1500, 90000,
         kStamp + 1000 * kMs / 30},
        {"back across the wrap", kStamp, 1500, 0xFFFF'FFFFu - 1499, 90000,
         kStamp - 1000 * kMs / 30},
        {"another clock rate", kStamp, 0, 48, 48000, kStamp + 1 * kMs},
        {"at the limit", kStamp, 0, 90000u * 5, 90000, kStamp + 5'000 * kMs},
        {"beyond the limit", kStamp, 0, 90000u * 5 + 1, 90000, std::nullopt},
        {"before, beyond the limit", kStamp, 90000u * 5 + 1, 0, 90000, std::nullopt},
        {"far behind (half the wrap)", kStamp, 0x8000'0000u, 0, 90000, std::nullopt},
        {"no clock rate", kStamp, 0, 3000, 0, std::nullopt},
        {"before 1970", 10 * kMs, 90000, 0, 90000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(interpolate_capture_time(c.stamped_ns, c.stamped_rtp, c.rtp, c.rate), c.expected);
    }
}

} // namespace
} // namespace vv::pipeline
