// SPDX-License-Identifier: MIT
// Location resolution against the endpoint, and the origin comparison that decides who sees the
// bearer token. Input: the endpoint URL up to the first "\n", then the Location value; without
// a "\n" the whole input is the Location and the endpoint is a fixed https URL.
//
// Properties:
// - a resolved Location is empty or an absolute http or https URL (it has an origin), and it
//   resolves to itself again, against the endpoint or against itself;
// - an empty Location, or an endpoint without an origin, resolves to nothing;
// - a reference that names neither scheme nor host ("/path", "?query", "#fragment") keeps the
//   endpoint's origin: a server cannot move the token elsewhere without naming the place;
// - origins are lower case, of http or https; same_origin is reflexive on every URL with an
//   origin, symmetric, and transitive across endpoint, Location and resolved URL.
#include "check.hpp"
#include "webrtc/url.hpp"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using vv::fuzz::printable;
using vv::fuzz::require;
using vv::webrtc::origin_of;
using vv::webrtc::resolve_location;
using vv::webrtc::same_origin;

constexpr const char* kDefaultEndpoint = "https://127.0.0.1:8443/whip/endpoint?room=1";

bool names_no_scheme_or_host(const std::string& ref) {
    if (ref.empty()) return false;
    if (ref[0] == '?' || ref[0] == '#') return true;
    return ref[0] == '/' && (ref.size() == 1 || (ref[1] != '/' && ref[1] != '\\'));
}

void check_origin(const std::string& url) {
    const auto origin = origin_of(url);
    if (!origin) return;
    require(origin->scheme == "http" || origin->scheme == "https", "origins are http or https",
            printable(url));
    for (char c : origin->scheme + origin->host)
        require(!std::isupper(static_cast<unsigned char>(c)), "origins are lower case",
                printable(url));
    require(same_origin(url, url), "same_origin is reflexive", printable(url));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = vv::fuzz::as_text(data, size);
    const auto nl = input.find('\n');
    const std::string base(nl == std::string_view::npos ? kDefaultEndpoint : input.substr(0, nl));
    const std::string location(nl == std::string_view::npos ? input : input.substr(nl + 1));
    // Both arrive as C strings in the client (libcurl's text); a NUL ends them there.
    if (base.find('\0') != std::string::npos || location.find('\0') != std::string::npos) return 0;
    const std::string detail =
        "endpoint '" + printable(base) + "' location '" + printable(location) + "'";

    const std::string resolved = resolve_location(base, location);
    if (location.empty() || !origin_of(base))
        require(resolved.empty(), "nothing to resolve, nothing resolved",
                detail + " gave '" + printable(resolved) + "'");
    if (!resolved.empty()) {
        require(origin_of(resolved).has_value(), "a resolved URL is http or https",
                detail + " gave '" + printable(resolved) + "'");
        require(resolve_location(base, resolved) == resolved &&
                    resolve_location(resolved, resolved) == resolved,
                "a resolved URL resolves to itself",
                detail + " gave '" + printable(resolved) + "'");
        if (names_no_scheme_or_host(location))
            require(same_origin(base, resolved), "a path-only reference keeps the origin",
                    detail + " gave '" + printable(resolved) + "'");
    }

    for (const auto* url : {&base, &location, &resolved}) check_origin(*url);
    require(same_origin(base, location) == same_origin(location, base), "same_origin is symmetric",
            detail);
    if (same_origin(base, resolved) && same_origin(resolved, location))
        require(same_origin(base, location), "same_origin is transitive", detail);
    return 0;
}
