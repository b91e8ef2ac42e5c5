// SPDX-License-Identifier: MIT
// Source watchdog: a buffer probe on "src_bin" and a detached thread that posts a pipeline
// error after 10 s without data. Started on the building thread.
#pragma once

#include <gst/gst.h>

namespace vv::stream {

void source_watchdog(GstElement* src_bin, GstElement* pipeline);

} // namespace vv::stream
