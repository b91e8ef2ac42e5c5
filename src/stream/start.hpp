// SPDX-License-Identifier: MIT
// build_pipeline: assembly plus the start sequence (PLAYING, WHIP negotiation, watchdog,
// byte counter, statistics thread). Runs on open()'s thread without the GIL, or on the bus
// monitor during a whole-stream reconnect; takes no lock.
#pragma once

#include "args/types.hpp"
#include "common/gst_ref.hpp"
#include "common/result.hpp"
#include "common/stream_error.hpp"
#include "pipeline/pipeline_config.hpp"
#include "stream/branch_recovery.hpp"
#include "stream/delivery.hpp"
#include "stream/sample_waiters.hpp"
#include "stream/stream_stats.hpp"
#include "webrtc/negotiate.hpp"
#include "webrtc/stats.hpp"

#include <atomic>
#include <cstdint>
#include <gst/gst.h>
#include <memory>
#include <stop_token>
#include <vector>

namespace vv::stream {

// What a build shares with the stream it is for.
struct BuildContext {
    std::stop_token stop; // ends negotiations and the helper threads the build starts
    // The stream's counter: the new encoder's probe adds into it.
    std::shared_ptr<std::atomic<std::uint64_t>> encoded_bytes;
    std::shared_ptr<webrtc::WhipStatsBoard> whip_stats; // may be null
    std::shared_ptr<FlowCounters> flows;                // may be null
    // Fired by the application sinks' new samples; may be null.
    std::shared_ptr<SampleWaiters> sample_waiters;
};

struct BuiltPipeline {
    common::Ref<GstElement> pipeline;   // PLAYING (or on its way)
    std::shared_ptr<Branches> branches; // per sink index: branch bin, state, WHIP session
    std::shared_ptr<Delivery> delivery; // whether it delivers yet
};

common::Result<BuiltPipeline, common::StreamError>
build_pipeline(const args::Src& src, const std::vector<args::Sink>& sinks,
               const pipeline::PipelineConfig& config, const BuildContext& context);

// Starts the statistics thread for `webrtcbin` of `pipeline`, when congestion control is on.
// `receiver` (may be null) tells the controller whether a poll brings a new receiver report.
// Building or rebuilding thread.
void start_whip_stats_for(GstElement* pipeline, GstElement* webrtcbin,
                          std::shared_ptr<const webrtc::ReceiverReports> receiver,
                          const pipeline::PipelineConfig& config, const BuildContext& context);

// How long a WHIP offer waits for the source's first frame: as long as the watchdog lets a
// watched source stay silent, and without a bound for sources fed by the application.
webrtc::CapsWait caps_wait_for(const args::Src& src);

// "[{}] {}\n  debug: {}" for an error or warning message.
std::string error_message_text(GstMessage* message);

} // namespace vv::stream
