// SPDX-License-Identifier: MIT
// Sources receiving over UDP: RTP and MPEG-TS. Building thread only.
#pragma once

#include "args/types.hpp"
#include "common/gst_ref.hpp"
#include "common/result.hpp"

#include <gst/gst.h>

namespace vv::pipeline {

common::Result<common::Ref<GstElement>> build_udp_rtp_src_bin(const args::src::UdpRtp& s,
                                                              args::Codec codec);
common::Result<common::Ref<GstElement>> build_udp_mpegts_src_bin(const args::src::UdpMpegTs& s,
                                                                 args::Codec codec);

} // namespace vv::pipeline
