// SPDX-License-Identifier: MIT
// Camera and screen capture source bins; both are live, stamp their buffers on the wall-clock
// pipeline clock and deliver raw video. The capture element itself comes from
// capture_device.hpp (the platform's own). Building thread only.
#include "pipeline/capture_device.hpp"
#include "pipeline/element.hpp"
#include "pipeline/gint_size.hpp"
#include "pipeline/source_chain.hpp"
#include "pipeline/src_bin.hpp"
#include "pipeline/timestamp_probes.hpp"

namespace vv::pipeline {

common::Ref<GstCaps> camera_size_caps(const args::Resolution& resolution) {
    return Ref<GstCaps>::adopt(gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT,
                                                   saturate_gint(resolution.width), "height",
                                                   G_TYPE_INT, saturate_gint(resolution.height),
                                                   nullptr));
}

common::Result<common::Ref<GstElement>> build_camera_chain_bin(
    common::Ref<GstElement> capture, const std::optional<args::Resolution>& resolution) {
    std::vector<Ref<GstElement>> owned;
    owned.push_back(std::move(capture));
    if (resolution) {
        auto scale = make_element("videoscale", nullptr);
        if (!scale) return scale.error();
        // Only the size is forced; format and frame rate stay whatever the camera offers.
        auto caps = camera_size_caps(*resolution);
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

common::Result<common::Ref<GstElement>> build_camera_src_bin(const args::src::Camera& s) {
    auto src = make_camera_element(s.device_index);
    if (!src) return src.error();
    return build_camera_chain_bin(std::move(*src), s.resolution);
}

common::Result<common::Ref<GstElement>> build_display_src_bin(const args::src::Display& s) {
    auto src = make_screen_capture_element(s.monitor_index);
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
