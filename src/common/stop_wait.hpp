// SPDX-License-Identifier: MIT
// Stop-aware sleeping: a wait that a stream's stop request ends at once. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace vv::common {

// Sleeps `d` unless a stop is requested first; true when the whole time passed.
template <class Rep, class Period>
bool sleep_unless_stopped(std::stop_token stop, std::chrono::duration<Rep, Period> d) {
    if (stop.stop_requested()) return false;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Saturate: a huge delay must not overflow the clock arithmetic inside wait_for.
    using Clock = std::chrono::steady_clock;
    const auto cap =
        std::chrono::duration_cast<Clock::duration>(std::chrono::hours(24 * 365 * 100));
    const auto wait = d >= cap ? cap : std::chrono::duration_cast<Clock::duration>(d);
    cv.wait_for(lock, stop, wait, [] { return false; });
    return !stop.stop_requested();
}

} // namespace vv::common
