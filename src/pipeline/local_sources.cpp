// SPDX-License-Identifier: MIT
// Camera ("mfvideosrc") and screen capture ("d3d11screencapturesrc") source bins; both are
// live, stamp their buffers on the wall-clock pipeline clock and deliver raw video.
// Building thread only.
#include "pipeline/element.hpp"
#include "pipeline/source_chain.hpp"
#include "pipeline/src_bin.hpp"
#include "pipeline/timestamp_probes.hpp"

namespace vv::pipeline {

common::Result<common::Ref<GstElement>> build_camera_src_bin(const args::src::Camera& s) {
    auto src = make_element("mfvideosrc", nullptr,
                            {{"device-index", static_cast<int>(s.device_index)}});
    if (!src) return src.error();
    std::vector<Ref<GstElement>> owned;
    owned.push_back(std::move(*src));
    if (s.resolution) {
        auto scale = make_element("videoscale", nullptr);
        if (!scale) return scale.error();
        // Only the size is forced; format and frame rate stay whatever the camera offers.
        auto caps = Ref<GstCaps>::adopt(gst_caps_new_simple(
            "video/x-raw", "width", G_TYPE_INT, static_cast<int>(s.resolution->width), "height",
            G_TYPE_INT, static_cast<int>(s.resolution->height), nullptr));
        auto filter = make_element("capsfilter", nullptr, {{"caps", caps.get()}});
        if (!filter) return filter.error();
        owned.push_back(std::move(*scale));
        owned.push_back(std::move(*filter));
    }
    auto queue = make_leaky_queue();
    if (!queue) return queue.error();
    owned.push_back(std::move(*queue));

    std::vector<GstElement*> chain;
    for (auto& e : owned) chain.push_back(e.get());
    auto bin = make_chain_src_bin(chain);
    if (!bin) return bin;
    add_pts_reference_probe(chain.back());
    return bin;
}

common::Result<common::Ref<GstElement>> build_display_src_bin(const args::src::Display& s) {
    auto src = make_element(
        "d3d11screencapturesrc", nullptr,
        {{"monitor-index", static_cast<int>(s.monitor_index)}, {"show-cursor", true}});
    if (!src) return src.error();
    auto convert = make_element("videoconvert", nullptr, {{"n-threads", 2u}});
    if (!convert) return convert.error();
    auto queue = make_leaky_queue();
    if (!queue) return queue.error();

    auto bin = make_chain_src_bin({src->get(), convert->get(), queue->get()});
    if (!bin) return bin;
    add_pts_reference_probe(queue->get());
    return bin;
}

} // namespace vv::pipeline
