// SPDX-License-Identifier: MIT
// ICE server URLs: the accepted forms with their defaults, the refused ones with their reasons,
// the server-wide checks, and the URIs webrtcbin gets (credentials percent-encoded).
#include "args/ice_server.hpp"

#include <gtest/gtest.h>
#include <string>

namespace vv::args {
namespace {

struct Accepted {
    std::string url;
    IceScheme scheme;
    std::string host;
    std::uint16_t port;
    bool tcp;
};

TEST(ParseIceUrl, ReadsSchemeHostPortAndTransport_ForAcceptedForms) {
    const Accepted cases[] = {
        {"stun:stun.example.net", IceScheme::Stun, "stun.example.net", 3478, false},
        {"stun:10.0.0.1:19302", IceScheme::Stun, "10.0.0.1", 19302, false},
        {"STUN:[2001:db8::1]:3479", IceScheme::Stun, "[2001:db8::1]", 3479, false},
        {"turn:turn.example.net", IceScheme::Turn, "turn.example.net", 3478, false},
        {"turn:turn.example.net:3480?transport=udp", IceScheme::Turn, "turn.example.net", 3480,
         false},
        {"turn:[::1]?transport=tcp", IceScheme::Turn, "[::1]", 3478, true},
        {"turn:h?TRANSPORT=TCP", IceScheme::Turn, "h", 3478, true},
        {"turns:turn.example.net", IceScheme::Turns, "turn.example.net", 5349, true},
        {"turns:turn.example.net:443?transport=tcp", IceScheme::Turns, "turn.example.net", 443,
         true},
        {"turn:h:65535", IceScheme::Turn, "h", 65535, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = parse_ice_url(c.url);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->scheme, c.scheme);
        EXPECT_EQ(r->host, c.host);
        EXPECT_EQ(r->port, c.port);
        EXPECT_EQ(r->tcp, c.tcp);
    }
}

TEST(ParseIceUrl, RefusesWithTheReason_ForBadForms) {
    const std::pair<std::string, std::string> cases[] = {
        {"http:h", "unknown scheme (expected stun:, turn: or turns:)"},
        {"stuns:h", "unknown scheme (expected stun:, turn: or turns:)"},
        {"turn.example.net", "unknown scheme (expected stun:, turn: or turns:)"},
        {"", "unknown scheme (expected stun:, turn: or turns:)"},
        {"turn:", "missing host"},
        {"turn::3478", "missing host"},
        {"stun:[]:3478", "missing host"},
        {"turn:?transport=udp", "missing host"},
        {"turn:h:", "bad port '' (1 to 65535)"},
        {"turn:h:0", "bad port '0' (1 to 65535)"},
        {"turn:h:65536", "bad port '65536' (1 to 65535)"},
        {"turn:h:34x", "bad port '34x' (1 to 65535)"},
        {"turn:h:-1", "bad port '-1' (1 to 65535)"},
        {"turns:h?transport=udp", "turns runs over TLS on TCP: transport=udp is not possible"},
        {"turn:h?transport=sctp", "unknown query 'transport=sctp' (only transport=udp or "
                                  "transport=tcp)"},
        {"stun:h?transport=udp", "a stun URL takes no query"},
        {"turn://h:3478", "write the host right after the scheme, without '//'"},
        {"turn:user:pw@h", "user information belongs in username and credential"},
        {"turn:2001:db8::1", "bad host (an IPv6 address goes in brackets)"},
        {"turn:[2001:db8::1", "unclosed '[' in the host"},
        {"turn:h/path", "bad host (an IPv6 address goes in brackets)"},
    };
    for (const auto& [url, why] : cases) {
        SCOPED_TRACE(url);
        auto r = parse_ice_url(url);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "ICE server URL '" + url + "': " + why);
    }
}

TEST(ParseIceServer, NeedsUrlsAndTurnCredentials) {
    EXPECT_EQ(parse_ice_server({}).error(), "IceServer: urls is empty");
    EXPECT_EQ(parse_ice_server({{"stun:h", "turn:h"}, "u", std::nullopt}).error(),
              "IceServer: TURN URL 'turn:h' needs a username and a credential");
    EXPECT_EQ(parse_ice_server({{"turns:h"}, std::nullopt, "p"}).error(),
              "IceServer: TURN URL 'turns:h' needs a username and a credential");
    // The first refused URL is the reason, even after good ones.
    EXPECT_EQ(parse_ice_server({{"stun:h", "turn:h:0"}, "u", "p"}).error(),
              "ICE server URL 'turn:h:0': bad port '0' (1 to 65535)");
    EXPECT_TRUE(parse_ice_server({{"stun:h"}, std::nullopt, std::nullopt}).ok());
    auto both = parse_ice_server({{"stun:h", "turn:h?transport=tcp"}, "u", "p"});
    ASSERT_TRUE(both.ok());
    EXPECT_EQ(both->size(), 2u);
}

IceUrl url_of(std::string_view text) {
    auto r = parse_ice_url(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? *r : IceUrl{};
}

TEST(WebrtcbinUris, CarryPercentEncodedCredentialsAndTheTransport) {
    EXPECT_EQ(percent_encode("az-AZ_09.~"), "az-AZ_09.~");
    EXPECT_EQ(percent_encode("a:b@c/d%e f+\xc3\xbc"), "a%3Ab%40c%2Fd%25e%20f%2B%C3%BC");
    const auto turn = url_of("turn:[::1]:3480");
    EXPECT_EQ(webrtcbin_turn_uri(turn, "1700000000:user@corp", "p@ss:w/rd"),
              "turn://1700000000%3Auser%40corp:p%40ss%3Aw%2Frd@[::1]:3480?transport=udp");
    EXPECT_EQ(webrtcbin_turn_uri(url_of("turns:t.example"), "u", "p"),
              "turns://u:p@t.example:5349?transport=tcp");
    EXPECT_EQ(webrtcbin_turn_uri(url_of("turn:t?transport=tcp"), "u", ""),
              "turn://u:@t:3478?transport=tcp");
    EXPECT_EQ(webrtcbin_stun_uri(url_of("stun:s.example")), "stun://s.example:3478");
    EXPECT_EQ(ice_url_text(turn), "turn:[::1]:3480?transport=udp");
    EXPECT_EQ(ice_url_text(url_of("turns:t")), "turns:t:5349");
}

} // namespace
} // namespace vv::args
