// SPDX-License-Identifier: MIT
// The WHIP sink bin: RTP caps filter into "webrtcbin_{index}"; the session is negotiated after
// the pipeline plays. Building thread only.
#pragma once

#include "args/types.hpp"
#include "pipeline/sink/sink_bin.hpp"

#include <cstddef>

namespace vv::pipeline {

BinResult build_whip_sink_bin(const args::sink::Whip& s, args::Codec codec, std::size_t index);

} // namespace vv::pipeline
