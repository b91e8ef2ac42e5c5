// SPDX-License-Identifier: MIT
// The test-pattern source bin: live videotestsrc with a numbered overlay and a leaky queue.
#include "pipeline/source/test.hpp"

#include "pipeline/element.hpp"
#include "pipeline/element_names.hpp"
#include "pipeline/timestamps/probes.hpp"

#include <random>
#include <string>

namespace vv::pipeline {

namespace {
// 1000 plus a uniform draw below 8999: a label that tells streams apart on screen.
int stream_number() {
    static thread_local std::mt19937 rng{std::random_device{}()};
    return 1000 + std::uniform_int_distribution<int>(0, 8998)(rng);
}
} // namespace

common::Result<common::Ref<GstElement>> build_test_src_bin() {
    auto src = make_element("videotestsrc", nullptr,
                            {{"is-live", Text{"true"}}, {"do-timestamp", Text{"true"}}});
    if (!src) return src.error();
    auto overlay = make_element(
        "timeoverlay", nullptr,
        {{"text", Str{"Stream #" + std::to_string(stream_number())}}, {"time-mode", Text{"3"}}});
    if (!overlay) return overlay.error();
    auto queue = make_element("queue", nullptr, {{"leaky", Text{"2"}}, {"max-size-buffers", 1u}});
    if (!queue) return queue.error();

    auto bin = make_bin(names::kSrcBin);
    std::vector<GstElement*> chain{src->get(), overlay->get(), queue->get()};
    if (auto r = add_all(GST_BIN(bin.get()), chain); !r) return r.error();
    if (auto r = link_all(chain); !r) return r.error();
    add_pts_reference_probe(queue->get());
    if (auto r = add_ghost_pad(bin.get(), "src", queue->get(), "src"); !r) return r.error();
    return bin;
}

} // namespace vv::pipeline
