// SPDX-License-Identifier: MIT
// Frames in and out of a running pipeline: the push into "appsrc" and the pull from
// "appsink"/"appsink_encoded". Called from Python threads with the GIL released. Each lock is
// taken alone and only for a look-up; pushes and pulls run without any.
#include "common/clock.hpp"
#include "common/log.hpp"
#include "pipeline/element.hpp"
#include "pipeline/element_names.hpp"
#include "pipeline/timestamps/probes.hpp"
#include "stream/stream.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

namespace vv::stream {

namespace {

// A raw frame must have exactly the size its declared caps give: a short buffer would make the
// converters read past its end, and either kind would end the whole stream with a flow error.
bool frame_fits_caps(GstAppSrc* appsrc, GstBuffer* buffer) {
    auto caps = Ref<GstCaps>::adopt(gst_app_src_get_caps(appsrc));
    GstVideoInfo info;
    if (!caps || !gst_video_info_from_caps(&info, caps.get())) return true; // nothing to check
    const gsize size = gst_buffer_get_size(buffer);
    if (size == GST_VIDEO_INFO_SIZE(&info)) return true;
    VV_LOG(common::Target::Stream, common::Level::Warn,
           "[stream] frame of {} bytes refused: {}x{} {} frames are {} bytes", size,
           GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info),
           gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info)), GST_VIDEO_INFO_SIZE(&info));
    return false;
}

} // namespace

bool Stream::send(common::Ref<GstBuffer> buffer, std::optional<std::uint64_t> timestamp_ns,
                  bool encoded) {
    auto held = running_stream();
    if (!held) return false;
    RunningStream& running = *held;

    Ref<GstElement> appsrc;
    {
        std::lock_guard lock(running.pipeline->mutex); // pipeline lock, look-up only
        if (running.pipeline->health != Health::Running || !running.pipeline->pipeline)
            return false;
        appsrc = pipeline::find_element(running.pipeline->pipeline.get(), pipeline::names::kAppSrc);
    }
    if (!appsrc || !GST_IS_APP_SRC(appsrc.get())) return false;

    const auto* app = std::get_if<args::src::App>(&running.src);
    if (app && !frame_fits_caps(GST_APP_SRC(appsrc.get()), buffer.get())) return false;
    const bool stamp_pts = encoded || (app && !app->auto_timestamp);
    if (stamp_pts) {
        std::uint64_t t = timestamp_ns ? *timestamp_ns : common::wall_clock_ns();
        GST_BUFFER_PTS(buffer.get()) = t;
        pipeline::attach_reference_timestamp(buffer.get(), t);
    } else if (timestamp_ns) {
        pipeline::attach_reference_timestamp(buffer.get(), *timestamp_ns);
    }
    // transfer full: appsrc takes the buffer.
    GstFlowReturn ret = gst_app_src_push_buffer(GST_APP_SRC(appsrc.get()), buffer.release());
    return ret >= GST_FLOW_OK;
}

common::Ref<GstSample> pull_sample(RunningStream& running, const char* name,
                                   std::uint64_t timeout_ns) {
    Ref<GstElement> sink;
    {
        std::lock_guard lock(running.pipeline->mutex); // pipeline lock, look-up only
        if (running.pipeline->pipeline)
            sink = pipeline::find_element(running.pipeline->pipeline.get(), name);
    }
    if (!sink || !GST_IS_APP_SINK(sink.get())) return {};
    return Ref<GstSample>::adopt(
        gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), timeout_ns));
}

} // namespace vv::stream
