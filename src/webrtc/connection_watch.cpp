// SPDX-License-Identifier: MIT
// The two connection handlers of a WHIP webrtcbin and the disconnect grace timer. Handlers run
// on webrtcbin's threads and never block; each grace timer is a detached thread holding only a
// weak reference to the element.
#include "webrtc/connection_watch.hpp"

#include "common/gst_ref.hpp"
#include "common/log.hpp"
#include "common/pad_probe.hpp"
#include "common/thread_name.hpp"

#include <gst/video/video.h>
#include <system_error>
#include <thread>
#include <vector>

namespace vv::webrtc {

using common::Level;
using common::Target;

namespace {

using WatchPtr = std::shared_ptr<ConnectionWatch>;

// Reads the live property rather than a value carried by the notify, so a handler and a later
// grace timer judge the same current state. The NEW default is what comes back if nothing is
// written.
GstWebRTCPeerConnectionState read_peer_state(GstElement* e) {
    GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(e, "connection-state", &s, nullptr);
    return s;
}

GstWebRTCICEConnectionState read_ice_state(GstElement* e) {
    GstWebRTCICEConnectionState s = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(e, "ice-connection-state", &s, nullptr);
    return s;
}

// Waits out the grace period; reports a loss only if no newer state change happened and one of
// the two states still reads disconnected.
void grace_timer(common::WeakRef<GstElement> element, WatchPtr watch, std::uint64_t expected) {
    common::set_thread_name("vv-whip-grace");
    // A stop request ends the wait early, and the timer exits without reporting anything.
    if (!sleep_unless_stopped(watch->disconnect_grace, watch->stop)) return;
    auto el = element.lock();
    // The weak reference comes back empty once the element has been destroyed during the wait, so
    // a timer never keeps a torn-down webrtcbin alive.
    if (!el) return;
    // Every relevant state change bumps the generation. For example, a disconnect makes it 5 and
    // this timer expects 5. An ICE reconnect then makes it 6, so this timer returns and only the
    // newest timer can act.
    if (watch->generation.load() != expected) return;
    const auto peer = read_peer_state(el.get());
    const auto ice = read_ice_state(el.get());
    if (peer != GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED &&
        ice != GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED)
        return;
    bool expected_flag = false;
    // Shares loss_reported with the FAILED/CLOSED and ICE-failed paths, so at most one of them
    // posts a loss for the element.
    if (!watch->loss_reported.compare_exchange_strong(expected_flag, true)) return;
    VV_LOG(Target::Whip, Level::Warn, "[WHIP] disconnected for {}s (peer={}, ice={}), reconnecting",
           common::one_decimal(watch->disconnect_grace.count()), peer_state_name(peer),
           ice_state_name(ice));
    post_loss(el.get(), kDisconnected);
}

void start_grace_timer(GstElement* webrtcbin, const WatchPtr& watch, std::uint64_t expected) {
    // Creating a std::thread throws std::system_error when no thread can be started. The
    // disconnect then goes unreported by a timer and is only logged.
    try {
        // Detached: the thread owns a WatchPtr copy and only a weak element reference, so nobody
        // has to join it.
        std::thread(grace_timer, common::WeakRef<GstElement>(webrtcbin), watch, expected).detach();
    } catch (const std::system_error& e) {
        VV_LOG(Target::Whip, Level::Warn, "[WHIP] could not start the disconnect timer: {}",
               e.what());
    }
}

// GLib calls this from C, so no exception may escape; any exception is swallowed. `data` is the
// heap WatchPtr made in install_connection_watch.
void peer_notify(GObject* object, GParamSpec*, gpointer data) noexcept {
    try {
        auto* el = GST_ELEMENT(object);
        on_peer_state(el, *static_cast<WatchPtr*>(data), read_peer_state(el));
    } catch (...) {
    }
}

void ice_notify(GObject* object, GParamSpec*, gpointer data) noexcept {
    try {
        auto* el = GST_ELEMENT(object);
        on_ice_state(el, *static_cast<WatchPtr*>(data), read_ice_state(el));
    } catch (...) {
    }
}

// The closure's destroy notify deletes that heap WatchPtr, dropping one shared reference when the
// handler is disconnected.
void free_watch(gpointer data, GClosure*) { delete static_cast<WatchPtr*>(data); }

} // namespace

void post_loss(GstElement* webrtcbin, const char* text) {
    common::GErrorPtr error(g_error_new_literal(GST_LIBRARY_ERROR, GST_LIBRARY_ERROR_FAILED, text));
    GstMessage* msg =
        gst_message_new_error_with_details(GST_OBJECT(webrtcbin), error.get(), nullptr, nullptr);
    gst_element_post_message(webrtcbin, msg); // transfer full: the element owns the message
}

void request_key_frame(GstElement* webrtcbin) {
    // Upstream force-key-unit with no running time, all_headers TRUE and count 0, so the encoder
    // resends its headers with the key frame.
    GstEvent* ev = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0);
    gst_element_send_event(webrtcbin, ev); // transfer full
}

std::string peer_state_name(GstWebRTCPeerConnectionState s) {
    switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return "New";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "Connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "Connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "Disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "Failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return "Closed";
    }
    // Reached only for values outside the enumeration, since each listed case returns.
    return "__Unknown(" + std::to_string(static_cast<int>(s)) + ")";
}

std::string ice_state_name(GstWebRTCICEConnectionState s) {
    switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return "New";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return "Checking";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return "Connected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return "Completed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return "Failed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return "Disconnected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return "Closed";
    }
    return "__Unknown(" + std::to_string(static_cast<int>(s)) + ")";
}

void on_peer_state(GstElement* webrtcbin, const WatchPtr& watch,
                   GstWebRTCPeerConnectionState state) {
    switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
        VV_LOG(Target::Whip, Level::Info, "[WHIP] ICE connecting...");
        return;
    // The fingerprint check runs only before the first connect. On a mismatch, media_allowed and
    // connected stay false, so the probes keep dropping media and the negotiation wait receives
    // the mismatch text.
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
        // webrtcbin accepts any certificate in the handshake: only the one the answer names
        // may receive the media.
        if (!watch->connected.load() && watch->expected_fingerprints &&
            !fingerprint_matches(remote_certificate(webrtcbin), *watch->expected_fingerprints)) {
            VV_LOG(Target::Whip, Level::Warn, "[WHIP] {}", kCertificateMismatch);
            if (auto sender = watch->connect_result.take()) sender->send(kCertificateMismatch);
            return;
        }
        // Media is allowed before the key frame is requested, so the probes do not drop the key
        // frame this connect asks for.
        watch->media_allowed.store(true);
        VV_LOG(Target::Whip, Level::Info, "[WHIP] Connected");
        watch->connected.store(true);
        // Cancels any grace timer left pending by an earlier disconnect.
        watch->generation.fetch_add(1);
        request_key_frame(webrtcbin);
        // take() empties the slot, so only the first connect completes the negotiation wait.
        if (auto sender = watch->connect_result.take()) sender->send(std::nullopt);
        return;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
        // A disconnect before any connect is ignored. Otherwise the timer expects the bumped
        // value: a generation of 3 is returned by fetch_add, and the timer waits for 4.
        if (watch->connected.load())
            start_grace_timer(webrtcbin, watch, watch->generation.fetch_add(1) + 1);
        return;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: {
        // A failure before the first connect is the negotiation's outcome, e.g. "peer connection
        // Failed", not a posted loss.
        if (!watch->connected.load()) {
            if (auto sender = watch->connect_result.take())
                sender->send("peer connection " + peer_state_name(state));
            return;
        }
        bool expected = false;
        if (!watch->loss_reported.compare_exchange_strong(expected, true)) return;
        // Bumping the generation makes any pending grace timer return without acting.
        watch->generation.fetch_add(1);
        VV_LOG(Target::Whip, Level::Warn, "[WHIP] Connection {}, reconnecting",
               peer_state_name(state));
        post_loss(webrtcbin, kConnectionLost);
        return;
    }
    }
}

void on_ice_state(GstElement* webrtcbin, const WatchPtr& watch, GstWebRTCICEConnectionState state) {
    // ICE changes matter only after the first peer connect.
    if (!watch->connected.load()) return;
    switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
        watch->generation.fetch_add(1); // cancels a pending grace timer
        return;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: {
        bool expected = false;
        if (!watch->loss_reported.compare_exchange_strong(expected, true)) return;
        watch->generation.fetch_add(1);
        VV_LOG(Target::Whip, Level::Warn, "[WHIP] ICE failed, reconnecting");
        post_loss(webrtcbin, kIceLost);
        return;
    }
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
        // An ICE disconnect starts its own timer even while the peer state is still connected.
        // Because both paths share one generation, only the latest timer can act.
        start_grace_timer(webrtcbin, watch, watch->generation.fetch_add(1) + 1);
        return;
    default: return;
    }
}

void hold_media_until_verified(GstElement* webrtcbin, const WatchPtr& watch) {
    // The object lock is held only while copying the pad list with added references. The probes
    // are attached after it is released.
    GST_OBJECT_LOCK(webrtcbin);
    std::vector<common::Ref<GstPad>> pads;
    for (GList* l = webrtcbin->sinkpads; l; l = l->next)
        pads.push_back(common::Ref<GstPad>::borrow(GST_PAD(l->data)));
    GST_OBJECT_UNLOCK(webrtcbin);
    for (const auto& pad : pads)
        common::add_pad_probe(pad.get(), common::kBufferOrListProbe, [watch](GstPadProbeInfo*) {
            // Buffers and buffer lists are dropped while the check is pending. The first buffer
            // that arrives after media_allowed is set passes, and its return value removes the
            // probe.
            if (!watch->media_allowed.load()) return GST_PAD_PROBE_DROP;
            // Checked once: from here on the probe has nothing to do.
            return GST_PAD_PROBE_REMOVE;
        });
}

void install_connection_watch(GstElement* webrtcbin, std::shared_ptr<ConnectionWatch> watch) {
    // Each connection gets its own heap copy of the shared pointer, freed by free_watch. The
    // second connection moves the parameter because it is its last use.
    g_signal_connect_data(webrtcbin, "notify::connection-state", G_CALLBACK(&peer_notify),
                          new WatchPtr(watch), &free_watch, GConnectFlags{});
    g_signal_connect_data(webrtcbin, "notify::ice-connection-state", G_CALLBACK(&ice_notify),
                          new WatchPtr(std::move(watch)), &free_watch, GConnectFlags{});
}

} // namespace vv::webrtc
