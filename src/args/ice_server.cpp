// SPDX-License-Identifier: MIT
// ICE server URL parsing and the URIs given to webrtcbin. Pure; any thread.
#include "args/ice_server.hpp"

#include "common/ascii.hpp"

#include <charconv>

namespace vv::args {

using common::err;

namespace {

constexpr std::uint16_t kStunPort = 3478; // also TURN's
constexpr std::uint16_t kTurnsPort = 5349;

std::string refused(std::string_view url, std::string_view why) {
    return "ICE server URL '" + std::string(url) + "': " + std::string(why);
}

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_host_char(char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_'; }

bool is_ipv6_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
           c == '.';
}

const char* scheme_text(IceScheme s) {
    switch (s) {
    case IceScheme::Stun: return "stun";
    case IceScheme::Turn: return "turn";
    case IceScheme::Turns: return "turns";
    }
    return "stun";
}

std::string host_port(const IceUrl& url) { return url.host + ":" + std::to_string(url.port); }

} // namespace

common::Result<IceUrl, std::string> parse_ice_url(std::string_view url) {
    IceUrl out;
    const auto colon = url.find(':');
    const auto scheme = common::ascii_lower(url.substr(0, colon));
    if (colon == std::string_view::npos ||
        (scheme != "stun" && scheme != "turn" && scheme != "turns"))
        return err(refused(url, "unknown scheme (expected stun:, turn: or turns:)"));
    out.scheme = scheme == "stun"   ? IceScheme::Stun
                 : scheme == "turn" ? IceScheme::Turn
                                    : IceScheme::Turns;
    out.port = out.scheme == IceScheme::Turns ? kTurnsPort : kStunPort;
    out.tcp = out.scheme == IceScheme::Turns;
    auto rest = url.substr(colon + 1);
    if (rest.starts_with("//"))
        return err(refused(url, "write the host right after the scheme, without '//'"));

    const auto question = rest.find('?');
    const auto query =
        question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
    auto authority = rest.substr(0, question);
    if (authority.find('@') != std::string_view::npos)
        return err(refused(url, "user information belongs in username and credential"));

    std::string_view port_text;
    bool has_port = false;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return err(refused(url, "unclosed '[' in the host"));
        const auto inner = authority.substr(1, close - 1);
        if (inner.empty()) return err(refused(url, "missing host"));
        for (char c : inner)
            if (!is_ipv6_char(c)) return err(refused(url, "bad IPv6 address in the host"));
        out.host = std::string(authority.substr(0, close + 1));
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return err(refused(url, "unexpected text after the host"));
            has_port = true;
            port_text = after.substr(1);
        }
    } else {
        const auto port_colon = authority.find(':');
        if (port_colon != authority.rfind(':'))
            return err(refused(url, "bad host (an IPv6 address goes in brackets)"));
        out.host = std::string(authority.substr(0, port_colon));
        if (port_colon != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(port_colon + 1);
        }
        if (out.host.empty()) return err(refused(url, "missing host"));
        for (char c : out.host)
            if (!is_host_char(c))
                return err(refused(url, "bad host (an IPv6 address goes in brackets)"));
    }
    if (has_port) {
        unsigned value = 0;
        const auto* end = port_text.data() + port_text.size();
        const auto [ptr, ec] = std::from_chars(port_text.data(), end, value);
        if (port_text.empty() || ec != std::errc() || ptr != end || value == 0 || value > 65535)
            return err(refused(url, "bad port '" + std::string(port_text) + "' (1 to 65535)"));
        out.port = static_cast<std::uint16_t>(value);
    }

    if (question == std::string_view::npos) return out;
    if (out.scheme == IceScheme::Stun) return err(refused(url, "a stun URL takes no query"));
    const auto q = common::ascii_lower(query);
    if (q == "transport=tcp") {
        out.tcp = true;
    } else if (q == "transport=udp") {
        if (out.scheme == IceScheme::Turns)
            return err(refused(url, "turns runs over TLS on TCP: transport=udp is not possible"));
    } else {
        return err(refused(url, "unknown query '" + std::string(query) +
                                    "' (only transport=udp or transport=tcp)"));
    }
    return out;
}

common::Result<std::vector<IceUrl>, std::string> parse_ice_server(const IceServer& server) {
    if (server.urls.empty()) return err(std::string("IceServer: urls is empty"));
    std::vector<IceUrl> out;
    for (const auto& text : server.urls) {
        auto url = parse_ice_url(text);
        if (!url) return err(std::move(url).error());
        if (url->scheme != IceScheme::Stun && (!server.username || !server.credential))
            return err("IceServer: TURN URL '" + text + "' needs a username and a credential");
        out.push_back(std::move(*url));
    }
    return out;
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

std::string webrtcbin_stun_uri(const IceUrl& url) { return "stun://" + host_port(url); }

std::string webrtcbin_turn_uri(const IceUrl& url, std::string_view username,
                               std::string_view credential) {
    return std::string(scheme_text(url.scheme)) + "://" + percent_encode(username) + ":" +
           percent_encode(credential) + "@" + host_port(url) +
           (url.tcp ? "?transport=tcp" : "?transport=udp");
}

std::string ice_url_text(const IceUrl& url) {
    std::string out = std::string(scheme_text(url.scheme)) + ":" + host_port(url);
    if (url.scheme == IceScheme::Turn) out += url.tcp ? "?transport=tcp" : "?transport=udp";
    return out;
}

} // namespace vv::args
