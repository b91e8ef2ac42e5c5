// SPDX-License-Identifier: MIT
// Whether a rebuilt pipeline delivers again: data reached its sinks and stayed flowing for a
// while, and every WHIP sink is connected. A whole-stream recovery counts as done only then, so
// a stream that fails again right after each rebuild keeps counting its attempts. Written from
// streaming and negotiating threads, read by the bus monitor.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace vv::stream {

class Delivery {
  public:
    using Clock = std::chrono::steady_clock;
    // Long enough for a sink that cannot work to fail on its first data.
    static constexpr auto kSettle = std::chrono::seconds(2);

    explicit Delivery(bool whip_pending) : whip_connected_(!whip_pending) {}

    // The first buffer reached a sink (streaming thread); later calls keep the first time.
    void on_data(Clock::time_point at = Clock::now()) {
        std::int64_t none = 0;
        first_data_.compare_exchange_strong(none, std::max<std::int64_t>(1, ticks(at)));
    }
    // Every WHIP sink of the pipeline is connected.
    void on_whip_connected() { whip_connected_.store(true); }

    bool confirmed(Clock::time_point now = Clock::now()) const {
        const auto first = first_data_.load();
        return whip_connected_.load() && first != 0 && ticks(now) - first >= ticks_of(kSettle);
    }

  private:
    static std::int64_t ticks(Clock::time_point t) { return ticks_of(t.time_since_epoch()); }
    template <class D> static std::int64_t ticks_of(D d) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    }
    std::atomic<std::int64_t> first_data_{0}; // steady-clock nanoseconds; 0 = none yet
    std::atomic<bool> whip_connected_;
};

} // namespace vv::stream
