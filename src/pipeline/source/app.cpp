// SPDX-License-Identifier: MIT
// The three application sources: raw frames, encoded frames and single images pushed from
// Python into an "appsrc" named "appsrc". Building thread only; frames arrive on the caller's.
#include "pipeline/source/app.hpp"

#include "pipeline/codec.hpp"
#include "pipeline/element_chain.hpp"
#include "pipeline/element_names.hpp"
#include "pipeline/gint_size.hpp"
#include "pipeline/input_guard.hpp"
#include "pipeline/source/leaky_queue.hpp"
#include "pipeline/timestamps/probes.hpp"

#include <gst/video/video.h>

namespace vv::pipeline {

bool is_raw_video_format(const std::string& name) {
    const GstVideoFormat f = gst_video_format_from_string(name.c_str());
    return f != GST_VIDEO_FORMAT_UNKNOWN && f != GST_VIDEO_FORMAT_ENCODED;
}

common::Result<common::Ref<GstElement>> build_app_src_bin(const args::src::App& s) {
    // Frames come at whatever pace the application sends them: a frame rate of 0/1 says so.
    // Caps without the field mean the same, but a converter downstream that fixes its output
    // to 0/1 then sees different caps and copies every frame instead of passing it through.
    auto caps = Ref<GstCaps>::adopt(gst_caps_new_simple(
        "video/x-raw", "format", G_TYPE_STRING, s.format.c_str(), "width", G_TYPE_INT,
        saturate_gint(s.width), "height", G_TYPE_INT, saturate_gint(s.height), "framerate",
        GST_TYPE_FRACTION, 0, 1, nullptr));
    ElementChain chain;
    chain.add("appsrc", names::kAppSrc,
              {{"caps", caps.get()},
               {"format", Text{"time"}},
               {"is-live", s.auto_timestamp},
               {"do-timestamp", s.auto_timestamp}});
    // Without automatic stamping every frame carries its own time: nothing may be dropped.
    GstElement* queue =
        chain.add(s.auto_timestamp ? make_leaky_queue() : make_element("queue", nullptr));

    auto bin = chain.build(names::kSrcBin, {.src = true});
    if (bin && s.auto_timestamp) add_wallclock_fallback_probe(queue, true);
    return bin;
}

common::Result<common::Ref<GstElement>> build_app_encoded_src_bin(const args::src::AppEncoded& s) {
    auto caps = Ref<GstCaps>::adopt(gst_caps_new_simple(caps_name(s.codec), "stream-format",
                                                        G_TYPE_STRING, "byte-stream", "alignment",
                                                        G_TYPE_STRING, "au", nullptr));
    ElementChain chain;
    chain.add("appsrc", names::kAppSrc,
              {{"caps", caps.get()}, {"format", Text{"time"}}, {"is-live", true}});
    GstElement* parser = chain.add(make_codec_parser(s.codec));
    // Not leaky: every access unit after a dropped one would decode corrupted until the next
    // key frame. The application sets the pace; this queue only decouples the threads.
    chain.add("queue");
    // Timestamps come from send_encoded (or none via send_frame): no probe here.
    auto bin = chain.build(names::kSrcBin, {.src = true});
    // Whatever the application sends, one broken access unit must not end the stream.
    if (bin) add_annexb_guard(parser, s.codec);
    return bin;
}

common::Result<common::Ref<GstElement>> build_app_image_src_bin(const args::src::AppImage& s) {
    const bool png = s.format == args::ImageFormat::Png;
    auto caps = Ref<GstCaps>::adopt(gst_caps_new_empty_simple(png ? "image/png" : "image/jpeg"));
    ElementChain chain;
    chain.add("appsrc", names::kAppSrc,
              {{"caps", caps.get()},
               {"format", Text{"time"}},
               {"is-live", true},
               {"do-timestamp", true}});
    GstElement* decoder = chain.add(png ? "pngdec" : "jpegdec");
    GstElement* queue = chain.add(make_leaky_queue());

    auto bin = chain.build(names::kSrcBin, {.src = true});
    if (!bin) return bin;
    // Both decoders end the stream over an image they cannot read (jpegdec over the good one
    // after a truncated one): such images are dropped before them.
    if (png)
        add_png_guard(decoder);
    else
        add_jpeg_guard(decoder);
    add_wallclock_fallback_probe(queue, true);
    return bin;
}

} // namespace vv::pipeline
