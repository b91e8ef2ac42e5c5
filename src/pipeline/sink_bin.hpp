// SPDX-License-Identifier: MIT
// Sink bins ("sink_bin_{i}"), sink branches ("branch_{i}") and their attachment to a tee.
// Building thread (initial build or a branch rebuild, under the pipeline lock).
#pragma once

#include "args/types.hpp"
#include "common/gst_ref.hpp"
#include "common/result.hpp"
#include "pipeline/convert_bin.hpp"

#include <gst/gst.h>

#include <cstddef>
#include <string>

namespace vv::pipeline {

common::Result<common::Ref<GstElement>> build_sink_bin(const args::Sink& sink, args::Codec codec,
                                                       bool live, std::size_t index);
common::Result<common::Ref<GstElement>> build_branch(const args::Sink& sink, std::size_t index,
                                                     StreamLevel input_level, args::Codec codec,
                                                     bool live);
// Requests "src_%u" from the tee and links it to the bin's "sink" pad.
common::Result<void> link_tee_branch(GstElement* tee, GstElement* branch);
// "video_rtp_filter": application/x-rtp, video, the codec's encoding name, 90000, pt 96.
common::Result<common::Ref<GstElement>> make_rtp_caps_filter(args::Codec codec);
// Logs "[{label} sink] {message}" at info on the first buffer or list, then removes itself.
void add_first_buffer_log(GstPad* pad, const std::string& label, const std::string& message);

// Level a sink consumes; nullopt for a fake sink (any level).
std::optional<StreamLevel> sink_level(const args::Sink& sink);

// The tee a branch for `sink` hangs from: raw-level kinds (display, app, fake) prefer
// "tee_raw", the others "tee_enc"; each falls back to the other tee. Used by the first assembly
// and by branch rebuilds alike. Looks up by name; any thread.
const char* choose_tee(GstElement* pipeline, const args::Sink& sink);
// Level of the stream a tee carries.
StreamLevel tee_level(const char* tee_name);

} // namespace vv::pipeline
