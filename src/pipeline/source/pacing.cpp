// SPDX-License-Identifier: MIT
// The real-time pacing probe of file and image-directory sources: buffers leave no faster
// than their PTS advance. Runs on the source's streaming thread, which it alone may delay.
#include "pipeline/source/pacing.hpp"

#include "common/gst_ref.hpp"
#include "common/pad_probe.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace vv::pipeline {

namespace {

using Clock = std::chrono::steady_clock;

struct PacingStart {
    Clock::time_point instant;
    GstClockTime pts;
};

struct Pacing {
    std::optional<PacingStart> start; // set by the first buffer with a PTS, never reset
    std::mutex mutex;                 // guards: start
};

// Longest single sleep between checks for a flushing pad, so that a far-away PTS cannot
// hold a stopping pipeline hostage.
constexpr auto kFlushCheckInterval = std::chrono::milliseconds(20);

bool is_flushing(GstPad* pad) {
    GST_OBJECT_LOCK(pad);
    const bool flushing = GST_PAD_IS_FLUSHING(pad);
    GST_OBJECT_UNLOCK(pad);
    return flushing;
}

// Caps a PTS distance so that the arithmetic on the monotonic clock cannot overflow.
constexpr GstClockTime kMaxPositionNs = 1'000'000'000ULL * 3600 * 24 * 365;

// Sleeps until the deadline, or less once the pad flushes (seek, stop).
void wait_until(GstPad* pad, Clock::time_point deadline) {
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
        if (is_flushing(pad)) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kFlushCheckInterval));
    }
}

GstPadProbeReturn pace(GstPad* pad, GstPadProbeInfo* info, gpointer data) noexcept {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    auto* pacing = static_cast<Pacing*>(data);
    const auto now = Clock::now();
    Clock::time_point deadline;
    {
        std::lock_guard lock(pacing->mutex);
        if (!pacing->start) {
            pacing->start = PacingStart{now, pts};
            return GST_PAD_PROBE_OK;
        }
        const auto elapsed = std::max(now - pacing->start->instant, Clock::duration::zero());
        const GstClockTime distance = pts >= pacing->start->pts ? pts - pacing->start->pts : 0;
        const auto position = std::chrono::duration_cast<Clock::duration>(
            std::chrono::nanoseconds(std::min(distance, kMaxPositionNs)));
        if (position <= elapsed) return GST_PAD_PROBE_OK;
        deadline = now + (position - elapsed);
    } // the lock is released before sleeping
    wait_until(pad, deadline);
    return GST_PAD_PROBE_OK;
}

} // namespace

void add_realtime_pacing_probe(GstElement* element) {
    auto pad = common::Ref<GstPad>::adopt(gst_element_get_static_pad(element, "src"));
    if (!pad) return;
    // The probe lives no longer than its pad: a plain pointer to the pad is safe, and a
    // reference would keep the pad alive through its own probe.
    common::add_pad_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
                          [raw_pad = pad.get(), pacing = std::make_unique<Pacing>()](
                              GstPadProbeInfo* info) { return pace(raw_pad, info, pacing.get()); });
}

} // namespace vv::pipeline
