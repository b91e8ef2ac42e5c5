// SPDX-License-Identifier: MIT
// The receiving end of a WebRTC session (a WHEP player): its receive-only transceiver and
// offer, the check that the answer sends what the player can take, and no media past webrtcbin
// before the sender's certificate is checked. Negotiating thread; the hold runs on webrtcbin's.
#pragma once

#include "webrtc/connection_watch.hpp"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <memory>
#include <optional>
#include <string>

namespace vv::webrtc {

// The RTP caps a receiver offers: H.264 (constrained baseline, packetization mode 1) then VP8,
// each with NACK, PLI, REMB and transport-wide congestion feedback, and the abs-capture-time and
// transport-wide sequence number header extensions.
GstCaps* receive_offer_caps();

// Adds a receive-only video transceiver asking for retransmissions (an RTX stream in the
// offer). Call before the offer is created.
void configure_receiver(GstElement* webrtcbin);

// Why the answer cannot be received as it stands: its first media's preferred format is not
// H.264 (the only codec this player passes on), e.g. "the WHEP server answered VP8/90000: this
// source receives H.264 only". nullopt when the sender will send H.264.
std::optional<std::string> received_codec_problem(const GstSDPMessage* answer);

// Drops what leaves webrtcbin's source pads until `watch->media_allowed` is set: nothing from a
// sender whose certificate fails the check reaches the pipeline. Install before the remote
// description is applied (webrtcbin adds its source pads only after that).
void hold_received_media_until_verified(GstElement* webrtcbin,
                                        const std::shared_ptr<ConnectionWatch>& watch);

} // namespace vv::webrtc
