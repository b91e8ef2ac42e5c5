// SPDX-License-Identifier: MIT
// RunningStream: the shared state of one open stream (source, sinks, config, the pipeline
// behind the pipeline lock, the byte counter and the stop flag).
//
// Lock order, everywhere: running-state lock -> monitor-thread lock -> pipeline lock -> GIL.
#pragma once

#include "args/types.hpp"
#include "common/gst_ref.hpp"
#include "common/result.hpp"
#include "common/stream_error.hpp"
#include "pipeline/pipeline_config.hpp"
#include "stream/branch_states.hpp"

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vv::stream {

using common::Ref;
using common::StreamError;

// The current pipeline; replaced by a whole-stream reconnect.
struct PipelineSlot {
    std::mutex mutex; // the pipeline lock; guards: pipeline, branches
    Ref<GstElement> pipeline;
    std::shared_ptr<BranchStates> branches; // multi-sink pipelines only
};

struct RunningStream {
    args::Src src;
    std::vector<args::Sink> sinks;
    pipeline::PipelineConfig config;
    std::shared_ptr<PipelineSlot> pipeline = std::make_shared<PipelineSlot>();
    std::shared_ptr<std::atomic<std::uint64_t>> encoded_bytes =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> stop_requested = std::make_shared<std::atomic<bool>>(false);

    bool live() const { return args::is_live(src); }

    // Sets stop_requested and wakes the bus monitor from its 10 ms pause at once.
    void request_stop();
    // The bus monitor's pause between polls; returns early when a stop is requested.
    void pause_unless_stopped(std::chrono::milliseconds d);
    bool has_file_sink() const;

    RunningStream() = default;

  private:
    std::mutex wake_mutex_; // guards nothing but the wait below
    std::condition_variable wake_;

  public:
    RunningStream(const RunningStream&) = delete;
    RunningStream& operator=(const RunningStream&) = delete;
    // The last holder tears the pipeline down (errors ignored).
    ~RunningStream();
};

// Sends end of stream first when a file sink must be finalised, then sets NULL.
// Takes the pipeline lock; may block up to 5 s per bus pop.
common::Result<void, StreamError> teardown(RunningStream& running);

} // namespace vv::stream
