// SPDX-License-Identifier: MIT
// The bitrate rule and the encoder property table. Pure functions; any thread.
#include "webrtc/aimd.hpp"

#include "common/log.hpp"

#include <algorithm>
#include <limits>

namespace vv::webrtc {

namespace {

// A decrease never goes below the floor, and the floor never above the configured bitrate: a
// stream configured below 250 kbit/s must not be raised by a loss report.
std::uint32_t decreased(std::uint32_t target, std::uint32_t ceiling) {
    double v = static_cast<double>(target) * kDecreaseFactor;
    v = std::clamp(v, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
    const std::uint32_t floor = std::min(kLowestTarget, ceiling);
    return std::min(ceiling, std::max(floor, static_cast<std::uint32_t>(v)));
}

// The receiver's estimate as a cap: never below the floor the loss steps keep (nor above the
// configured bitrate's own floor), so an estimate of next to nothing cannot pin the stream there.
std::uint32_t cap_of(std::uint32_t cap_kbps, std::uint32_t ceiling) {
    return std::max(cap_kbps, std::min(kLowestTarget, ceiling));
}

} // namespace

AimdDecision next_target(const AimdState& state, const AimdInput& in) {
    const std::uint32_t t = state.target;
    // The receiver's estimate lowers the ceiling, down to the floor of the loss steps.
    const std::uint32_t ceiling =
        in.cap_kbps ? std::min(state.ceiling, cap_of(*in.cap_kbps, state.ceiling)) : state.ceiling;
    const bool may_decrease = in.now - state.last_decrease >= kMinDecreaseGap;
    if (in.new_plis > 0 && in.loss_pct > kLossWithPli && may_decrease) {
        const auto n = decreased(t, ceiling);
        return {n, true,
                common::format("[AIMD] pli+{} loss={}% \xE2\x86\x92 {} \xE2\x86\x92 {} kbps",
                               in.new_plis, common::one_decimal(in.loss_pct), t, n)};
    }
    if (in.loss_pct > kLossAlone && may_decrease) {
        const auto n = decreased(t, ceiling);
        return {n, true,
                common::format("[AIMD] loss={}% \xE2\x86\x92 {} \xE2\x86\x92 {} kbps",
                               common::one_decimal(in.loss_pct), t, n)};
    }
    std::uint32_t n = t;
    if (in.loss_pct < kLossAlone && in.new_plis == 0)
        n = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t{t} + kIncreaseStep, state.ceiling));
    return capped(t, n, in.cap_kbps, state.ceiling);
}

AimdDecision capped(std::uint32_t target, std::uint32_t next, std::optional<std::uint32_t> cap_kbps,
                    std::uint32_t ceiling) {
    // A cap below the target takes effect at once: it is what the receiver says it can take,
    // not a loss to be weighed.
    if (!cap_kbps) return {next, false, {}};
    const std::uint32_t cap = cap_of(*cap_kbps, ceiling);
    if (next <= cap) return {next, false, {}};
    std::string line;
    if (cap < target)
        line = common::format("[AIMD] remb={} kbps \xE2\x86\x92 {} \xE2\x86\x92 {} kbps", cap,
                              target, cap);
    return {cap, false, std::move(line)};
}

EncoderSetting encoder_setting(args::Codec codec, std::string_view factory, std::uint32_t target) {
    switch (codec) {
    case args::Codec::AV1:
        return {"target-bitrate", true,
                std::min<std::uint64_t>(target, std::numeric_limits<std::int32_t>::max())};
    case args::Codec::H265: return {"bitrate", false, target};
    case args::Codec::H264: break;
    }
    if (factory == "openh264enc")
        return {"bitrate", false,
                std::min<std::uint64_t>(std::uint64_t{target} * 1000,
                                        std::numeric_limits<std::uint32_t>::max())};
    return {"bitrate", false, target};
}

} // namespace vv::webrtc
