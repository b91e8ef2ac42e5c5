// SPDX-License-Identifier: MIT
// The loss-driven bitrate rule (additive increase, multiplicative decrease) as a pure function,
// and how a target is written to each encoder. No threads, no GStreamer state.
#pragma once

#include "args/types.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vv::webrtc {

using AimdClock = std::chrono::steady_clock;

inline constexpr double kLossWithPli = 2.0; // percent, strictly above, with new PLIs
inline constexpr double kLossAlone = 5.0;   // percent, strictly above
inline constexpr auto kMinDecreaseGap = std::chrono::seconds(3);
inline constexpr double kDecreaseFactor = 0.85;
inline constexpr std::uint32_t kLowestTarget = 250; // kbit/s
inline constexpr std::uint32_t kIncreaseStep = 100; // kbit/s per poll

struct AimdState {
    std::uint32_t target = 0;  // kbit/s
    std::uint32_t ceiling = 0; // the configured bitrate
    AimdClock::time_point last_decrease{};
};

struct AimdInput {
    double loss_pct = 0;
    std::uint32_t new_plis = 0;
    AimdClock::time_point now{};
    // The receiver's own estimate of what it can take (REMB), kbit/s: a cap below the
    // configured bitrate, under which the loss steps still apply.
    std::optional<std::uint32_t> cap_kbps{};
};

struct AimdDecision {
    std::uint32_t target = 0;
    bool decreased = false; // a loss step: the 3-second gap starts again
    std::string log_line;   // the info line of a decrease or of a cap, empty otherwise
};

// One poll's step. The caller sets last_decrease = now when `decreased`, and logs log_line.
AimdDecision next_target(const AimdState& state, const AimdInput& input);

// `next` held under the receiver's cap (with its "[AIMD] remb=…" line when the cap lowers
// `target`); a poll that brings no new report applies only this. The cap never goes below the
// lowest target a loss step leaves (250 kbit/s, or `ceiling` when configured lower).
AimdDecision capped(std::uint32_t target, std::uint32_t next, std::optional<std::uint32_t> cap_kbps,
                    std::uint32_t ceiling);

// The encoder property for a codec and encoder factory, and the value to write for `target`.
struct EncoderSetting {
    const char* property;
    bool is_signed;      // AV1's "target-bitrate" is a signed integer
    std::uint64_t value; // already saturated to the property's range
};
EncoderSetting encoder_setting(args::Codec codec, std::string_view factory, std::uint32_t target);

} // namespace vv::webrtc
