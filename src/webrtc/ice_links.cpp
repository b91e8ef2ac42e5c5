// SPDX-License-Identifier: MIT
// Link header parsing (links, parameters, quoted strings). Pure; any thread.
#include "webrtc/ice_links.hpp"

#include "common/ascii.hpp"

#include <optional>
#include <string_view>
#include <utility>

namespace vv::webrtc {

namespace {

struct Link {
    std::string target;
    std::vector<std::pair<std::string, std::string>> params; // names in lower case
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void skip_blanks(std::string_view& s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
}

// A quoted string at the front of `s` ('"' already there), with its backslash escapes undone.
std::string take_quoted(std::string_view& s) {
    std::string out;
    s.remove_prefix(1);
    while (!s.empty()) {
        const char c = s.front();
        s.remove_prefix(1);
        if (c == '"') break;
        if (c == '\\' && !s.empty()) {
            out += s.front();
            s.remove_prefix(1);
        } else {
            out += c;
        }
    }
    return out;
}

// Text up to (not including) any of `stops`, trimmed.
std::string take_until(std::string_view& s, std::string_view stops) {
    const auto end = s.find_first_of(stops);
    auto text = s.substr(0, end);
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    return std::string(common::ascii_trim(text));
}

// Every link of one header value. Malformed text is passed over up to the next link.
std::vector<Link> parse_links(std::string_view s) {
    std::vector<Link> links;
    while (true) {
        skip_blanks(s);
        while (!s.empty() && s.front() == ',') {
            s.remove_prefix(1);
            skip_blanks(s);
        }
        if (s.empty()) break;
        if (s.front() != '<') { // not a link: skip to the next comma outside quotes
            while (!s.empty() && s.front() != ',') {
                if (s.front() == '"')
                    take_quoted(s);
                else
                    s.remove_prefix(1);
            }
            continue;
        }
        Link link;
        const auto close = s.find('>');
        if (close == std::string_view::npos) break;
        link.target = std::string(common::ascii_trim(s.substr(1, close - 1)));
        s.remove_prefix(close + 1);
        while (true) {
            skip_blanks(s);
            if (s.empty() || s.front() != ';') break;
            s.remove_prefix(1);
            auto name = common::ascii_lower(take_until(s, "=;,"));
            std::string value;
            skip_blanks(s);
            if (!s.empty() && s.front() == '=') {
                s.remove_prefix(1);
                skip_blanks(s);
                value = !s.empty() && s.front() == '"' ? take_quoted(s) : take_until(s, ";,");
            }
            if (!name.empty()) link.params.emplace_back(std::move(name), std::move(value));
        }
        links.push_back(std::move(link));
        // Whatever else precedes the next comma is not part of a well-formed link: ignored.
        while (!s.empty() && s.front() != ',') s.remove_prefix(1);
    }
    return links;
}

// The first value of parameter `name` (RFC 8288: later occurrences are ignored).
std::optional<std::string> param(const Link& link, std::string_view name) {
    for (const auto& [n, v] : link.params)
        if (n == name) return v;
    return std::nullopt;
}

bool has_ice_server_rel(const Link& link) {
    auto rel = param(link, "rel");
    if (!rel) return false;
    std::string_view rest = *rel;
    while (!rest.empty()) { // a space-separated list of relation types
        const auto space = rest.find(' ');
        if (common::ascii_lower(rest.substr(0, space)) == "ice-server") return true;
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    return false;
}

} // namespace

IceLinks parse_ice_links(const std::vector<std::string>& link_values) {
    IceLinks out;
    for (const auto& value : link_values) {
        for (auto& link : parse_links(value)) {
            if (!has_ice_server_rel(link)) continue;
            auto url = args::parse_ice_url(link.target);
            if (!url) {
                out.skipped.push_back(std::move(url).error());
                continue;
            }
            const auto type = param(link, "credential-type");
            if (type && common::ascii_lower(*type) != "password") {
                out.skipped.push_back("ICE server URL '" + link.target + "': credential-type '" +
                                      *type + "' is not supported");
                continue;
            }
            args::IceServer server{
                {link.target}, param(link, "username"), param(link, "credential")};
            if (url->scheme == args::IceScheme::Stun) {
                server.username.reset(); // STUN needs no credentials
                server.credential.reset();
            } else if (!server.username || !server.credential) {
                out.skipped.push_back("ICE server URL '" + link.target +
                                      "': a TURN link needs a username and a credential");
                continue;
            }
            out.servers.push_back(std::move(server));
        }
    }
    return out;
}

} // namespace vv::webrtc
