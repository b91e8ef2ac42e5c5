// SPDX-License-Identifier: MIT
// Encoding and decoding of the 8-byte capture-time extension payload (NTP layout, seconds from
// the value's own epoch). Pure functions, called from the payloader and jitterbuffer threads.
#include "pipeline/timestamps/rtp_extension.hpp"

namespace vv::pipeline {

namespace {
constexpr std::uint64_t kNsPerSecond = 1'000'000'000ULL;
} // namespace

std::array<std::uint8_t, 8> encode_capture_time(std::uint64_t ns) {
    // Seconds keep only their low 32 bits: the wire field wraps like an NTP era.
    const auto seconds = static_cast<std::uint32_t>(ns / kNsPerSecond);
    // The remainder is below 2^30, so shifting it by 32 stays below 2^62.
    const auto fraction = static_cast<std::uint32_t>(((ns % kNsPerSecond) << 32) / kNsPerSecond);
    std::array<std::uint8_t, 8> out{};
    for (int i = 0; i < 4; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seconds >> (24 - 8 * i));
        out[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(fraction >> (24 - 8 * i));
    }
    return out;
}

std::uint64_t decode_capture_time(const std::uint8_t* data) {
    std::uint64_t seconds = 0;
    std::uint64_t fraction = 0;
    for (int i = 0; i < 4; ++i) {
        seconds = (seconds << 8) | data[i];
        fraction = (fraction << 8) | data[4 + i];
    }
    // fraction < 2^32, so fraction * 10^9 < 2^62: no overflow before the shift.
    return seconds * kNsPerSecond + ((fraction * kNsPerSecond) >> 32);
}

std::array<std::uint8_t, 8> shift_capture_time_seconds(const std::uint8_t* data,
                                                       std::uint32_t seconds) {
    std::uint32_t moved = 0;
    for (int i = 0; i < 4; ++i) moved = (moved << 8) | data[i];
    moved += seconds; // unsigned: wraps modulo 2^32
    std::array<std::uint8_t, 8> out{};
    for (int i = 0; i < 4; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(moved >> (24 - 8 * i));
        out[static_cast<std::size_t>(4 + i)] = data[4 + i];
    }
    return out;
}

std::uint64_t unix_ns_from_abs_capture_time(const std::uint8_t* data) {
    return decode_capture_time(shift_capture_time_seconds(data, 0u - kNtpUnixOffset).data());
}

std::optional<std::uint64_t> interpolate_capture_time(std::uint64_t stamped_ns,
                                                      std::uint32_t stamped_rtp, std::uint32_t rtp,
                                                      std::uint32_t clock_rate) {
    if (clock_rate == 0) return std::nullopt;
    const auto ticks = static_cast<std::int32_t>(rtp - stamped_rtp); // modulo 2^32, signed
    const std::int64_t limit = std::int64_t{clock_rate} * kMaxInterpolationSeconds;
    if (ticks > limit || ticks < -limit) return std::nullopt;
    // |ticks| < 2^31, so ticks * 10^9 stays below 2^61.
    const std::int64_t offset =
        std::int64_t{ticks} * static_cast<std::int64_t>(kNsPerSecond) / std::int64_t{clock_rate};
    if (offset < 0 && static_cast<std::uint64_t>(-offset) > stamped_ns) return std::nullopt;
    return stamped_ns + static_cast<std::uint64_t>(offset); // unsigned wrap adds a negative
}

} // namespace vv::pipeline
