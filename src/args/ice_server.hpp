// SPDX-License-Identifier: MIT
// ICE servers (STUN and TURN) as a WHIP sink is given them: their URL forms ("stun:host[:port]",
// "turn:host[:port][?transport=udp|tcp]", "turns:host[:port][?transport=tcp]"), the checks made
// when Python hands them over, and the URI forms webrtcbin takes. Pure; any thread.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vv::args {

struct IceServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<std::string> credential; // a secret: never shown, see ice_server_text
};

enum class IceScheme { Stun, Turn, Turns };

// One parsed URL. The host keeps IPv6 brackets ("[::1]"), as URIs need them.
struct IceUrl {
    IceScheme scheme = IceScheme::Stun;
    std::string host;
    std::uint16_t port = 0; // the scheme's default (3478, or 5349 for turns) when none was given
    bool tcp = false;       // TURN over TCP (always for turns: TLS runs over TCP)
};

// The URL in one of the three forms (the scheme in any case), or the user-facing reason it is
// refused, which quotes the URL.
common::Result<IceUrl, std::string> parse_ice_url(std::string_view url);

// Every URL of `server` parsed, with the checks that need the whole server: at least one URL,
// and a username and credential for TURN. The error is the user-facing reason.
common::Result<std::vector<IceUrl>, std::string> parse_ice_server(const IceServer& server);

// `text` with every character outside RFC 3986's unreserved set percent-encoded, so that a
// username or password holding ':', '@', '/' or '%' survives inside a URI's user information.
std::string percent_encode(std::string_view text);

// What webrtcbin takes: "stun://host:port" for its STUN server, and
// "turn(s)://user:password@host:port?transport=udp|tcp" for each TURN server (user and password
// percent-encoded).
std::string webrtcbin_stun_uri(const IceUrl& url);
std::string webrtcbin_turn_uri(const IceUrl& url, std::string_view username,
                               std::string_view credential);

// The URL as a user may see it in logs: "turn:host:port?transport=tcp", no credentials.
std::string ice_url_text(const IceUrl& url);

} // namespace vv::args
