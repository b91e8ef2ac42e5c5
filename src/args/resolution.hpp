// SPDX-License-Identifier: MIT
// The WIDTHxHEIGHT text format of resolutions.
#pragma once

#include "args/types.hpp"
#include "common/result.hpp"

#include <string>
#include <string_view>

namespace vv::args {

// Parses "1280x720" (Unicode white space trimmed, "+" allowed before each number). The error
// is the user-facing message, quoting the input exactly as given.
common::Result<Resolution, std::string> parse_resolution(std::string_view s);

} // namespace vv::args
