// SPDX-License-Identifier: MIT
// Failure texts of the custom launch-description source (built by build_custom_src_bin).
#pragma once

#include <string_view>

namespace vv::pipeline {

inline constexpr std::string_view kCustomParseFailed = "Failed to parse pipeline description: ";
inline constexpr std::string_view kCustomNoParser =
    "No parser found in pipeline description — make sure it ends with e.g. h264parse";
inline constexpr std::string_view kCustomParserNoSrcPad = "Parser has no src pad";

} // namespace vv::pipeline
