// SPDX-License-Identifier: MIT
// negotiate_whip and end_session. Runs on the thread that builds or rebuilds the pipeline;
// webrtcbin's promise callbacks and notify handlers hand values over through one-shot slots.
#include "webrtc/negotiate.hpp"

#include "common/gst_ref.hpp"
#include "common/log.hpp"
#include "pipeline/timestamps/abs_capture_time.hpp"
#include "pipeline/timestamps/rtp_extension.hpp"
#include "webrtc/answer.hpp"
#include "webrtc/connection_watch.hpp"
#include "webrtc/consent_freshness.hpp"
#include "webrtc/fingerprint.hpp"
#include "webrtc/http_client.hpp"
#include "webrtc/ice_links.hpp"
#include "webrtc/in_stream_retransmission.hpp"
#include "webrtc/inner_elements.hpp"
#include "webrtc/media_path.hpp"
#include "webrtc/one_shot.hpp"
#include "webrtc/receive_side.hpp"
#include "webrtc/redact.hpp"
#include "webrtc/trickle.hpp"
#include "webrtc/url.hpp"

#include <chrono>
#include <gst/webrtc/webrtc.h>
#include <utility>
#include <vector>

namespace vv::webrtc {

using common::err;
using common::Level;
using common::Target;
using namespace std::chrono_literals;

namespace {

constexpr auto kCapsPoll = 2ms; // the first frame's caps usually come a few ms after play
constexpr auto kOfferWait = 10s;
constexpr auto kConnectWait = 30s;
constexpr const char* kCanceled = "oneshot canceled";
constexpr const char* kNackWithoutRtx =
    "[WHIP] the receiver asks for retransmissions (nack) but declined their stream (rtx): "
    "lost packets are not sent again";
constexpr const char* kNackInStream =
    "[WHIP] the receiver asks for retransmissions (nack) but declined their stream (rtx): "
    "lost packets are sent again in the media stream";
constexpr const char* kNoSessionUrl = "[WHIP] the server's answer names no session URL "
                                      "(Location): this session cannot be ended from here";

using Promise = common::Ref<GstPromise>;

// What the create-offer promise delivers: the offer, or webrtcbin's error text.
struct OfferReply {
    Description offer;
    std::string error;
};
using OfferSlot = SenderSlot<OfferReply>;

bool runtime_writable(GObject* obj, const char* name) {
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(obj), name);
    return pspec &&
           (pspec->flags & (G_PARAM_WRITABLE | G_PARAM_CONSTRUCT_ONLY)) == G_PARAM_WRITABLE;
}

// No UPnP; fast check pacing, consent freshness (until the receiver's RTCP shows it is there)
// and keep-alive checks where the agent allows them.
void tune_ice_agent(GstElement* webrtcbin) {
    auto agent = nice_agent_of(webrtcbin);
    if (!agent) return;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent.get()), "upnp"))
        g_object_set(agent.get(), "upnp", FALSE, nullptr);
    if (set_consent_freshness(webrtcbin, true))
        VV_LOG(Target::Whip, Level::Debug,
               "[WHIP] ICE consent checks on until the receiver's first RTCP");
    else
        VV_LOG(Target::Whip, Level::Debug,
               "[WHIP] ICE agent has no consent-freshness setting, skipping");
    if (runtime_writable(agent.get(), "keepalive-conncheck"))
        g_object_set(agent.get(), "keepalive-conncheck", TRUE, nullptr);
    else
        VV_LOG(Target::Whip, Level::Info,
               "[WHIP] ICE agent keepalive-conncheck property is unavailable or not "
               "runtime-writable, skipping");
    // Connectivity checks every 5 ms (the lowest pace ICE allows) instead of libnice's 20:
    // the checks of a few host pairs then take a few ms instead of most of the connect time.
    if (runtime_writable(agent.get(), "stun-pacing-timer"))
        g_object_set(agent.get(), "stun-pacing-timer", 5u, nullptr);
    if (runtime_writable(agent.get(), "stun-max-retransmissions"))
        g_object_set(agent.get(), "stun-max-retransmissions", 3u, nullptr);
    else
        VV_LOG(Target::Whip, Level::Info,
               "[WHIP] ICE agent stun-max-retransmissions property is unavailable or not "
               "runtime-writable, skipping");
}

// True when webrtcbin has at least one sink pad and every sink pad carries fixed caps: only
// then does the offer describe the codec (its fmtp line).
bool sink_caps_fixed(GstElement* webrtcbin) {
    bool any = false;
    bool all_fixed = true;
    GST_OBJECT_LOCK(webrtcbin);
    for (GList* l = webrtcbin->sinkpads; l; l = l->next) {
        any = true;
        auto caps = common::Ref<GstCaps>::adopt(gst_pad_get_current_caps(GST_PAD(l->data)));
        if (!caps || !gst_caps_is_fixed(caps.get())) all_fixed = false;
    }
    GST_OBJECT_UNLOCK(webrtcbin);
    return any && all_fixed;
}

void on_offer_reply(GstPromise* promise, gpointer data) noexcept {
    // Taken out in every case: dropping it unsent tells the waiter the slot is closed.
    auto sender = static_cast<OfferSlot*>(data)->take();
    if (!sender || gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return;
    const GstStructure* reply = gst_promise_get_reply(promise); // transfer none
    if (!reply) return;
    OfferReply out;
    GstWebRTCSessionDescription* offer = nullptr;
    if (gst_structure_has_field_typed(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION))
        gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    out.offer = Description(offer);
    if (!offer) {
        GError* e = nullptr;
        if (gst_structure_has_field_typed(reply, "error", G_TYPE_ERROR))
            gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
        common::GErrorPtr error(e);
        out.error = std::string("create-offer failed: ") +
                    (error ? error->message : "no offer in the reply");
    }
    try {
        sender->send(std::move(out));
    } catch (...) {
    }
}

// A failed "set-remote-description" ends the connection wait at once with webrtcbin's reason.
struct RemoteApply {
    std::shared_ptr<ConnectionWatch> watch;
};
void on_remote_applied(GstPromise* promise, gpointer data) noexcept {
    auto* ctx = static_cast<RemoteApply*>(data);
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return;
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (!reply || !gst_structure_has_field_typed(reply, "error", G_TYPE_ERROR)) return;
    GError* e = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
    common::GErrorPtr error(e);
    try {
        if (auto sender = ctx->watch->connect_result.take())
            sender->send(std::string("WHIP answer could not be applied: ") +
                         (error ? error->message : "unknown error"));
    } catch (...) {
    }
}

// Owns a server session from its 2xx answer until the negotiation hands it over: every way out
// before that (a failure, a stop) ends it on the server.
class SessionGuard {
  public:
    SessionGuard(WhipSession session, std::stop_token stop)
        : session_(std::move(session)), stop_(std::move(stop)) {}
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;
    ~SessionGuard() {
        if (session_) end_session(*session_, stop_);
    }
    WhipSession release() { return *std::exchange(session_, std::nullopt); }

  private:
    std::optional<WhipSession> session_;
    std::stop_token stop_;
};

// The ICE servers of the reply's Link headers go to webrtcbin before the answer is applied;
// their credentials join `secrets`.
// Without trickle ICE the offer has already gone out, so relay candidates gathered from them now
// reach the endpoint only as peer-reflexive addresses of our checks, where the agent gathers
// them at all (see the README).
std::vector<args::IceServer> use_endpoint_ice_servers(GstElement* webrtcbin,
                                                      const std::vector<std::string>& links,
                                                      std::vector<std::string>& secrets) {
    if (links.empty()) return {};
    auto found = parse_ice_links(links);
    for (const auto& why : found.skipped)
        VV_LOG(Target::Whip, Level::Warn, "[WHIP] endpoint ICE server skipped: {}",
               redact(why, secrets));
    if (found.servers.empty()) return {};
    // Their credentials are as secret as the sink's own from here on.
    for (const auto& server : found.servers)
        if (server.credential && !server.credential->empty()) secrets.push_back(*server.credential);
    const auto added = add_endpoint_turn_servers(webrtcbin, found.servers);
    VV_LOG(Target::Whip, Level::Info,
           "[WHIP] the endpoint named {} ICE server(s) in Link headers; {} TURN server(s) added",
           found.servers.size(), added);
    return std::move(found.servers);
}

std::string caps_wait_text(std::chrono::milliseconds wait) {
    return common::format("no fixed caps on the webrtcbin sink pad after {}s: the offer cannot "
                          "describe the codec",
                          std::chrono::duration_cast<std::chrono::seconds>(wait).count());
}

} // namespace

WhipSession make_session(const std::string& endpoint, const std::string& resource_url,
                         const std::optional<std::string>& token, SharedConnections connections) {
    WhipSession session{resource_url, std::nullopt, std::move(connections)};
    if (token && same_origin(endpoint, resource_url)) session.token = token;
    return session;
}

namespace {

// Which way the media goes: a WHIP publisher sends, a WHEP player receives.
enum class Direction { Send, Receive };

common::Result<Negotiated, std::string>
negotiate(Direction direction, GstElement* webrtcbin, const std::string& endpoint,
          const std::optional<std::string>& token, const IceConfig& ice,
          pipeline::Seconds disconnect_grace, CapsWait caps_wait, std::stop_token stop) {
    const bool sends = direction == Direction::Send;
    // Everything a user may read is cleared of the token and the TURN credentials alike.
    auto secrets = ice_secrets(ice);
    if (token && !token->empty()) secrets.push_back(*token);
    configure_ice(webrtcbin, ice);
    tune_ice_agent(webrtcbin);
    if (sends)
        configure_sender(webrtcbin);
    else
        configure_receiver(webrtcbin);

    // Before the offer, so that no candidate is missed.
    CandidateWatch candidates(webrtcbin);

    // An offer made before caps reach the sink pad lacks the codec's fmtp line, which
    // independent WebRTC stacks refuse. The first frame may come late: the wait lasts as long as
    // the source may stay silent.
    const auto caps_start = std::chrono::steady_clock::now();
    while (sends && !sink_caps_fixed(webrtcbin)) {
        if (caps_wait && std::chrono::steady_clock::now() - caps_start >= *caps_wait)
            return err(caps_wait_text(*caps_wait));
        if (!sleep_unless_stopped(kCapsPoll, stop)) return err(std::string(kNegotiationStopped));
    }

    OneShot<OfferReply> offered;
    auto promise = Promise::adopt(
        gst_promise_new_with_change_func(&on_offer_reply, new OfferSlot(offered.sender()),
                                         [](gpointer d) { delete static_cast<OfferSlot*>(d); }));
    g_signal_emit_by_name(webrtcbin, "create-offer", nullptr, promise.get());
    std::optional<OfferReply> offer;
    switch (offered.wait(kOfferWait, stop, offer)) {
    case WaitStatus::Value: break;
    case WaitStatus::Closed: return err(std::string(kCanceled));
    case WaitStatus::TimedOut: return err(std::string("create-offer timed out after 10s"));
    case WaitStatus::Stopped: return err(std::string(kNegotiationStopped));
    }
    promise.reset();
    if (!offer->offer) return err(std::move(offer->error));
    g_signal_emit_by_name(webrtcbin, "set-local-description", offer->offer.get(), nullptr);

    auto posted = post_offer_trickling(webrtcbin, endpoint, token, candidates.feed(), stop);
    if (!posted) {
        if (posted.error() == kStoppedText) return err(std::string(kNegotiationStopped));
        return err(redact(posted.error(), secrets));
    }
    const HttpReply* reply = &posted->reply;
    GstWebRTCSessionDescription* local_raw = nullptr;
    g_object_get(webrtcbin, "local-description", &local_raw, nullptr);
    Description local(local_raw); // boxed copy, (transfer full)
    if (!local || !local->sdp) return err(std::string("No local description after the offer"));
    if (reply->status < 200 || reply->status > 299)
        return err(
            redact(rejection_message(reply->status, reply->body_read ? reply->body : ""), secrets));
    // From here on the server holds a session for us.
    SessionGuard session(make_session(endpoint, reply->session_url, token, reply->connections),
                         stop);
    if (reply->session_url.empty()) VV_LOG(Target::Whip, Level::Warn, "{}", kNoSessionUrl);
    if (!reply->body_read) return err(redact(reply->transfer_error, secrets));
    auto answer = parse_answer(reply->body, sends ? "sendonly" : "recvonly");
    if (!answer) return err(std::move(answer).error());
    if (auto mismatch = sends ? payload_type_mismatch(local->sdp, (*answer)->sdp)
                              : received_codec_problem((*answer)->sdp))
        return err(std::move(*mismatch));
    const bool nack_in_stream = sends && nack_without_rtx((*answer)->sdp);
    local.reset();

    // The capture time in the form a browser reads, under the ID the receiver accepted.
    // Our own capture-time element never leaves: no WHIP offer declares it.
    const auto abs_id = extension_id((*answer)->sdp, pipeline::kAbsCaptureTimeUri);
    for (const auto& pad : pads_of(webrtcbin, GST_PAD_SINK))
        pipeline::add_whip_header_extensions(pad.get(), abs_id);
    // After the extensions are written: a packet sent again is the very packet sent before.
    if (nack_in_stream) {
        if (retransmit_in_stream(webrtcbin))
            VV_LOG(Target::Whip, Level::Info, "{}", kNackInStream);
        else
            VV_LOG(Target::Whip, Level::Warn, "{}", kNackWithoutRtx);
    }

    OneShot<std::optional<ConnectOutcome>> connected;
    auto watch = std::make_shared<ConnectionWatch>(connected.sender(), disconnect_grace, stop);
    watch->expected_fingerprints = answer_fingerprints((*answer)->sdp);
    const auto receiver_interval = report_interval((*answer)->sdp);
    auto endpoint_servers = use_endpoint_ice_servers(webrtcbin, reply->links, secrets);
    if (!endpoint_servers.empty() && posted->trickler) posted->trickler->withhold_end();
    if (sends)
        hold_media_until_verified(webrtcbin, watch);
    else
        hold_received_media_until_verified(webrtcbin, watch);
    install_connection_watch(webrtcbin, watch);
    auto applied = Promise::adopt(
        gst_promise_new_with_change_func(&on_remote_applied, new RemoteApply{watch},
                                         [](gpointer d) { delete static_cast<RemoteApply*>(d); }));
    g_signal_emit_by_name(webrtcbin, "set-remote-description", answer->get(), applied.get());
    applied.reset();
    answer->reset();

    std::optional<std::optional<ConnectOutcome>> outcome;
    switch (wait_trickling(connected, posted->trickler, kConnectWait, stop, outcome)) {
    case WaitStatus::Value: break;
    case WaitStatus::Closed: return err(std::string(kCanceled));
    case WaitStatus::TimedOut: return err(std::string("connection timed out after 30s"));
    case WaitStatus::Stopped: return err(std::string(kNegotiationStopped));
    }
    if (*outcome) return err(redact(**outcome, secrets));
    // The candidates still gathering may be the ones a later path needs.
    if (posted->trickler) posted->trickler->finish(stop);
    auto receiver = watch_receiver(webrtcbin, std::move(watch), receiver_interval);
    return Negotiated{session.release(), std::move(receiver), std::move(endpoint_servers)};
}

} // namespace

common::Result<Negotiated, std::string>
negotiate_whip(GstElement* webrtcbin, const std::string& endpoint,
               const std::optional<std::string>& token, const IceConfig& ice,
               pipeline::Seconds disconnect_grace, CapsWait caps_wait, std::stop_token stop) {
    return negotiate(Direction::Send, webrtcbin, endpoint, token, ice, disconnect_grace, caps_wait,
                     std::move(stop));
}

common::Result<Negotiated, std::string>
negotiate_whep(GstElement* webrtcbin, const std::string& endpoint,
               const std::optional<std::string>& token, const IceConfig& ice,
               pipeline::Seconds disconnect_grace, std::stop_token stop) {
    return negotiate(Direction::Receive, webrtcbin, endpoint, token, ice, disconnect_grace,
                     std::nullopt, std::move(stop));
}

void end_session(const WhipSession& session, std::stop_token stop) {
    if (session.resource_url.empty()) return;
    auto result =
        delete_resource(session.resource_url, session.token, std::move(stop), session.connections);
    if (!result)
        VV_LOG(Target::Whip, Level::Debug, "[WHIP] ending the session failed: {}",
               redact(result.error(), session.token));
    else if (*result < 200 || *result > 299)
        VV_LOG(Target::Whip, Level::Debug, "[WHIP] ending the session: server answered {}",
               status_text(*result));
}

} // namespace vv::webrtc
