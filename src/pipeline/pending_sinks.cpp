// SPDX-License-Identifier: MIT
// Sink kinds not built yet (issue 4): each fails with a build error naming its kind.
#include "pipeline/sink_kinds.hpp"

#include <string>

namespace vv::pipeline {
namespace {
BinResult pending(const char* kind) {
    return common::err(std::string("sink kind ") + kind + " is not available yet");
}
} // namespace
BinResult build_whip_sink_bin(const args::sink::Whip&, args::Codec, std::size_t) { return pending("whip"); }
BinResult build_udp_rtp_sink_bin(const args::sink::UdpRtp&, args::Codec, bool, std::size_t) { return pending("udp-rtp"); }
BinResult build_udp_mpegts_sink_bin(const args::sink::UdpMpegTs&, std::size_t) { return pending("udp-mpegts"); }
BinResult build_file_sink_bin(const args::sink::File&, std::size_t) { return pending("file"); }
BinResult build_display_sink_bin(bool, std::size_t) { return pending("display"); }
BinResult build_app_sink_bin(const args::sink::App&, std::size_t) { return pending("app"); }
BinResult build_app_encoded_sink_bin(args::Codec, std::size_t) { return pending("app-encoded"); }
} // namespace vv::pipeline
