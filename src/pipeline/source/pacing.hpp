// SPDX-License-Identifier: MIT
// Real-time pacing of sources that are not live (file, image directory). The probe runs on
// the source's streaming thread.
#pragma once

#include <gst/gst.h>

namespace vv::pipeline {

// Paces buffers on the element's src pad to the speed of their PTS.
void add_realtime_pacing_probe(GstElement* element);

} // namespace vv::pipeline
