// SPDX-License-Identifier: MIT
// The ICE servers a WHIP endpoint hands out in its reply's Link headers
// (`Link: <turn:host>; rel="ice-server"; username="u"; credential="p";
// credential-type="password"`). Pure parsing of header values; any thread.
#pragma once

#include "args/ice_server.hpp"

#include <string>
#include <vector>

namespace vv::webrtc {

struct IceLinks {
    std::vector<args::IceServer> servers; // one per usable link, in order
    // Why each other ice-server link was left out, quoting its URL (never its credential).
    std::vector<std::string> skipped;
};

// The values of every Link header of a reply, each holding one or more comma-separated links
// whose parameters are tokens or quoted strings. Links of other relations are ignored; an
// ice-server link is skipped when its URL is refused by parse_ice_url, its credential type is
// not "password", or it is a TURN link without username and credential.
IceLinks parse_ice_links(const std::vector<std::string>& link_values);

} // namespace vv::webrtc
