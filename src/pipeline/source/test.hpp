// SPDX-License-Identifier: MIT
// The test-pattern source bin: live videotestsrc with a numbered overlay. Building thread only.
#pragma once

#include "args/types.hpp"
#include "common/gst_ref.hpp"
#include "common/result.hpp"

#include <gst/gst.h>

namespace vv::pipeline {

common::Result<common::Ref<GstElement>> build_test_src_bin();

} // namespace vv::pipeline
