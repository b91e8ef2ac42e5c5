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

using Stamp = std::shared_ptr<std::atomic<std::uint64_t>>;

void watch(common::WeakRef<GstElement> weak_pipeline, Stamp last_buffer_secs,
           std::stop_token stop) {
    common::set_thread_name("vv-watchdog");
    for (;;) {
        if (!common::sleep_unless_stopped(stop, std::chrono::seconds(1))) return;
        auto pipeline = weak_pipeline.lock();
        if (!pipeline) return;
        GstState state = GST_STATE_NULL;
        gst_element_get_state(pipeline.get(), &state, nullptr, 0);
        if (state < GST_STATE_PAUSED) return;
        std::uint64_t now = common::wall_clock_secs();
        std::uint64_t last = last_buffer_secs->load();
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

void source_watchdog(GstElement* src_bin, GstElement* pipeline, std::stop_token stop) {
    if (!src_bin) return;
    auto last_buffer_secs = std::make_shared<std::atomic<std::uint64_t>>(common::wall_clock_secs());
    auto pad = common::Ref<GstPad>::adopt(gst_element_get_static_pad(src_bin, "src"));
    if (pad) {
        common::add_pad_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
                              [last_buffer_secs](GstPadProbeInfo*) {
                                  last_buffer_secs->store(common::wall_clock_secs());
                                  return GST_PAD_PROBE_OK;
                              });
    }
    try {
        std::thread(watch, common::WeakRef<GstElement>(pipeline), std::move(last_buffer_secs),
                    std::move(stop))
            .detach();
    } catch (const std::system_error&) {
        VV_LOG(common::Target::Pipeline, common::Level::Warn,
               "could not start the source watchdog thread");
    }
}

} // namespace vv::stream
