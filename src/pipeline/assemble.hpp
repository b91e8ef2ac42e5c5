// SPDX-License-Identifier: MIT
// Pipeline assembly: the wall-clock pipeline, the summary line and the single- and multi-sink
// topologies. Runs on the thread that builds (open(), a reconnect); touches only its pipeline.
#pragma once

#include "args/types.hpp"
#include "common/gst_ref.hpp"
#include "common/result.hpp"
#include "common/stream_error.hpp"
#include "pipeline/pipeline_config.hpp"

#include <gst/gst.h>
#include <vector>

namespace vv::pipeline {

// A new pipeline named "pipeline"; live ones run on the real-time system clock with base
// time 0, so running time is Unix-epoch time.
common::Ref<GstElement> make_pipeline(bool live);

struct Assembled {
    common::Ref<GstElement> pipeline; // linked, in NULL state
    common::Ref<GstElement> src_bin;  // the source bin, as built (the watchdog watches it)
    // Per sink index, the branch bin built for it; empty for a single sink. Recovery acts on
    // these bins, never on an element found by name.
    std::vector<common::Ref<GstElement>> branches;
    bool start_watchdog = false; // the topology rules ask for a source watchdog now
};

// Logs the summary line, builds and links everything; on error nothing is left behind.
common::Result<Assembled, common::StreamError>
assemble_pipeline(const args::Src& src, const std::vector<args::Sink>& sinks,
                  const PipelineConfig& config);

// Logs "[{kind} src] Streaming" on the first buffer leaving the pad.
void add_first_src_buffer_log(GstPad* pad, const args::Src& src);

} // namespace vv::pipeline
