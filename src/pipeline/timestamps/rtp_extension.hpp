// SPDX-License-Identifier: MIT
// The capture-time RTP header extension payload: 8 bytes laid out as an NTP timestamp whose
// seconds count from the epoch of the value (Unix for values created here). Pure functions.
#pragma once

#include <array>
#include <cstdint>

namespace vv::pipeline {

inline constexpr std::uint8_t kCaptureTimeExtensionId = 1;

// The standard absolute capture time (a browser reads it), declared in WHIP offers under
// kAbsCaptureTimeOfferId; its 8 bytes are an NTP timestamp counted from 1900.
inline constexpr const char* kAbsCaptureTimeUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time";
inline constexpr std::uint8_t kAbsCaptureTimeOfferId = 2;

std::array<std::uint8_t, 8> encode_capture_time(std::uint64_t ns);
std::uint64_t decode_capture_time(const std::uint8_t* data); // reads 8 bytes

} // namespace vv::pipeline
