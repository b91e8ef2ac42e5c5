// SPDX-License-Identifier: MIT
// The leaky queue that ends the live source bins. Runs on the building thread.
#pragma once

#include "common/gst_ref.hpp"
#include "common/result.hpp"

#include <gst/gst.h>

namespace vv::pipeline {

// A "queue" leaking downstream with room for one buffer: only the newest frame is kept when
// downstream is slower than the source.
common::Result<common::Ref<GstElement>> make_leaky_queue();

} // namespace vv::pipeline
