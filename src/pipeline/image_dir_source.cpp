// SPDX-License-Identifier: MIT
// The image-directory source bin: multifilesrc over the prepared hard links → decoder →
// videoconvert → videorate → capsfilter at the requested rate, paced to real time; the
// working directory is removed at end of stream. Built on the building thread; the probes
// run on the source's streaming thread.
#include "pipeline/element.hpp"
#include "pipeline/image_dir.hpp"
#include "pipeline/source_chain.hpp"
#include "pipeline/src_bin.hpp"
#include "pipeline/timestamp_probes.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

namespace vv::pipeline {

namespace {

struct ImageTiming {
    std::atomic<std::uint64_t> next_index{0}; // never reset while the bin lives
    std::uint32_t frame_duration_ns = 0;
};

// PTS = index × frame duration: the sequence starts at 0 whatever the files say.
GstPadProbeReturn stamp_image(GstPad*, GstPadProbeInfo* info, gpointer data) noexcept {
    auto* timing = static_cast<ImageTiming*>(data);
    const std::uint64_t n = timing->next_index.fetch_add(1);
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_BUFFER_PTS(buffer) = n * timing->frame_duration_ns;
    GST_BUFFER_DURATION(buffer) = timing->frame_duration_ns;
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    return GST_PAD_PROBE_OK;
}

void add_image_timing_probe(GstElement* src, std::uint32_t frame_duration_ns) {
    auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(src, "src"));
    if (!pad) return;
    auto* timing = new ImageTiming{};
    timing->frame_duration_ns = frame_duration_ns;
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, stamp_image, timing,
                      [](gpointer data) noexcept { delete static_cast<ImageTiming*>(data); });
}

struct WorkDirCleanup {
    std::filesystem::path dir;
};

// Removes the working directory once the whole sequence has passed; errors are ignored.
GstPadProbeReturn remove_work_dir(GstPad*, GstPadProbeInfo* info, gpointer data) noexcept {
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
    std::error_code ec;
    std::filesystem::remove_all(static_cast<WorkDirCleanup*>(data)->dir, ec);
    return GST_PAD_PROBE_REMOVE; // the event passes
}

void add_work_dir_cleanup_probe(GstElement* element, const std::filesystem::path& dir) {
    auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(element, "src"));
    if (!pad) return;
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, remove_work_dir,
                      new WorkDirCleanup{dir},
                      [](gpointer data) noexcept { delete static_cast<WorkDirCleanup*>(data); });
}

} // namespace

common::Result<common::Ref<GstElement>> build_images_src_bin(const args::src::Images& s) {
    auto prepared = prepare_image_dir(s.path);
    if (!prepared) return prepared.error();

    auto src = make_element(
        "multifilesrc", nullptr,
        {{"location", Str{prepared->pattern}},
         {"start-index", 0},
         {"stop-index", static_cast<int>(prepared->count - 1)}});
    if (!src) return src.error();
    auto decoder = make_element(prepared->decoder, nullptr);
    if (!decoder) return decoder.error();
    auto convert = make_element("videoconvert", nullptr);
    if (!convert) return convert.error();
    auto rate = make_element("videorate", nullptr, {{"skip-to-first", Text{"true"}}});
    if (!rate) return rate.error();
    auto caps = Ref<GstCaps>::adopt(gst_caps_new_simple(
        "video/x-raw", "framerate", GST_TYPE_FRACTION,
        static_cast<int>(std::min<std::uint32_t>(s.fps, G_MAXINT)), 1, nullptr));
    auto filter = make_element("capsfilter", nullptr, {{"caps", caps.get()}});
    if (!filter) return filter.error();

    auto bin = make_chain_src_bin(
        {src->get(), decoder->get(), convert->get(), rate->get(), filter->get()});
    if (!bin) return bin;
    add_image_timing_probe(src->get(), image_frame_duration_ns(s.fps));
    if (s.start_ns)
        add_start_offset_probe(filter->get(), *s.start_ns);
    else
        add_wallclock_fallback_probe(filter->get(), false);
    add_realtime_pacing_probe(filter->get());
    add_work_dir_cleanup_probe(filter->get(), prepared->work_dir);
    return bin;
}

} // namespace vv::pipeline
