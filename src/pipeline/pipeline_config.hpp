// SPDX-License-Identifier: MIT
// PipelineConfig: the converted options of one open stream, read by every builder.
#pragma once

#include "args/types.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace vv::pipeline {

// Seconds as a floating duration: accepts every finite non-negative value a user can give.
using Seconds = std::chrono::duration<double>;

struct ReconnectPolicy {
    std::optional<std::uint32_t> max_retries;
    Seconds retry_delay{2.0};
    Seconds disconnect_grace{2.0};
};

struct PipelineConfig {
    std::optional<std::uint32_t> fps;
    std::optional<ReconnectPolicy> reconnect;
    std::optional<args::Resolution> resolution;
    std::optional<args::Crop> crop;
    std::uint32_t bitrate = 4000;
    std::uint32_t keyframe_interval = 30;
    bool overlay = false;
    bool transcode = false;
    bool congestion_control = true;
    args::Codec codec = args::Codec::H264;
    args::EncoderProfile encoder_profile = args::EncoderProfile::LowLatency;
    std::optional<args::FlipMode> flip;

    // overlay, or resolution, fps, flip or crop present.
    bool has_processing() const { return overlay || resolution || fps || flip || crop; }
    // Defaults everywhere except codec, bitrate and keyframe interval.
    PipelineConfig encoder_only() const {
        PipelineConfig c;
        c.codec = codec;
        c.bitrate = bitrate;
        c.keyframe_interval = keyframe_interval;
        return c;
    }
    // StreamOptions() defaults with this codec: what a sink branch's convert bin gets.
    static PipelineConfig branch_defaults(args::Codec codec) {
        PipelineConfig c;
        c.codec = codec;
        return c;
    }
};

} // namespace vv::pipeline
