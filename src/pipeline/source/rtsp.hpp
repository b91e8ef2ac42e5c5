// SPDX-License-Identifier: MIT
// The RTSP source bin and its dynamic pad handling: the link state shared by its pad-added and pad-
// removed handlers, and the handlers themselves (run on GStreamer's streaming threads).
#pragma once

#include "args/types.hpp"
#include "common/gst_ref.hpp"
#include "common/result.hpp"

#include <atomic>
#include <gst/gst.h>
#include <memory>
#include <optional>
#include <string>

namespace vv::pipeline {

// One per handler connection; `linked` is shared by the pad-added and pad-removed handlers.
struct RtspLinkState {
    std::string expected_encoding; // "H264", "H265", "AV1"
    std::shared_ptr<std::atomic<bool>> linked;
    common::WeakRef<GstElement> queue; // the handlers do nothing once it is gone
    std::string label = "RTSP";        // the source kind, for the log lines
};

// Links the first fixed video RTP pad of the expected encoding to the queue's "sink" pad.
void handle_rtsp_pad_added(GstPad* pad, RtspLinkState& state);
// Unlinks the removed pad from the queue and clears `linked`, so a new pad can link.
void handle_rtsp_pad_removed(GstPad* pad, RtspLinkState& state);

// Connects both handlers on rtspsrc (or another element adding RTP pads, named by `label` in the
// log); their states are freed when the signals disconnect.
void connect_rtsp_pad_handlers(GstElement* rtspsrc, GstElement* queue,
                               const std::string& expected_encoding,
                               const std::string& label = "RTSP");

// The debug notation of an optional text: None, or Some("...") with quotes escaped.
std::string optional_text_debug(const std::optional<std::string>& value);

// rtspsrc → (pad-added) queue → depayloader → parser.
common::Result<common::Ref<GstElement>> build_rtsp_src_bin(const args::src::Rtsp& s,
                                                           args::Codec codec);

} // namespace vv::pipeline
