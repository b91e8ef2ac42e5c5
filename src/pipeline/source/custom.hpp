// SPDX-License-Identifier: MIT
// The custom launch-description source and its failure texts. Building thread only.
#pragma once

#include "args/types.hpp"
#include "common/gst_ref.hpp"
#include "common/result.hpp"

#include <string_view>

namespace vv::pipeline {

inline constexpr std::string_view kCustomParseFailed = "Failed to parse pipeline description: ";
inline constexpr std::string_view kCustomNoParser =
    "No parser found in pipeline description — make sure it ends with e.g. h264parse";
inline constexpr std::string_view kCustomParserNoSrcPad = "Parser has no src pad";

// The custom source: a launch description whose last parser feeds the ghost pad "src".
common::Result<common::Ref<GstElement>> build_custom_src_bin(const args::src::Custom& s);

} // namespace vv::pipeline
