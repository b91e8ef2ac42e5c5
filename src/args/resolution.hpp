// SPDX-License-Identifier: MIT
// The WIDTHxHEIGHT text format of resolutions.
#pragma once

#include "args/types.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vv::args {

// Parses "1280x720" (Unicode white space trimmed, "+" allowed before each number). The error
// is the user-facing message, quoting the input exactly as given.
common::Result<Resolution, std::string> parse_resolution(std::string_view s);

// An unsigned decimal that fits 32 bits, with an optional leading "+"; nothing else allowed.
std::optional<std::uint32_t> parse_u32(std::string_view t);

} // namespace vv::args
