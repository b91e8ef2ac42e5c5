// SPDX-License-Identifier: MIT
// Whole-stream reconnect, on the bus monitor thread. No lock is held during a delay, a state
// change or a build; the pipeline lock is taken only to look at and swap the current pipeline.
#include "stream/reconnect.hpp"

#include "common/log.hpp"
#include "common/stop_wait.hpp"
#include "stream/start.hpp"

namespace vv::stream {

using common::Level;
using common::Target;

namespace {

// Sets the replaced or failed pipeline to NULL and ends its WHIP sessions.
void stop_pipeline(const Ref<GstElement>& pipeline, const std::shared_ptr<Branches>& branches,
                   const std::vector<args::Sink>& sinks, std::stop_token stop) {
    if (pipeline) {
        // Receivers still listening hear at once that this session ends.
        end_whip_media(pipeline.get(), sinks);
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    }
    if (branches)
        for (const auto& session : branches->take_sessions()) webrtc::end_session(session, stop);
}

} // namespace

common::Result<void, common::StreamError> reconnect_stream(RunningStream& running,
                                                           const pipeline::ReconnectPolicy& policy,
                                                           GstElement* failing,
                                                           std::uint32_t& attempts) {
    PipelineSlot& slot = *running.pipeline;
    Ref<GstElement> old;
    std::shared_ptr<Branches> old_branches;
    {
        std::lock_guard lock(slot.mutex); // pipeline lock
        if (slot.pipeline.get() != failing || slot.health != Health::Running) return {};
        slot.health = Health::Recovering;
        old = slot.pipeline.clone();
        old_branches = slot.branches;
    }
    const auto stop = running.stop.get_token();
    const BuildContext context = running.build_context();
    std::uint32_t attempt = attempts + 1;
    while (!policy.max_retries || attempt <= *policy.max_retries) {
        attempts = attempt;
        VV_LOG(Target::Stream, Level::Info, "[stream] reconnecting in {}s (attempt {})",
               common::one_decimal(policy.retry_delay.count()), attempt);
        if (!common::sleep_unless_stopped(stop, policy.retry_delay)) return {};
        // NULL before it can be released; repeated: harmless.
        stop_pipeline(old, old_branches, running.sinks, stop);
        auto built = build_pipeline(running.src, running.sinks, running.config, context);
        if (built && !stop.stop_requested()) {
            std::array<Ref<GstElement>, 3> old_app_elements; // dropped outside the lock
            {
                std::lock_guard lock(slot.mutex); // pipeline lock
                old_app_elements = slot.app_elements.take();
                slot.pipeline = std::move(built->pipeline);
                slot.branches = std::move(built->branches);
                slot.delivery = std::move(built->delivery);
                slot.health = Health::Running;
            }
            // `old` is already NULL; dropping it here releases it.
            VV_LOG(Target::Stream, Level::Info, "[stream] reconnected");
            return {};
        }
        if (built) { // stopped while building: the new pipeline never goes live
            stop_pipeline(built->pipeline, built->branches, running.sinks, stop);
            return {};
        }
        if (stop.stop_requested()) return {};
        VV_LOG(Target::Stream, Level::Warn, "[stream] reconnect failed: {}",
               built.error().display());
        ++attempt;
    }
    VV_LOG(Target::Stream, Level::Warn, "[stream] max reconnect attempts reached, giving up");
    return common::StreamError::config("max reconnect attempts reached");
}

} // namespace vv::stream
