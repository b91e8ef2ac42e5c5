// SPDX-License-Identifier: MIT
// Placeholder until the capture-time extension lands (issue 3).
#include "pipeline/rtp_extension.hpp"

namespace vv::pipeline {
std::array<std::uint8_t, 8> encode_capture_time(std::uint64_t) { return {}; }
std::uint64_t decode_capture_time(const std::uint8_t*) { return 0; }
} // namespace vv::pipeline
