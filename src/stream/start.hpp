// SPDX-License-Identifier: MIT
// build_pipeline: assembly plus the start sequence (PLAYING, WHIP negotiation, watchdog,
// byte counter, statistics thread). Runs on open()'s thread without the GIL, or on a thread
// running a whole-stream reconnect.
#pragma once

#include "args/types.hpp"
#include "common/gst_ref.hpp"
#include "common/result.hpp"
#include "common/stream_error.hpp"
#include "pipeline/pipeline_config.hpp"
#include "stream/branch_states.hpp"

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace vv::stream {

struct BuiltPipeline {
    common::Ref<GstElement> pipeline; // PLAYING (or on its way)
    std::shared_ptr<std::atomic<std::uint64_t>> encoded_bytes;
    std::shared_ptr<BranchStates> branches; // multi-sink pipelines only
};

common::Result<BuiltPipeline, common::StreamError>
build_pipeline(const args::Src& src, const std::vector<args::Sink>& sinks,
               const pipeline::PipelineConfig& config);

// "[{}] {}\n  debug: {}" for an error or warning message.
std::string error_message_text(GstMessage* message);

} // namespace vv::stream
