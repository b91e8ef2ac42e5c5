// SPDX-License-Identifier: MIT
// WHIP session set-up for one webrtcbin: ICE-agent tuning, offer (once the sink pad has caps),
// gathering, one HTTP POST, the answer, and the connection wait. Blocks the calling thread until
// connected, failed or stopped; takes no lock of the stream.
#pragma once

#include "common/result.hpp"
#include "pipeline/pipeline_config.hpp"

#include <gst/gst.h>
#include <optional>
#include <stop_token>
#include <string>

namespace vv::whip {

// The server's session resource, for the DELETE that ends it.
struct WhipSession {
    std::string resource_url; // Location of the 2xx answer resolved against the request URL; empty
                              // when none
    std::optional<std::string> token; // sent again as "Authorization: Bearer …" with the DELETE
};

inline constexpr const char* kNegotiationStopped = "negotiation stopped";

// Blocks until connected or failed. Every wait (offer, gathering, HTTP, connection) also ends
// within ~50 ms when `stop` is requested; the result is then the error kNegotiationStopped.
// `webrtcbin` is borrowed for the call; the connection handlers it installs stay on the element.
common::Result<WhipSession, std::string>
negotiate_whip(GstElement* webrtcbin, const std::string& endpoint,
               const std::optional<std::string>& token,
               const std::optional<std::string>& stun_server, pipeline::Seconds disconnect_grace,
               std::stop_token stop);

// HTTP DELETE of the session resource with the same Authorization; at most 2 s; no-op when
// resource_url is empty; failures logged at debug and otherwise ignored.
void end_session(const WhipSession& session);

// Initialises the HTTP client for the process; call at import, before any thread starts.
void global_init();

} // namespace vv::whip
