// SPDX-License-Identifier: MIT
// Sink branches ("branch_{i}": convert bin, then the sink bin) and their attachment to a tee.
// Building thread (initial build or a branch rebuild, under the pipeline lock).
#pragma once

#include "args/types.hpp"
#include "common/gst_ref.hpp"
#include "common/result.hpp"
#include "pipeline/convert.hpp"

#include <cstddef>
#include <gst/gst.h>
#include <string>

namespace vv::pipeline {

common::Result<common::Ref<GstElement>> build_branch(const args::Sink& sink, std::size_t index,
                                                     StreamLevel input_level, args::Codec codec,
                                                     bool live);
// Requests "src_%u" from the tee and links it to the bin's "sink" pad.
common::Result<void> link_tee_branch(GstElement* tee, GstElement* branch);

// Level a sink consumes; nullopt for a fake sink (any level).
std::optional<StreamLevel> sink_level(const args::Sink& sink);

// The tee a branch for `sink` hangs from: raw-level kinds (display, app, fake) prefer
// "tee_raw", the others "tee_enc"; each falls back to the other tee. Used by the first assembly
// and by branch rebuilds alike. Looks up by name; any thread.
const char* choose_tee(GstElement* pipeline, const args::Sink& sink);
// Level of the stream a tee carries.
StreamLevel tee_level(const char* tee_name);

} // namespace vv::pipeline
