// SPDX-License-Identifier: MIT
// The checks a WHIP answer passes before it is applied: text that is SDP with a media description
// that accepts the video. Pure parsing of a server's bytes; any thread.
#pragma once

#include "common/gst_ref.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <optional>
#include <string>
#include <string_view>

namespace vv::whip {

inline void free_description(GstWebRTCSessionDescription* d) {
    gst_webrtc_session_description_free(d);
}
using Description = common::Owned<GstWebRTCSessionDescription, free_description>;

// The answer as a session description of type answer, or why it is not one ("WHIP server answer
// is not SDP: …", "WHIP server answer declines the video (…)").
common::Result<Description, std::string> parse_answer(std::string_view text);

// The ID the answer's first media gives the RTP header extension `uri` (its a=extmap line);
// nullopt when the receiver did not accept it, or the ID is not a one-byte one (1–14).
std::optional<std::uint8_t> extension_id(const GstSDPMessage* answer, std::string_view uri);

} // namespace vv::whip
