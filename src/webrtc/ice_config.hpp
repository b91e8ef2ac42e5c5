// SPDX-License-Identifier: MIT
// The ICE configuration of one WHIP sink given to its webrtcbin: the STUN server, TURN servers
// (the sink's own and those the endpoint names in Link headers) and the relay-only policy.
// Runs on the negotiating thread.
#pragma once

#include "args/types.hpp"

#include <gst/gst.h>
#include <optional>
#include <string>
#include <vector>

namespace vv::webrtc {

struct IceConfig {
    std::optional<std::string> stun_server; // Sink.whip's stun_server, given to webrtcbin unchanged
    std::vector<args::IceServer> servers;   // already checked (args::parse_ice_server)
    bool relay_only = false;
};

inline constexpr const char* kRelayOnlyWithoutTurn =
    "[WHIP] relay_only without TURN servers: only TURN servers the endpoint names in Link "
    "headers can connect";

IceConfig ice_config_of(const args::sink::Whip& whip);

// The credentials of `config`: texts to keep out of every error and log line, like the token.
std::vector<std::string> ice_secrets(const IceConfig& config);

// Before the offer: sets "stun-server" (stun_server, else the first stun: URL; webrtcbin takes
// one), adds every TURN URL through "add-turn-server", and with relay_only sets
// "ice-transport-policy" to relay. `webrtcbin` is borrowed.
void configure_ice(GstElement* webrtcbin, const IceConfig& config);

// Adds the TURN servers the endpoint named to webrtcbin; STUN servers are passed over (webrtcbin
// has one, already in use). Returns how many were added.
std::size_t add_endpoint_turn_servers(GstElement* webrtcbin,
                                      const std::vector<args::IceServer>& servers);

} // namespace vv::webrtc
