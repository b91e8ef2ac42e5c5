// SPDX-License-Identifier: MIT
// Whole-stream reconnect and single-branch rebuild under a reconnect policy.
#pragma once

#include "common/result.hpp"
#include "common/stream_error.hpp"
#include "pipeline/pipeline_config.hpp"
#include "stream/running_stream.hpp"

namespace vv::stream {

// Runs on the caller's thread (bus monitor or a send call). Success: rebuilt or stopped.
common::Result<void, common::StreamError> reconnect_stream(RunningStream& running,
                                                           const pipeline::ReconnectPolicy& policy);

// Starts a detached thread rebuilding branch `index` of the stream.
void start_branch_rebuild(const std::shared_ptr<RunningStream>& running, unsigned index);

} // namespace vv::stream
