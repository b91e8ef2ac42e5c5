// SPDX-License-Identifier: MIT
// The epoch of the RTP session manager's reference timestamps: NTP (1900) where a sender's
// reports carry NTP time, moved to the Unix epoch (1970) used by every timestamp here. Pure.
#pragma once

#include <cstdint>

namespace vv::pipeline {

// 1900-01-01 to 1970-01-01: 2,208,988,800 s.
inline constexpr std::uint64_t kNtpToUnixOffsetNs = 2'208'988'800ULL * 1'000'000'000ULL;

// A "timestamp/x-ntp" value at or above the offset is NTP-era and is moved to the Unix epoch.
// Smaller values cannot be NTP times after 1970 and are taken as Unix-epoch already (a sender
// whose reports carry Unix time); GStreamer's absent time (all ones) stays absent.
std::uint64_t ntp_era_to_unix_ns(std::uint64_t timestamp);

} // namespace vv::pipeline
