// SPDX-License-Identifier: MIT
// Source bins: one "src_bin" per Src with a single ghost pad "src"; each kind is built in the
// file named after it in this folder. Building thread only.
#pragma once

#include "args/types.hpp"
#include "common/gst_ref.hpp"
#include "common/result.hpp"

#include <gst/gst.h>
#include <optional>

namespace vv::pipeline {

// Dispatches on the source kind.
common::Result<common::Ref<GstElement>> build_src_bin(const args::Src& src, args::Codec codec);

} // namespace vv::pipeline
