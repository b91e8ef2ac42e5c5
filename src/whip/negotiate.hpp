// SPDX-License-Identifier: MIT
// WHIP session set-up for one webrtcbin. Blocks the calling thread until connected or failed.
#pragma once

#include "common/result.hpp"
#include "pipeline/pipeline_config.hpp"

#include <gst/gst.h>

#include <optional>
#include <string>

namespace vv::whip {

common::Result<void, std::string> negotiate_whip(GstElement* webrtcbin, const std::string& endpoint,
                                                 const std::optional<std::string>& token,
                                                 const std::optional<std::string>& stun_server,
                                                 pipeline::Seconds disconnect_grace);

} // namespace vv::whip
