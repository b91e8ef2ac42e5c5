// SPDX-License-Identifier: MIT
// The file sink: qtmux into filesink. Building thread only.
#pragma once

#include "args/types.hpp"
#include "pipeline/sink/sink_bin.hpp"

#include <cstddef>

namespace vv::pipeline {

BinResult build_file_sink_bin(const args::sink::File& s, std::size_t index);

} // namespace vv::pipeline
