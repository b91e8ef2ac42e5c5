// SPDX-License-Identifier: MIT
// The capture-time RTP header extension payload: 8 bytes laid out as an NTP timestamp whose
// seconds count from the epoch of the value (Unix for values created here). Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace vv::pipeline {

inline constexpr std::uint8_t kCaptureTimeExtensionId = 1;

// The standard absolute capture time (a browser reads it), declared in WHIP offers under
// kAbsCaptureTimeOfferId; its 8 bytes are an NTP timestamp counted from 1900.
inline constexpr const char* kAbsCaptureTimeUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time";
inline constexpr std::uint8_t kAbsCaptureTimeOfferId = 2;
// The ID a WHEP receive offer gives it (senders answer with the offer's IDs).
inline constexpr std::uint8_t kAbsCaptureTimeReceiveId = 3;

// Seconds between 1900-01-01 (NTP) and 1970-01-01 (Unix).
inline constexpr std::uint32_t kNtpUnixOffset = 2'208'988'800u;

std::array<std::uint8_t, 8> encode_capture_time(std::uint64_t ns);
std::uint64_t decode_capture_time(const std::uint8_t* data); // reads 8 bytes

// The 8 bytes with their seconds moved by `seconds`, modulo 2^32 as NTP seconds wrap.
std::array<std::uint8_t, 8> shift_capture_time_seconds(const std::uint8_t* data,
                                                       std::uint32_t seconds);
// An absolute-capture-time value (NTP seconds from 1900, wrapping in 2036, and fraction) as
// Unix-epoch ns; valid from 1970 to 2106. Reads 8 bytes.
std::uint64_t unix_ns_from_abs_capture_time(const std::uint8_t* data);

// Beyond this distance in RTP time from a stamped packet a capture time is not interpolated:
// senders that stamp only some packets do so about once a second, so a stamp this old means the
// sender has stopped stamping (or the stamp was a stray packet's), and the two clocks drift.
inline constexpr std::uint32_t kMaxInterpolationSeconds = 5;

// The capture time of a packet with RTP timestamp `rtp`, from a packet of the same sender
// stamped `stamped_ns` at RTP timestamp `stamped_rtp`: stamped_ns + (rtp - stamped_rtp) /
// clock_rate, the difference taken modulo 2^32 as a signed value. None for a clock rate of 0,
// a distance beyond kMaxInterpolationSeconds or a time before 1970.
std::optional<std::uint64_t> interpolate_capture_time(std::uint64_t stamped_ns,
                                                      std::uint32_t stamped_rtp, std::uint32_t rtp,
                                                      std::uint32_t clock_rate);

} // namespace vv::pipeline
