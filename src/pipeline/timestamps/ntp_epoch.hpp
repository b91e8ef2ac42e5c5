// SPDX-License-Identifier: MIT
// Moves the RTP session manager's reference timestamps from the NTP epoch (1900) to the Unix
// epoch (1970) used by every timestamp of this system. The probe runs on a streaming thread.
#pragma once

#include <cstdint>
#include <gst/gst.h>

namespace vv::pipeline {

// 1900-01-01 to 1970-01-01: 2,208,988,800 s.
inline constexpr std::uint64_t kNtpToUnixOffsetNs = 2'208'988'800ULL * 1'000'000'000ULL;

// A "timestamp/x-ntp" value at or above the offset is NTP-era and is moved to the Unix epoch.
// Smaller values cannot be NTP times after 1970 and are taken as Unix-epoch already (a sender
// whose reports carry Unix time); GStreamer's absent time stays absent.
std::uint64_t ntp_era_to_unix_ns(std::uint64_t timestamp);

// Rewrites, in place, every reference timestamp meta of the buffer whose caps are named
// "timestamp/x-ntp". Returns the buffer to use (made writable only when something changes).
GstBuffer* convert_ntp_reference_timestamps(GstBuffer* buffer);

// Installs the conversion on the pad for buffers and buffer lists; stays for the pad's life.
void add_ntp_epoch_probe(GstPad* pad);

} // namespace vv::pipeline
