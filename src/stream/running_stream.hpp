// SPDX-License-Identifier: MIT
// RunningStream: the shared state of one open stream (source, sinks, config, the pipeline
// behind the pipeline lock, the byte counter and the stop request).
//
// Lock order, everywhere: running-state lock -> monitor-thread lock -> pipeline lock -> GIL.
// No lock is held across a blocking wait: state changes, negotiations and delays run outside.
#pragma once

#include "args/types.hpp"
#include "common/gst_ref.hpp"
#include "common/result.hpp"
#include "common/stream_error.hpp"
#include "pipeline/pipeline_config.hpp"
#include "stream/app_elements.hpp"
#include "stream/branch_recovery.hpp"
#include "stream/delivery.hpp"
#include "stream/sample_waiters.hpp"
#include "stream/start.hpp"
#include "stream/stream_stats.hpp"
#include "webrtc/stats.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <gst/gst.h>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace vv::stream {

using common::Ref;
using common::StreamError;

// Whether the current pipeline carries data, as the one recovery owner (the bus monitor)
// sees it. The send methods refuse frames unless it is Running.
enum class Health {
    Running,    // playing
    Recovering, // failed, a whole-stream reconnect is under way
    Failed,     // failed for good: the monitor ended with an error
    Ended,      // end of stream reached the bus: every sink has finished (files are complete)
    Closed,     // torn down: nothing may be added to it any more
};

// The current pipeline; replaced by a whole-stream reconnect.
struct PipelineSlot {
    std::mutex mutex; // the pipeline lock; guards: pipeline, branches, delivery, health,
                      // app_elements
    Ref<GstElement> pipeline;
    AppElements app_elements;           // "appsrc", "appsink", "appsink_encoded" once found
    std::shared_ptr<Branches> branches; // the records of the current pipeline's branches
    std::shared_ptr<Delivery> delivery; // whether the current pipeline delivers yet
    Health health = Health::Running;
};

struct RunningStream {
    args::Src src;
    std::vector<args::Sink> sinks;
    pipeline::PipelineConfig config;
    std::shared_ptr<PipelineSlot> pipeline = std::make_shared<PipelineSlot>();
    // Bytes leaving the element "encoder". One counter for the stream's whole life: every
    // rebuilt encoder adds into it, so the statistics thread always sees the current one.
    std::shared_ptr<std::atomic<std::uint64_t>> encoded_bytes =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    // Set by close(), by run() at its deadline or on interrupt; every wait in the runtime
    // (monitor pause, retry delays, negotiations, watchdog, statistics) ends on it at once.
    std::stop_source stop;
    // The latest poll of the first WHIP sink's statistics thread.
    std::shared_ptr<webrtc::WhipStatsBoard> whip_stats = std::make_shared<webrtc::WhipStatsBoard>();
    // Frames and bytes through the application source and sinks.
    std::shared_ptr<FlowCounters> flows = std::make_shared<FlowCounters>();
    // Receivers waiting for the application sink, across every pipeline of this stream.
    std::shared_ptr<SampleWaiters> sample_waiters = std::make_shared<SampleWaiters>();

    // What every build of this stream shares with it.
    BuildContext build_context() const;

    bool live() const { return args::is_live(src); }
    bool stop_requested() const { return stop.stop_requested(); }
    void request_stop() { stop.request_stop(); }
    // Index of the first WHIP sink: the only one whose statistics steer the encoder.
    std::optional<std::size_t> first_whip_index() const;
    bool has_file_sink() const;

    RunningStream() = default;
    RunningStream(const RunningStream&) = delete;
    RunningStream& operator=(const RunningStream&) = delete;
    // The last holder tears the pipeline down (errors ignored).
    ~RunningStream();
};

// Sends end of stream first when a file sink must be finalised (only while the pipeline is
// healthy: a failed one would never deliver it) and waits until every file sink has it, sets
// NULL, then ends the WHIP sessions. Takes the pipeline lock only to take the pipeline out; may
// block up to 5 s per bus pop.
common::Result<void, StreamError> teardown(RunningStream& running);

// How long ending a WHIP session on the media path (RTCP BYE, DTLS close) may take.
inline constexpr std::chrono::milliseconds kEndMediaWait{300};

// Ends every WHIP session of `pipeline` on the media path, before it goes to NULL. Blocks at most
// kEndMediaWait per WHIP sink.
void end_whip_media(GstElement* pipeline, const std::vector<args::Sink>& sinks);

} // namespace vv::stream
