// SPDX-License-Identifier: MIT
// The WebRTC session on its media path: the sender's transceiver set up for a publisher (send
// only, retransmissions on request), and the session ended there too (RTCP BYE, DTLS close), so
// a receiver learns at once that the publisher is gone. Building or tearing-down thread.
#pragma once

#include <chrono>
#include <gst/gst.h>

namespace vv::webrtc {

// Makes webrtcbin's transceiver send only and answer NACKs from a retransmission buffer (an
// RTX stream in the offer). Call before the offer is created.
void configure_sender(GstElement* webrtcbin);

// Ends the session on the media path: end of stream into webrtcbin makes its session manager
// send an RTCP BYE; then its DTLS encoder is told to send its close alert. Waits until each is on
// its way, at most half of `bound` each, then leaves the ICE agent 50 ms to send them; nothing to
// do unless the transport is connected. Call before the element goes to NULL.
void end_media(GstElement* webrtcbin, std::chrono::milliseconds bound);

} // namespace vv::webrtc
