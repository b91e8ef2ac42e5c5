// SPDX-License-Identifier: MIT
// The sink bin of each kind, named "sink_bin_{index}" with a ghost pad "sink".
#pragma once

#include "args/types.hpp"
#include "common/gst_ref.hpp"
#include "common/result.hpp"

#include <gst/gst.h>

#include <cstddef>
#include <vector>

namespace vv::pipeline {

using BinResult = common::Result<common::Ref<GstElement>>;

// "sink_bin_{index}" holding the elements linked in order, fed through the first one's "sink".
BinResult chained_sink_bin(std::size_t index, const std::vector<GstElement*>& elements);

BinResult build_fake_sink_bin(std::size_t index);
BinResult build_whip_sink_bin(const args::sink::Whip& s, args::Codec codec, std::size_t index);
BinResult build_udp_rtp_sink_bin(const args::sink::UdpRtp& s, args::Codec codec, bool live,
                                 std::size_t index);
BinResult build_udp_mpegts_sink_bin(const args::sink::UdpMpegTs& s, std::size_t index);
BinResult build_file_sink_bin(const args::sink::File& s, std::size_t index);
BinResult build_display_sink_bin(bool live, std::size_t index);
BinResult build_app_sink_bin(const args::sink::App& s, std::size_t index);
BinResult build_app_encoded_sink_bin(args::Codec codec, std::size_t index);

} // namespace vv::pipeline
