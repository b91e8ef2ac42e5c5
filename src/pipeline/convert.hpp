// SPDX-License-Identifier: MIT
// The convert bin: one level to another, with the processing chain.
// Runs on the building thread.
#pragma once

#include "args/types.hpp"
#include "common/gst_ref.hpp"
#include "common/result.hpp"
#include "pipeline/pipeline_config.hpp"

#include <gst/gst.h>

namespace vv::pipeline {

enum class StreamLevel { Raw, Encoded, Rtp };
const char* level_name(StreamLevel l); // "Raw", "Encoded", "Rtp"

// A bin with ghost pads "sink" (level `from`) and "src" (level `to`), not added anywhere.
common::Result<common::Ref<GstElement>> build_convert_bin(StreamLevel from, StreamLevel to,
                                                          const PipelineConfig& config, bool live);

} // namespace vv::pipeline
