// SPDX-License-Identifier: MIT
// WHIP session set-up for one webrtcbin: ICE-agent tuning, offer (once the sink pad has caps),
// the HTTP POST with trickle ICE or the complete offer (see trickle.hpp), the answer, and the
// connection wait. Blocks the calling thread until
// connected, failed or stopped; takes no lock of the stream.
#pragma once

#include "common/result.hpp"
#include "pipeline/pipeline_config.hpp"
#include "webrtc/http_client.hpp"
#include "webrtc/ice_config.hpp"
#include "webrtc/receiver_reports.hpp"

#include <chrono>
#include <gst/gst.h>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace vv::webrtc {

// The server's session resource, for the DELETE that ends it.
struct WhipSession {
    std::string resource_url; // Location of the 2xx answer resolved against the request URL; empty
                              // when none
    // Sent again as "Authorization: Bearer …" with the DELETE; only when the resource shares the
    // endpoint's origin (scheme, host, port), the one the token was given for.
    std::optional<std::string> token;
    // The POST's connection, still open: the DELETE goes over it without a new handshake.
    SharedConnections connections;
};

// The session of `endpoint` at `resource_url`, carrying `token` only where it may go.
WhipSession make_session(const std::string& endpoint, const std::string& resource_url,
                         const std::optional<std::string>& token,
                         SharedConnections connections = {});

// What a successful negotiation leaves: the server's session (owned by the caller from now on:
// it must be ended once) and the receiver's liveness figures (null when they cannot be read).
struct Negotiated {
    WhipSession session;
    std::shared_ptr<ReceiverReports> receiver;
    // The ICE servers the endpoint named in Link headers (kept for the statistics, which tell
    // a relay's transport by its server).
    std::vector<args::IceServer> endpoint_ice_servers;
};

inline constexpr const char* kNegotiationStopped = "negotiation stopped";

// How long the offer waits for the first frame's caps: a bound, or (nullopt) until they come or
// the negotiation is stopped, for sources that only deliver when the application sends.
using CapsWait = std::optional<std::chrono::milliseconds>;

// Blocks until connected or failed. Every wait (caps, offer, gathering, HTTP, connection) also
// ends within ~50 ms when `stop` is requested; the result is then the error kNegotiationStopped.
// A server session answered with 2xx is ended (DELETE) on every failure after that point.
// `webrtcbin` is borrowed for the call; the connection handlers it installs stay on the element.
// `ice` is written into webrtcbin before the offer; TURN servers named by the endpoint's Link
// headers are added before the answer is applied.
common::Result<Negotiated, std::string>
negotiate_whip(GstElement* webrtcbin, const std::string& endpoint,
               const std::optional<std::string>& token, const IceConfig& ice,
               pipeline::Seconds disconnect_grace, CapsWait caps_wait, std::stop_token stop);

// The same exchange for a player (WHEP): a receive-only offer (webrtc/receive_side.hpp), made at
// once; an answer that would send anything but H.264 is refused; no media leaves webrtcbin
// before the sender's certificate is checked. Connected, liveness and the session's end are the
// publisher's.
common::Result<Negotiated, std::string>
negotiate_whep(GstElement* webrtcbin, const std::string& endpoint,
               const std::optional<std::string>& token, const IceConfig& ice,
               pipeline::Seconds disconnect_grace, std::stop_token stop);

// HTTP DELETE of the session resource; at most 2 s, and at most a short grace once `stop` is
// requested; no-op when resource_url is empty; failures logged at debug and otherwise ignored.
void end_session(const WhipSession& session, std::stop_token stop);

// Initialises the HTTP client for the process; call at import, before any thread starts.
void global_init();

} // namespace vv::webrtc
