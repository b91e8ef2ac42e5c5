// SPDX-License-Identifier: MIT
// ICE servers from an endpoint's Link headers: several headers and several links per header,
// quoted strings with commas, semicolons and escapes, other relations, and the links skipped.
#include "webrtc/ice_links.hpp"

#include <gtest/gtest.h>

namespace vv::webrtc {
namespace {

// One expected server: each parsed server must carry exactly this single URL.
struct Expected {
    std::string url;
    std::optional<std::string> username, credential;
};

// skipped counts ice-server links that were rejected and defaults to 0.
struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::vector<Expected> servers;
    std::size_t skipped = 0;
};

TEST(ParseIceLinks, ReadsEveryIceServerLink) {
    // Rules read from the rows: rel may be quoted or bare, matches case-insensitively and may list
    // several relations. Parameter names are case-insensitive, with blanks allowed around the
    // equals sign. Quoted values keep commas and semicolons and unescape backslash pairs. A link
    // with port 0, a TURN link without a credential, or a credential-type other than password is
    // skipped and counted. Text that is not a link is passed over without counting, and empty or
    // blank headers yield nothing.
    const Case cases[] = {
        {"one TURN link",
         {R"(<turn:turn.example.net?transport=udp>; rel="ice-server"; username="user"; )"
          R"(credential="myPassword"; credential-type="password")"},
         {{"turn:turn.example.net?transport=udp", "user", "myPassword"}}},
        {"several per header, several headers, STUN without credentials",
         {R"(<stun:stun.example.net>; rel="ice-server", <turn:t1:3478>; rel="ice-server"; )"
          R"(username="a"; credential="b")",
          R"(<turns:t2?transport=tcp>;rel=ice-server;username=c;credential=d)"},
         {{"stun:stun.example.net", std::nullopt, std::nullopt},
          {"turn:t1:3478", "a", "b"},
          {"turns:t2?transport=tcp", "c", "d"}}},
        {"quoted strings hold commas, semicolons, escapes",
         {R"(<turn:t>; rel="ice-server"; username="u,1;x"; credential="p\"q\\r, s")"},
         {{"turn:t", "u,1;x", "p\"q\\r, s"}}},
        {"other relations, a rel list, case and blanks",
         {R"(</whip/resource>; rel="self", <turn:t>;  REL = "foo ICE-SERVER" ; )"
          R"(Username = "u" ; Credential="p"  , <https://e/>; rel="next")"},
         {{"turn:t", "u", "p"}}},
        {"skipped: bad URL, TURN without credential, other credential type; the rest kept",
         {R"(<turn:t:0>; rel="ice-server"; username="u"; credential="p", )"
          R"(<turn:t2>; rel="ice-server"; username="u")",
          R"(<turn:t3>; rel="ice-server"; username="u"; credential="p"; credential-type="oauth")",
          R"(<stun:ok>; rel="ice-server")"},
         {{"stun:ok", std::nullopt, std::nullopt}},
         3},
        {"garbage between links is passed over",
         {R"(nonsense; rel="ice-server", <turn:t>; rel="ice-server"; username=u; credential=p)"},
         {{"turn:t", "u", "p"}}},
        {"no links", {"", " , "}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = parse_ice_links(c.headers);
        ASSERT_EQ(found.servers.size(), c.servers.size());
        for (std::size_t i = 0; i < c.servers.size(); ++i) {
            EXPECT_EQ(found.servers[i].urls, std::vector<std::string>{c.servers[i].url});
            EXPECT_EQ(found.servers[i].username, c.servers[i].username);
            EXPECT_EQ(found.servers[i].credential, c.servers[i].credential);
        }
        EXPECT_EQ(found.skipped.size(), c.skipped);
    }
}

// The reason quotes the URL and the unsupported type, but never the credential value.
TEST(ParseIceLinks, SkipReasonsNameTheUrlNotTheCredential) {
    const auto found =
        parse_ice_links({R"(<turn:t3>; rel="ice-server"; username="u"; credential="Sekr1t"; )"
                         R"(credential-type="oauth")"});
    ASSERT_EQ(found.skipped.size(), 1u);
    EXPECT_EQ(found.skipped[0],
              "ICE server URL 'turn:t3': credential-type 'oauth' is not supported");
}

} // namespace
} // namespace vv::webrtc
