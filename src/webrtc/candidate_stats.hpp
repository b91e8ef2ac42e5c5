// SPDX-License-Identifier: MIT
// The ICE path a WHIP sink's media takes: the types of the local and remote candidates of the
// selected pair and the transport of the local side, as webrtcbin's statistics report them.
// Any thread; the query waits briefly for webrtcbin's own thread.
#pragma once

#include "args/ice_server.hpp"

#include <chrono>
#include <gst/gst.h>
#include <optional>
#include <string>
#include <vector>

namespace vv::webrtc {

struct CandidatePath {
    std::optional<std::string> local_type;  // "host", "srflx", "prflx" or "relay"
    std::optional<std::string> remote_type; // the same
    // "udp", "tcp" or "tls": for a relay candidate, how we reach the TURN server.
    std::optional<std::string> transport;
};

// A configured TURN server as a relay candidate names it: its address (IPv6 without brackets)
// and how it is reached ("udp", "tcp" or "tls").
struct TurnRoute {
    std::string host;
    std::string transport;
};
std::vector<TurnRoute> turn_routes(const std::vector<args::IceServer>& servers);

// What a "get-stats" reply says about the selected candidate pair (nothing before one exists).
// `routes` tell a relay candidate's transport where the reply does not.
CandidatePath read_candidate_path(const GstStructure* reply,
                                  const std::vector<TurnRoute>& routes = {});

// Asks `webrtcbin` (borrowed) for its statistics and reads the path; an empty path when no reply
// comes within `wait`.
CandidatePath query_candidate_path(GstElement* webrtcbin, std::chrono::milliseconds wait,
                                   const std::vector<TurnRoute>& routes = {});

} // namespace vv::webrtc
