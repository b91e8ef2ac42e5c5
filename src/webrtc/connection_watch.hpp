// SPDX-License-Identifier: MIT
// ConnectionWatch: the shared state of one webrtcbin's two connection handlers. They complete
// the negotiation's connection wait, request a key frame on every connect, and report a lost
// connection once per element by posting an error from it. Handlers run on webrtcbin's threads.
#pragma once

#include "pipeline/pipeline_config.hpp"
#include "webrtc/fingerprint.hpp"
#include "webrtc/one_shot.hpp"

#include <atomic>
#include <cstdint>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace vv::webrtc {

// The negotiation's outcome: empty for connected, otherwise the failure text.
using ConnectOutcome = std::string;

inline constexpr const char* kConnectionLost = "WHIP connection lost";
inline constexpr const char* kIceLost = "WHIP ICE lost";
inline constexpr const char* kDisconnected = "WHIP disconnected";
inline constexpr const char* kCertificateMismatch =
    "the receiver's DTLS certificate does not match the fingerprint in its answer";

struct ConnectionWatch {
    ConnectionWatch(OneShot<std::optional<ConnectOutcome>>::Sender sender, pipeline::Seconds grace,
                    std::stop_token stop_token)
        : connect_result(std::move(sender)), disconnect_grace(grace), stop(std::move(stop_token)) {}

    // Sends nullopt on connect, or the "peer connection {}" text; taken out when used.
    SenderSlot<std::optional<ConnectOutcome>> connect_result;
    std::atomic<bool> connected{false};       // set on the first connect; never cleared
    std::atomic<bool> loss_reported{false};   // at most one loss per element
    std::atomic<std::uint64_t> generation{0}; // a grace timer acts only if unchanged
    pipeline::Seconds disconnect_grace;
    std::stop_token stop; // ends pending grace timers at once
    // The certificates the answer names: when set, the first connect is accepted only from
    // their holder (an empty list matches nothing: an answer must name one).
    std::optional<std::vector<Fingerprint>> expected_fingerprints;
    // Set once the receiver's certificate has been checked (or when nothing is to be checked):
    // until then no media reaches webrtcbin, so none can reach a receiver that fails the check.
    std::atomic<bool> media_allowed{false};
};

// "Connected", "Failed", … ; "__Unknown(n)" outside the enumeration.
std::string peer_state_name(GstWebRTCPeerConnectionState s);
std::string ice_state_name(GstWebRTCICEConnectionState s);

// Posts the loss error `text` from the element (transfer of the message to the element). Any
// thread.
void post_loss(GstElement* webrtcbin, const char* text);

// Asks the encoder upstream of webrtcbin for a key frame with its headers. Any thread but the
// session manager's own (the event passes through it).
void request_key_frame(GstElement* webrtcbin);

// Connects "notify::connection-state" and "notify::ice-connection-state" on the element; the
// handlers share `watch` and live as long as the element.
void install_connection_watch(GstElement* webrtcbin, std::shared_ptr<ConnectionWatch> watch);

// Drops the buffers reaching webrtcbin's sink pads until `watch->media_allowed` is set. Install
// before the remote description is applied (no DTLS handshake can have started).
void hold_media_until_verified(GstElement* webrtcbin,
                               const std::shared_ptr<ConnectionWatch>& watch);

// The handlers' reactions to one state (exposed for tests; run on webrtcbin's threads).
void on_peer_state(GstElement* webrtcbin, const std::shared_ptr<ConnectionWatch>& watch,
                   GstWebRTCPeerConnectionState state);
void on_ice_state(GstElement* webrtcbin, const std::shared_ptr<ConnectionWatch>& watch,
                  GstWebRTCICEConnectionState state);

} // namespace vv::webrtc
