// SPDX-License-Identifier: MIT
// A running stream seen from outside: per-sink recovery states, byte and frame counters and the
// latest WHIP statistics, as one plain snapshot; and the pipeline as Graphviz text.
#pragma once

#include "webrtc/candidate_stats.hpp"
#include "webrtc/stats.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <gst/gst.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vv::stream {

struct RunningStream;

// Frames and bytes through one element, counted on a streaming thread.
struct FlowCounter {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> bytes{0};
};

// The application source and sinks' counters, for the stream's whole life (rebuilt pipelines
// count into the same ones).
struct FlowCounters {
    FlowCounter app_source;       // into "appsrc"
    FlowCounter app_sink;         // into "appsink"
    FlowCounter app_sink_encoded; // into "appsink_encoded"
};

// Adds a counting probe where each application element of `pipeline` receives or sends data.
// Building thread.
void install_flow_counters(GstElement* pipeline, const std::shared_ptr<FlowCounters>& counters);

struct SinkStats {
    unsigned index = 0;
    std::string kind;  // "fake", "app", "whip", … as in the sink's text form
    std::string state; // "streaming", "removed", "rebuilding" or "given up"
    unsigned rebuild_attempts = 0;
    // WHIP sinks: seconds since the receiver's last RTCP; nullopt before the first (and for
    // other kinds).
    std::optional<double> receiver_report_age_s;
    // WHIP sinks: the selected ICE candidate pair (none before one is selected).
    webrtc::CandidatePath candidates;
    unsigned ice_restarts = 0; // WHIP sinks: ICE restarts of the session (none are made yet)
};

struct FlowStats {
    std::string element; // "appsrc", "appsink", "appsink_encoded"
    std::uint64_t frames = 0, bytes = 0;
};

struct StreamStats {
    std::vector<SinkStats> sinks;
    std::uint64_t encoded_bytes = 0;
    std::vector<FlowStats> flows;         // only the application elements the stream has
    std::optional<webrtc::WhipPoll> whip; // the first WHIP sink's latest poll
};

// Any thread; takes the pipeline lock briefly, then waits up to kCandidateWait per WHIP sink
// for its statistics.
inline constexpr std::chrono::milliseconds kCandidateWait{250};
StreamStats snapshot(const RunningStream& running);

// The current pipeline as Graphviz DOT text (GStreamer's own bin-to-dot); empty without one.
std::string pipeline_graph(const RunningStream& running);

} // namespace vv::stream
