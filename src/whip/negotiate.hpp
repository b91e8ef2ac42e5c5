// SPDX-License-Identifier: MIT
// WHIP session set-up for one webrtcbin, and the end of the session on the server.
// negotiate_whip blocks the calling thread until connected, failed or stopped.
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
    std::string resource_url;         // Location of the answer, resolved; empty when none
    std::optional<std::string> token; // sent again with the DELETE
};

inline constexpr const char* kNegotiationStopped = "negotiation stopped";

// Every wait also ends when `stop` is requested; the error is then kNegotiationStopped.
common::Result<WhipSession, std::string>
negotiate_whip(GstElement* webrtcbin, const std::string& endpoint,
               const std::optional<std::string>& token, const std::optional<std::string>& stun_server,
               pipeline::Seconds disconnect_grace, std::stop_token stop);

// HTTP DELETE of the session resource (at most 2 s); no-op without a resource URL.
void end_session(const WhipSession& session);

} // namespace vv::whip
