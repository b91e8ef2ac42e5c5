// SPDX-License-Identifier: MIT
// Frames in and out of a running pipeline: the push into "appsrc" and the pull from
// "appsink"/"appsink_encoded". Called from Python threads with the GIL released. Each lock is
// taken alone and only for a look-up; pushes, pulls and waits for room run without any.
#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/stop_wait.hpp"
#include "pipeline/element.hpp"
#include "pipeline/element_names.hpp"
#include "pipeline/timestamps/probes.hpp"
#include "stream/stream.hpp"

#include <cstring>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vv::stream {

namespace {

// Frames the application source may hold before a send waits: enough to ride out a slow
// moment, few enough that memory stays bounded whatever the caller does.
constexpr guint64 kQueuedFrames = 4;
// How often a waiting send looks for room again.
constexpr auto kRoomPoll = std::chrono::milliseconds(2);

// The size raw frames must have under the source's caps; nullopt when the caps do not say.
std::optional<gsize> expected_frame_size(GstAppSrc* appsrc) {
    auto caps = Ref<GstCaps>::adopt(gst_app_src_get_caps(appsrc));
    GstVideoInfo info;
    if (!caps || !gst_video_info_from_caps(&info, caps.get())) return std::nullopt;
    return GST_VIDEO_INFO_SIZE(&info);
}

} // namespace

Stream::SendOutcome Stream::send(Payload& payload, std::optional<std::uint64_t> timestamp_ns,
                                 bool encoded, std::chrono::milliseconds wait) {
    const std::size_t size = payload.size;
    auto held = running_stream();
    if (!held) return SendOutcome::Refused;
    RunningStream& running = *held;

    // Is the pipeline healthy? Then the application source of the current pipeline: a rebuilt
    // pipeline has a new one.
    auto find_appsrc = [&]() -> Ref<GstElement> {
        PipelineSlot& slot = *running.pipeline;
        std::lock_guard lock(slot.mutex); // pipeline lock, look-up only
        if (slot.health != Health::Running || !slot.pipeline) return {};
        return slot.app_elements.find(slot.pipeline.get(), pipeline::names::kAppSrc);
    };
    Ref<GstElement> appsrc = find_appsrc();
    if (!appsrc || !GST_IS_APP_SRC(appsrc.get())) return SendOutcome::Refused;
    auto* src = GST_APP_SRC(appsrc.get());

    // A raw frame must have exactly the size its declared caps give: a short buffer would make
    // the converters read past its end, and either kind would end the whole stream.
    const auto* app = std::get_if<args::src::App>(&running.src);
    if (app) {
        auto expected = expected_frame_size(src);
        if (expected && *expected != size) {
            const auto now = RepeatedWarnings::Clock::now();
            std::vector<std::string> lines;
            {
                std::lock_guard lock(send_warnings_mutex_);
                if (auto line = send_warnings_.on_warning(
                        common::format("[stream] frame of {} bytes refused: {}x{} {} frames "
                                       "are {} bytes",
                                       size, app->width, app->height, app->format, *expected),
                        now))
                    lines.push_back(std::move(*line));
                for (auto& summary : send_warnings_.due(now)) lines.push_back(std::move(summary));
            }
            for (const auto& line : lines)
                VV_LOG(common::Target::Stream, common::Level::Warn, "{}", line);
            return SendOutcome::Refused;
        }
    }

    // Room in the bounded queue: wait in short steps that a stop ends at once.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (gst_app_src_get_current_level_buffers(src) >= kQueuedFrames) {
        if (std::chrono::steady_clock::now() >= deadline) return SendOutcome::Full;
        if (!common::sleep_unless_stopped(running.stop.get_token(), kRoomPoll))
            return SendOutcome::Refused;
        // The pipeline may have failed or been replaced meanwhile.
        auto current = find_appsrc();
        if (current.get() != appsrc.get()) return SendOutcome::Refused;
    }

    // Handed-over memory is wrapped as it is, read-only so that an element that wants to
    // write into the frame makes a copy; otherwise the one copy, which the buffer owns from
    // now on. g_malloc(0) gives no memory to wrap: an empty frame is an empty buffer.
    Ref<GstBuffer> buffer;
    if (payload.owner && size > 0) {
        buffer = Ref<GstBuffer>::adopt(gst_buffer_new_wrapped_full(
            GST_MEMORY_FLAG_READONLY, const_cast<void*>(payload.bytes), size, 0, size,
            std::exchange(payload.owner, nullptr), payload.release));
    } else if (size == 0) {
        buffer = Ref<GstBuffer>::adopt(gst_buffer_new());
    } else {
        auto* memory = static_cast<guint8*>(g_malloc(size));
        std::memcpy(memory, payload.bytes, size);
        buffer = Ref<GstBuffer>::adopt(gst_buffer_new_wrapped(memory, size));
    }
    const bool stamp_pts = encoded || (app && !app->auto_timestamp);
    if (stamp_pts) {
        // A time the application gives is its capture time; without one, the time it pushed.
        std::uint64_t t = timestamp_ns ? *timestamp_ns : common::wall_clock_ns();
        GST_BUFFER_PTS(buffer.get()) = t;
        pipeline::attach_reference_timestamp(buffer.get(), t,
                                             timestamp_ns ? pipeline::TimestampSource::Capture
                                                          : pipeline::TimestampSource::Arrival);
    } else if (timestamp_ns) {
        pipeline::attach_reference_timestamp(buffer.get(), *timestamp_ns,
                                             pipeline::TimestampSource::Capture);
    }
    // transfer full: appsrc takes the buffer.
    GstFlowReturn ret = gst_app_src_push_buffer(src, buffer.release());
    return ret >= GST_FLOW_OK ? SendOutcome::Pushed : SendOutcome::Refused;
}

common::Ref<GstSample> pull_sample(RunningStream& running, const char* name,
                                   std::uint64_t timeout_ns) {
    Ref<GstElement> sink;
    {
        PipelineSlot& slot = *running.pipeline;
        std::lock_guard lock(slot.mutex); // pipeline lock, look-up only
        sink = slot.app_elements.find(slot.pipeline.get(), name);
    }
    if (!sink || !GST_IS_APP_SINK(sink.get())) return {};
    return Ref<GstSample>::adopt(
        gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), timeout_ns));
}

} // namespace vv::stream
