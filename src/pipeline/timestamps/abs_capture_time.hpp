// SPDX-License-Identifier: MIT
// The standard absolute-capture-time RTP header extension for WHIP sessions: the capture time
// our own extension (ID 1, Unix epoch) carries, written again in NTP form (counted from 1900) on
// the first packet of every frame, under the ID the receiver accepted. The probe runs on the
// streaming thread that feeds webrtcbin.
#pragma once

#include <array>
#include <cstdint>
#include <gst/gst.h>

namespace vv::pipeline {

// Seconds between 1900-01-01 (NTP) and 1970-01-01 (Unix).
inline constexpr std::uint32_t kNtpUnixOffset = 2'208'988'800u;

// Our capture-time extension's 8 bytes (NTP layout, Unix seconds) as NTP-epoch bytes: the same
// instant, seconds moved to 1900 (modulo 2^32, as NTP seconds wrap).
std::array<std::uint8_t, 8> abs_capture_time_from_capture_time(const std::uint8_t* ours);

// Adds the absolute-capture-time element with `id` to the first packet of every frame (the
// first packet with a new RTP timestamp) passing `pad`, from the packet's capture-time
// extension; packets without one pass unchanged.
void add_abs_capture_time_writer(GstPad* pad, std::uint8_t id);

} // namespace vv::pipeline
