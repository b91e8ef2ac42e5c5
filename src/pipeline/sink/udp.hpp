// SPDX-License-Identifier: MIT
// The UDP sinks: RTP through rtpbin with RTCP on port + 1, and MPEG-TS. Building thread only.
#pragma once

#include "args/types.hpp"
#include "pipeline/sink/sink_bin.hpp"

#include <cstddef>

namespace vv::pipeline {

BinResult build_udp_rtp_sink_bin(const args::sink::UdpRtp& s, args::Codec codec, bool live,
                                 std::size_t index);
BinResult build_udp_mpegts_sink_bin(const args::sink::UdpMpegTs& s, std::size_t index);

} // namespace vv::pipeline
