// SPDX-License-Identifier: MIT
// Writing the ICE configuration into webrtcbin. Runs on the negotiating thread.
#include "webrtc/ice_config.hpp"

#include "common/log.hpp"

namespace vv::webrtc {

using common::Level;
using common::Target;

namespace {

// Adds every TURN URL of `server` (an already checked server); returns how many webrtcbin took.
std::size_t add_turn(GstElement* webrtcbin, const args::IceServer& server) {
    // Parsed again to get the URLs; a server refused here is logged and counts as none added,
    // which covers the servers configure_ice skipped without a word.
    auto urls = args::parse_ice_server(server);
    if (!urls) {
        VV_LOG(Target::Whip, Level::Warn, "[WHIP] ICE server not used: {}", urls.error());
        return 0;
    }
    std::size_t added = 0;
    for (const auto& url : *urls) {
        // STUN URLs are left to configure_ice, which sets webrtcbin's single stun-server.
        if (url.scheme == args::IceScheme::Stun) continue;
        // Both username and credential are dereferenced unchecked, so every server with a TURN URL
        // must carry them.
        const auto uri = args::webrtcbin_turn_uri(url, *server.username, *server.credential);
        // Stays FALSE unless the signal's handler accepts the URI, so a refusal is counted as not
        // added.
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtcbin, "add-turn-server", uri.c_str(), &ok);
        if (ok) {
            ++added;
            VV_LOG(Target::Whip, Level::Debug, "[WHIP] TURN server {}", args::ice_url_text(url));
        } else {
            VV_LOG(Target::Whip, Level::Warn, "[WHIP] webrtcbin refused the TURN server {}",
                   args::ice_url_text(url));
        }
    }
    return added;
}

} // namespace

IceConfig ice_config_of(const args::sink::Whip& whip) {
    // Fields in IceConfig's order: stun_server, servers, relay_only.
    return {whip.stun_server, whip.ice_servers, whip.relay_only};
}

std::vector<std::string> ice_secrets(const IceConfig& config) {
    std::vector<std::string> out;
    for (const auto& server : config.servers)
        if (server.credential && !server.credential->empty()) out.push_back(*server.credential);
    return out;
}

void configure_ice(GstElement* webrtcbin, const IceConfig& config) {
    // An explicit stun_server wins; otherwise the first stun: URL across the servers, in order, is
    // used. Example: with no stun_server and servers stun:a then stun:b, stun:a is set and stun:b
    // is logged as not used.
    std::optional<std::string> stun = config.stun_server;
    for (const auto& server : config.servers) {
        auto urls = args::parse_ice_server(server);
        if (!urls) continue; // reported by add_turn below
        for (const auto& url : *urls) {
            if (url.scheme != args::IceScheme::Stun) continue;
            if (!stun)
                stun = args::webrtcbin_stun_uri(url);
            else
                VV_LOG(Target::Whip, Level::Info,
                       "[WHIP] webrtcbin takes one STUN server: {} is not used",
                       args::ice_url_text(url));
        }
    }
    if (stun) g_object_set(webrtcbin, "stun-server", stun->c_str(), nullptr);
    std::size_t turn_servers = 0;
    for (const auto& server : config.servers) turn_servers += add_turn(webrtcbin, server);
    // relay_only still sets the policy when no TURN server was added, so this only logs.
    if (config.relay_only && turn_servers == 0)
        VV_LOG(Target::Whip, Level::Info, "{}", kRelayOnlyWithoutTurn);
    // The policy is the element's enumeration; set from its nick as with every other enum.
    if (config.relay_only)
        gst_util_set_object_arg(G_OBJECT(webrtcbin), "ice-transport-policy", "relay");
}

std::size_t add_endpoint_turn_servers(GstElement* webrtcbin,
                                      const std::vector<args::IceServer>& servers) {
    std::size_t added = 0;
    // Sums add_turn's count for each server; STUN URLs and refused servers add zero.
    for (const auto& server : servers) added += add_turn(webrtcbin, server);
    return added;
}

} // namespace vv::webrtc
