// SPDX-License-Identifier: MIT
// Consent freshness (RFC 7675) on webrtcbin's ICE agent, switched while the session runs. With
// it, libnice gives up the path after 10 s without an answer to its keep-alive checks instead of
// 50 s; but it sends each check only once, so at ordinary loss two lost exchanges in a row end a
// healthy session. It is therefore on only while the receiver's RTCP cannot show that the
// receiver is there: until its first RTCP packet, and all along for receivers that send none.
// Any thread (libnice takes its own lock).
#pragma once

#include "common/gst_ref.hpp"

#include <gst/gst.h>

namespace vv::webrtc {

// webrtcbin's libnice agent; null where its ICE implementation has none.
common::Ref<GObject> nice_agent_of(GstElement* webrtcbin);

// Switches consent freshness on `webrtcbin`'s ICE agent; false where the agent has no such
// setting (then its keep-alive checks alone watch the path).
bool set_consent_freshness(GstElement* webrtcbin, bool on);

} // namespace vv::webrtc
