// SPDX-License-Identifier: MIT
// The three application sources (raw frames, encoded frames, images) fed through "appsrc".
// Building thread only.
#pragma once

#include "args/types.hpp"
#include "common/gst_ref.hpp"
#include "common/result.hpp"

#include <gst/gst.h>
#include <string>

namespace vv::pipeline {

common::Result<common::Ref<GstElement>> build_app_src_bin(const args::src::App& s);
common::Result<common::Ref<GstElement>> build_app_encoded_src_bin(const args::src::AppEncoded& s);
common::Result<common::Ref<GstElement>> build_app_image_src_bin(const args::src::AppImage& s);

// Whether `name` is a raw video format GStreamer knows ("RGB", "I420", ...): anything else
// could never negotiate. Any thread; needs no initialised GStreamer.
bool is_raw_video_format(const std::string& name);

} // namespace vv::pipeline
