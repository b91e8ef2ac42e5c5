// SPDX-License-Identifier: MIT
// Sink bins, named "sink_bin_{index}" with a ghost pad "sink": the dispatch on the sink kind,
// the discarding sink and the pieces several sinks share. Building thread only.
#pragma once

#include "args/types.hpp"
#include "common/gst_ref.hpp"
#include "common/result.hpp"

#include <cstddef>
#include <gst/gst.h>
#include <string>
#include <vector>

namespace vv::pipeline {

using BinResult = common::Result<common::Ref<GstElement>>;

// The sink bin of the sink's kind; each kind is built in the file named after it here.
BinResult build_sink_bin(const args::Sink& sink, args::Codec codec, bool live, std::size_t index);
// "fakesink" without sync: discards everything.
BinResult build_fake_sink_bin(std::size_t index);

// "video_rtp_filter": application/x-rtp, video, the codec's encoding name, 90000, pt 96.
BinResult make_rtp_caps_filter(args::Codec codec);
// The same for a WebRTC session: also what webrtcbin is to offer (header extensions, feedback).
BinResult make_webrtc_caps_filter(args::Codec codec);
// Logs "[{label} sink] {message}" at info on the first buffer or list, then removes itself.
void add_first_buffer_log(GstPad* pad, const std::string& label, const std::string& message);
} // namespace vv::pipeline
