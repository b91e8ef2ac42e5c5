// SPDX-License-Identifier: MIT
// Whole-stream reconnect under a reconnect policy. Only the bus monitor, the stream's one
// recovery owner, runs it, so at most one runs at a time.
#pragma once

#include "common/result.hpp"
#include "common/stream_error.hpp"
#include "pipeline/pipeline_config.hpp"
#include "stream/running_stream.hpp"

#include <cstdint>
#include <gst/gst.h>

namespace vv::stream {

// Rebuilds the whole pipeline after `failing` failed. Success: rebuilt, stopped, or `failing`
// was already replaced (the report is stale and dropped). `attempts` holds the attempts this
// recovery has made so far (0 for a new one) and, on return, those made now: a rebuilt pipeline
// that fails before it delivers continues the count instead of starting at 1 again. Bus monitor
// thread; blocks through the retry delays and builds, each of which ends at once on a stop
// request.
common::Result<void, common::StreamError> reconnect_stream(RunningStream& running,
                                                           const pipeline::ReconnectPolicy& policy,
                                                           GstElement* failing,
                                                           std::uint32_t& attempts);

} // namespace vv::stream
