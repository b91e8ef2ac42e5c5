// SPDX-License-Identifier: MIT
// NTP-era to Unix-epoch conversion of the session manager's reference timestamps.
#include "pipeline/timestamps/ntp_epoch.hpp"

#include <limits>

namespace vv::pipeline {

std::uint64_t ntp_era_to_unix_ns(std::uint64_t timestamp) {
    constexpr auto kAbsent = std::numeric_limits<std::uint64_t>::max();
    if (timestamp == kAbsent || timestamp < kNtpToUnixOffsetNs) return timestamp;
    return timestamp - kNtpToUnixOffsetNs;
}

} // namespace vv::pipeline
