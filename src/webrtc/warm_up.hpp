// SPDX-License-Identifier: MIT
// One-time set-up of the WebRTC path, done off the opening thread: the process's first DTLS
// element makes the key and certificate every later one shares. Opening thread starts it; the
// work runs on its own thread.
#pragma once

namespace vv::webrtc {

// Starts, once per process, a thread ("vv-whip-warmup") that creates and drops one DTLS
// decoder, so that the certificate it makes for the whole process is ready (or under way) by the
// time webrtcbin builds its transport. Returns at once; later calls do nothing. GStreamer must be
// initialised. The thread is joined at process exit.
void start_warm_up();

} // namespace vv::webrtc
