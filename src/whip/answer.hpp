// SPDX-License-Identifier: MIT
// The checks a WHIP answer passes before it is applied: text that is SDP with a media description
// that accepts the video. Pure parsing of a server's bytes; any thread.
#pragma once

#include "common/gst_ref.hpp"
#include "common/result.hpp"

#include <gst/webrtc/webrtc.h>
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

} // namespace vv::whip
