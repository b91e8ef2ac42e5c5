// SPDX-License-Identifier: MIT
// Source watchdog: a buffer probe on "src_bin" and a detached thread that posts a pipeline
// error after 10 s without data. Started on the building thread.
#pragma once

#include <chrono>
#include <gst/gst.h>
#include <stop_token>

namespace vv::stream {

// How long a watched source may deliver nothing before the stream counts it as failed.
inline constexpr std::chrono::seconds kSourceSilenceLimit{10};

enum class WatchdogMode {
    Silence,   // any 10 s without data
    FirstData, // no data at all in the first 10 s: a source that never starts (a file whose
               // demuxer failed without a word), but may pause later
};

// Installs the buffer probe on `src_bin`'s "src" pad and starts the detached "vv-watchdog"
// thread; it ends when the pipeline is gone or below PAUSED, when end of stream has left the
// source (silence is then expected), or at once on `stop`.
void source_watchdog(GstElement* src_bin, GstElement* pipeline, std::stop_token stop,
                     WatchdogMode mode = WatchdogMode::Silence);

} // namespace vv::stream
