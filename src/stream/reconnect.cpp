// SPDX-License-Identifier: MIT
// Whole-stream reconnect (on the bus monitor or a send call's thread) and branch rebuilds.
#include "stream/reconnect.hpp"

#include "common/log.hpp"
#include "stream/start.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace vv::stream {

using common::Level;
using common::Target;

namespace {

// Sleeps the delay in slices of at most 100 ms; false when a stop was requested.
bool interruptible_delay(pipeline::Seconds delay, const std::atomic<bool>& stop) {
    if (delay.count() <= 0) return !stop.load();
    auto deadline = std::chrono::steady_clock::now();
    // Huge delays saturate instead of overflowing the clock.
    auto max_wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::hours(24 * 365 * 100));
    auto wait = delay < pipeline::Seconds(max_wait)
                    ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay)
                    : max_wait;
    deadline += wait;
    for (;;) {
        if (stop.load()) return false;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(100)));
    }
    return !stop.load();
}

} // namespace

common::Result<void, common::StreamError> reconnect_stream(RunningStream& running,
                                                           const pipeline::ReconnectPolicy& policy) {
    std::uint32_t attempt = 1;
    const bool unlimited = !policy.max_retries.has_value();
    while (unlimited || attempt <= *policy.max_retries) {
        VV_LOG(Target::Stream, Level::Info, "[stream] reconnecting in {}s (attempt {})",
               common::one_decimal(policy.retry_delay.count()), attempt);
        if (!interruptible_delay(policy.retry_delay, *running.stop_requested)) return {};
        {
            std::lock_guard lock(running.pipeline->mutex); // pipeline lock
            if (running.pipeline->pipeline)
                gst_element_set_state(running.pipeline->pipeline.get(), GST_STATE_NULL);
        }
        auto built = build_pipeline(running.src, running.sinks, running.config);
        if (built) {
            common::Ref<GstElement> old;
            {
                std::lock_guard lock(running.pipeline->mutex); // pipeline lock
                old = std::exchange(running.pipeline->pipeline, std::move(built->pipeline));
            }
            running.encoded_bytes->store(built->encoded_bytes->load());
            VV_LOG(Target::Stream, Level::Info, "[stream] reconnected");
            return {};
        }
        VV_LOG(Target::Stream, Level::Warn, "[stream] reconnect failed: {}",
               built.error().display());
        ++attempt;
    }
    VV_LOG(Target::Stream, Level::Warn, "[stream] max reconnect attempts reached, giving up");
    return common::StreamError::config("max reconnect attempts reached");
}

void start_branch_rebuild(const std::shared_ptr<RunningStream>&, unsigned index) {
    // Branch recovery arrives with the sink branches (issue 4); until then the branch stays
    // removed, as without a reconnect policy.
    VV_LOG(Target::Stream, Level::Warn, "[stream] branch {}: recovery not available", index);
}

} // namespace vv::stream
