// SPDX-License-Identifier: MIT
// Reading the selected candidate pair out of webrtcbin's statistics. The reply arrives on one of
// webrtcbin's threads and is handed over through a one-shot slot.
#include "webrtc/candidate_stats.hpp"

#include "common/gst_ref.hpp"
#include "webrtc/stats_request.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace vv::webrtc {

namespace {

// A field held as a string or as an enumeration, as its text ("" when absent).
std::string text_field(const GstStructure* s, const char* name) {
    const GValue* v = gst_structure_get_value(s, name);
    if (!v) return {};
    if (G_VALUE_HOLDS_STRING(v)) return g_value_get_string(v) ? g_value_get_string(v) : "";
    if (G_VALUE_HOLDS_ENUM(v)) {
        common::GCharPtr text(gst_value_serialize(v));
        return text ? text.get() : "";
    }
    return {};
}

// The short forms of candidate types; the spelled-out ones are mapped to them.
std::optional<std::string> candidate_type(const GstStructure* s) {
    const auto t = text_field(s, "candidate-type");
    if (t == "host" || t == "srflx" || t == "prflx" || t == "relay") return t;
    if (t == "server-reflexive") return "srflx";
    if (t == "peer-reflexive") return "prflx";
    if (t == "relayed") return "relay";
    return std::nullopt;
}

// How a relay candidate reaches its TURN server. The agent may say so itself; GStreamer 1.22
// says "none" and names only the server's address ("url"), so the configured servers of that
// address tell, and where none has it, all configured servers when they agree.
std::optional<std::string> relay_transport(const GstStructure* s,
                                           const std::vector<TurnRoute>& routes) {
    auto said = text_field(s, "relay-protocol");
    if (said == "udp" || said == "tcp" || said == "tls") return said;
    const auto server = text_field(s, "url");
    const auto agreed = [&](bool only_server) -> std::optional<std::string> {
        std::optional<std::string> found;
        for (const auto& r : routes) {
            if (only_server && r.host != server) continue;
            if (found && *found != r.transport) return std::nullopt;
            found = r.transport;
        }
        return found;
    };
    const bool known = std::any_of(routes.begin(), routes.end(),
                                   [&](const TurnRoute& r) { return r.host == server; });
    return agreed(known);
}

std::optional<std::string> local_transport(const GstStructure* s,
                                           const std::vector<TurnRoute>& routes) {
    if (candidate_type(s) == "relay")
        if (auto relay = relay_transport(s, routes)) return relay;
    auto protocol = text_field(s, "protocol");
    if (protocol.empty()) return std::nullopt;
    return protocol;
}

} // namespace

CandidatePath read_candidate_path(const GstStructure* reply, const std::vector<TurnRoute>& routes) {
    CandidatePath out;
    if (!reply) return out;
    std::vector<const GstStructure*> pairs, locals, remotes;
    std::string selected; // the transport's selected pair, where it names one
    for (const GstStructure* s : stats_entries(reply)) {
        if (gst_structure_has_name(s, "candidate-pair")) pairs.push_back(s);
        if (gst_structure_has_name(s, "local-candidate")) locals.push_back(s);
        if (gst_structure_has_name(s, "remote-candidate")) remotes.push_back(s);
        if (gst_structure_has_name(s, "transport") &&
            gst_structure_has_field(s, "selected-candidate-pair-id"))
            selected = text_field(s, "selected-candidate-pair-id");
    }
    // The pair names its two candidates by id, searched among both kinds: GStreamer 1.22 files
    // each candidate under the other kind's name. A reply without ids reports the selected
    // pair's candidates only, one of each.
    const GstStructure* local = locals.size() == 1 ? locals.front() : nullptr;
    const GstStructure* remote = remotes.size() == 1 ? remotes.front() : nullptr;
    std::vector<const GstStructure*> all = locals;
    all.insert(all.end(), remotes.begin(), remotes.end());
    const auto by_id = [&all](const std::string& id) {
        for (const auto* s : all)
            if (text_field(s, "id") == id) return s;
        return static_cast<const GstStructure*>(nullptr);
    };
    for (const auto* pair : pairs) {
        if (!selected.empty() && text_field(pair, "id") != selected) continue;
        const auto local_id = text_field(pair, "local-candidate-id");
        const auto remote_id = text_field(pair, "remote-candidate-id");
        if (!local_id.empty()) local = by_id(local_id);
        if (!remote_id.empty()) remote = by_id(remote_id);
    }
    if (local) {
        out.local_type = candidate_type(local);
        out.transport = local_transport(local, routes);
    }
    if (remote) out.remote_type = candidate_type(remote);
    return out;
}

std::vector<TurnRoute> turn_routes(const std::vector<args::IceServer>& servers) {
    std::vector<TurnRoute> out;
    for (const auto& server : servers) {
        auto urls = args::parse_ice_server(server);
        if (!urls) continue;
        for (const auto& url : *urls) {
            if (url.scheme == args::IceScheme::Stun) continue;
            auto host = url.host;
            if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
            out.push_back({host, url.scheme == args::IceScheme::Turns ? "tls"
                                 : url.tcp                            ? "tcp"
                                                                      : "udp"});
        }
    }
    return out;
}

CandidatePath query_candidate_path(GstElement* webrtcbin, std::chrono::milliseconds wait,
                                   const std::vector<TurnRoute>& routes) {
    StatsRequest request(webrtcbin);
    std::optional<common::StructurePtr> reply;
    if (request.wait(wait, {}, reply) != WaitStatus::Value) return {};
    return read_candidate_path(reply->get(), routes);
}

} // namespace vv::webrtc
