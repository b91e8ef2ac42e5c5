// SPDX-License-Identifier: MIT
// The header extensions of WHIP sessions: only what the receiver accepted. The capture time our
// own extension (ID 1, Unix epoch) carries goes out as the standard absolute-capture-time
// extension in NTP form (counted from 1900) on the first packet of every frame, under the ID the
// receiver accepted; our own element never does. The probe runs on the streaming thread that
// feeds webrtcbin.
#pragma once

#include "pipeline/timestamps/rtp_extension.hpp"

#include <array>
#include <cstdint>
#include <gst/gst.h>
#include <optional>

namespace vv::pipeline {

// Our capture-time extension's 8 bytes (NTP layout, Unix seconds) as NTP-epoch bytes: the same
// instant, seconds moved to 1900 (modulo 2^32, as NTP seconds wrap).
std::array<std::uint8_t, 8> abs_capture_time_from_capture_time(const std::uint8_t* ours);

// Leaves on every packet passing `pad` only the header extensions a WHIP receiver accepted: our
// own capture-time element (ID 1), which no WHIP offer declares, is taken off, and with
// `abs_capture_time_id` (the ID the answer gave abs-capture-time) the absolute-capture-time
// element is added to the first packet of every frame (the first packet with a new RTP
// timestamp), made from the capture-time element the packet carried.
void add_whip_header_extensions(GstPad* pad, std::optional<std::uint8_t> abs_capture_time_id);

} // namespace vv::pipeline
