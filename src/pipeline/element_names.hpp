// SPDX-License-Identifier: MIT
// Fixed element names by which the builders and the runtime find each other's elements.
#pragma once

#include <cstddef>
#include <string>

namespace vv::pipeline::names {

// An element created under one of these names is found with the same constant, so both sides must
// use it.
inline constexpr const char* kPipeline = "pipeline";
inline constexpr const char* kSrcBin = "src_bin";
inline constexpr const char* kTeeRaw = "tee_raw";
inline constexpr const char* kTeeEnc = "tee_enc";
inline constexpr const char* kEncodeQueue = "encode_queue";
inline constexpr const char* kEncoder = "encoder";
inline constexpr const char* kAppSrc = "appsrc";
inline constexpr const char* kAppSink = "appsink";
inline constexpr const char* kAppSinkEncoded = "appsink_encoded";
inline constexpr const char* kUdpRtpBin = "udp_rtpbin";
inline constexpr const char* kVideoRtpFilter = "video_rtp_filter";
inline constexpr const char* kRawVideoFilter = "raw_video_filter";
inline constexpr const char* kBranchPrefix = "branch_";

// Spells out "branch_" itself rather than using kBranchPrefix, so the two must change together.
// For example, branch_name(2) gives "branch_2".
inline std::string branch_name(std::size_t i) { return "branch_" + std::to_string(i); }
// The index keeps names distinct, for example "sink_bin_0" and "sink_bin_1". gst_bin_add refuses a
// second child with a name already taken.
inline std::string sink_bin_name(std::size_t i) { return "sink_bin_" + std::to_string(i); }
inline std::string webrtcbin_name(std::size_t i) { return "webrtcbin_" + std::to_string(i); }

} // namespace vv::pipeline::names
