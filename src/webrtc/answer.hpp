// SPDX-License-Identifier: MIT
// The checks a WHIP answer passes before it is applied: text that is SDP with a media description
// that accepts the video. Pure parsing of a server's bytes; any thread.
#pragma once

#include "common/gst_ref.hpp"
#include "common/result.hpp"

#include <chrono>
#include <cstdint>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <optional>
#include <string>
#include <string_view>

namespace vv::webrtc {

inline void free_description(GstWebRTCSessionDescription* d) {
    gst_webrtc_session_description_free(d);
}
using Description = common::Owned<GstWebRTCSessionDescription, free_description>;

// The answer as a session description of type answer, or why it is not one ("WHIP server answer
// is not SDP: …", "WHIP server answer declines the video (…)").
// `refused` is the direction that declines the media: "sendonly" for a publisher's offer,
// "recvonly" for a player's.
common::Result<Description, std::string> parse_answer(std::string_view text,
                                                      const char* refused = "sendonly");

// The ID the answer's first media gives the RTP header extension `uri` (its a=extmap line);
// nullopt when the receiver did not accept it, or the ID is not a one-byte one (1–14).
std::optional<std::uint8_t> extension_id(const GstSDPMessage* answer, std::string_view uri);

// Why the answer cannot be sent to as it stands: a payload type in its first media description
// that the offer's first media description gives another format (or none), e.g. "WHIP server
// answer uses payload type 100 for H264/90000, which the offer numbers 96". webrtcbin sends
// under the offer's numbers, so a receiver that renumbers would decode nothing. nullopt when
// every answered number means what the offer means.
std::optional<std::string> payload_type_mismatch(const GstSDPMessage* offer,
                                                 const GstSDPMessage* answer);

// Whether the answer's first media asks for NACKs (a=rtcp-fb:<pt> nack, without a further
// parameter) but accepts no retransmission format (rtx): retransmissions are sent only as RTX,
// so such a receiver's NACKs go unanswered.
bool nack_without_rtx(const GstSDPMessage* answer);

// The regular report interval the answer's first media declares (a=rtcp-fb:<pt or *> trr-int
// <ms>); the longest where several lines name one; nullopt without any.
std::optional<std::chrono::milliseconds> report_interval(const GstSDPMessage* answer);

} // namespace vv::webrtc
