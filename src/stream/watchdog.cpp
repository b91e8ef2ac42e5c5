// SPDX-License-Identifier: MIT
// Source watchdog: the probe runs on the source's streaming thread; the detached "vv-watchdog"
// thread holds only a weak reference to the pipeline and ends when it is gone.
#include "stream/watchdog.hpp"

#include "common/clock.hpp"
#include "common/gst_ref.hpp"
#include "common/log.hpp"
#include "common/pad_probe.hpp"
#include "common/stop_wait.hpp"
#include "common/thread_name.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace vv::stream {

namespace {

constexpr std::uint64_t kSilenceLimitSecs = kSourceSilenceLimit.count();
constexpr const char* kTimedOut = "Source timed out — no data received";

// What the source pad's probe saw, read by the watchdog thread.
struct Seen {
    std::atomic<std::uint64_t> last_buffer_secs;
    std::atomic<bool> any_buffer{false};
    std::atomic<bool> ended{false}; // end of stream left the source: silence is expected now
    explicit Seen(std::uint64_t now) : last_buffer_secs(now) {}
};
using SeenPtr = std::shared_ptr<Seen>;

void watch(common::WeakRef<GstElement> weak_pipeline, SeenPtr seen, WatchdogMode mode,
           std::stop_token stop) {
    common::set_thread_name("vv-watchdog");
    for (;;) {
        if (!common::sleep_unless_stopped(stop, std::chrono::seconds(1))) return;
        if (seen->ended.load()) return;
        if (mode == WatchdogMode::FirstData && seen->any_buffer.load()) return;
        auto pipeline = weak_pipeline.lock();
        if (!pipeline) return;
        GstState state = GST_STATE_NULL;
        gst_element_get_state(pipeline.get(), &state, nullptr, 0);
        // A source that never delivers keeps its pipeline from ever reaching PAUSED: the
        // first-data watch goes by where the pipeline is heading instead.
        if (mode == WatchdogMode::FirstData) {
            GST_OBJECT_LOCK(pipeline.get());
            state = GST_STATE_TARGET(pipeline.get());
            GST_OBJECT_UNLOCK(pipeline.get());
        }
        if (state < GST_STATE_PAUSED) return;
        std::uint64_t now = common::wall_clock_secs();
        std::uint64_t last = seen->last_buffer_secs.load();
        std::uint64_t elapsed = now > last ? now - last : 0;
        if (elapsed <= kSilenceLimitSecs) continue;
        VV_LOG(common::Target::Pipeline, common::Level::Warn, "No data from source for {}s",
               kSilenceLimitSecs);
        GError* error = g_error_new_literal(GST_LIBRARY_ERROR, GST_LIBRARY_ERROR_FAILED, kTimedOut);
        GstMessage* msg = gst_message_new_error(GST_OBJECT(pipeline.get()), error, nullptr);
        g_error_free(error);
        // transfer full: the bus owns the message.
        gst_element_post_message(pipeline.get(), msg);
        return;
    }
}

} // namespace

void source_watchdog(GstElement* src_bin, GstElement* pipeline, std::stop_token stop,
                     WatchdogMode mode) {
    if (!src_bin) return;
    auto seen = std::make_shared<Seen>(common::wall_clock_secs());
    auto pad = common::Ref<GstPad>::adopt(gst_element_get_static_pad(src_bin, "src"));
    if (pad) {
        const auto mask = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                       GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
        common::add_pad_probe(pad.get(), mask, [seen](GstPadProbeInfo* info) {
            if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
                seen->last_buffer_secs.store(common::wall_clock_secs());
                seen->any_buffer.store(true);
            } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) {
                seen->ended.store(true);
            }
            return GST_PAD_PROBE_OK;
        });
    }
    try {
        std::thread(watch, common::WeakRef<GstElement>(pipeline), std::move(seen), mode,
                    std::move(stop))
            .detach();
    } catch (const std::system_error&) {
        VV_LOG(common::Target::Pipeline, common::Level::Warn,
               "could not start the source watchdog thread");
    }
}

} // namespace vv::stream
