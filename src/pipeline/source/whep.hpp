// SPDX-License-Identifier: MIT
// The WHEP source bin: a receiving webrtcbin whose video pad (added once the session is up) feeds
// depayloader and parser. The session itself is set up after the pipeline plays.
#pragma once

#include "args/types.hpp"
#include "common/gst_ref.hpp"
#include "common/result.hpp"

#include <gst/gst.h>

namespace vv::pipeline {

// The receiving webrtcbin inside the source bin.
inline constexpr const char* kWhepWebrtcbin = "webrtcbin_src";

// webrtcbin → (pad-added) queue → H.264 depayloader → parser. Only H.264 is passed on: `codec`
// must be H264.
common::Result<common::Ref<GstElement>> build_whep_src_bin(const args::src::Whep& s,
                                                           args::Codec codec);

} // namespace vv::pipeline
