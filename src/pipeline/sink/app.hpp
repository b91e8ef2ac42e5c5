// SPDX-License-Identifier: MIT
// The application sinks: raw frames through "appsink", encoded frames through
// "appsink_encoded". Building thread only.
#pragma once

#include "args/types.hpp"
#include "pipeline/sink/sink_bin.hpp"

#include <cstddef>

namespace vv::pipeline {

BinResult build_app_sink_bin(const args::sink::App& s, std::size_t index);
BinResult build_app_encoded_sink_bin(args::Codec codec, std::size_t index);

} // namespace vv::pipeline
