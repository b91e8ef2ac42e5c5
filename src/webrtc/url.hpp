// SPDX-License-Identifier: MIT
// URL questions of the WHIP exchange: where a Location header points, and whether two URLs
// share an origin (scheme, host, port), which decides who may see the bearer token. Pure
// functions over libcurl's URL parser; any thread.
#pragma once

#include <optional>
#include <string>

namespace vv::webrtc {

// `location` resolved against `base` (relative references as RFC 3986 resolves them); empty
// when either cannot be parsed, when `location` is empty, or when the result is not http or
// https.
std::string resolve_location(const std::string& base, const std::string& location);

struct Origin {
    std::string scheme; // lower case
    std::string host;   // lower case
    unsigned port = 0;  // the scheme's default when the URL names none
    bool operator==(const Origin&) const = default;
};

// The origin of an absolute http or https URL; nullopt for anything else.
std::optional<Origin> origin_of(const std::string& url);

// True when both are http(s) URLs of the same origin.
bool same_origin(const std::string& a, const std::string& b);

} // namespace vv::webrtc
