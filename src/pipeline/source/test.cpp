// SPDX-License-Identifier: MIT
// The test-pattern source bin: live videotestsrc with a numbered overlay and a leaky queue.
#include "pipeline/source/test.hpp"

#include "pipeline/element_chain.hpp"
#include "pipeline/element_names.hpp"
#include "pipeline/source/leaky_queue.hpp"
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
    ElementChain chain;
    chain.add("videotestsrc", nullptr, {{"is-live", Text{"true"}}, {"do-timestamp", Text{"true"}}});
    // The stream's label and its time since the first frame, at the bottom, clear of the
    // capture-time overlay at the top. (Mode 3 is time-code mode, which draws nothing without
    // time codes; plain running time on the wall-clock pipeline clock would read some 490,000
    // hours.)
    chain.add("timeoverlay", nullptr,
              {{"text", Str{"Stream #" + std::to_string(stream_number())}},
               {"time-mode", Text{"elapsed-running-time"}},
               {"valignment", Text{"bottom"}}});
    GstElement* queue = chain.add(make_leaky_queue());

    auto bin = chain.build(names::kSrcBin, {.src = true});
    if (bin) add_pts_reference_probe(queue);
    return bin;
}

} // namespace vv::pipeline
