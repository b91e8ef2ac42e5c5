// SPDX-License-Identifier: MIT
// The common leaky queue and the single-chain "src_bin". Building thread only.
#include "pipeline/source/chain.hpp"

#include "pipeline/element.hpp"
#include "pipeline/element_names.hpp"

namespace vv::pipeline {

common::Result<common::Ref<GstElement>> make_leaky_queue() {
    return make_element("queue", nullptr, {{"leaky", Text{"2"}}, {"max-size-buffers", 1u}});
}

common::Result<common::Ref<GstElement>> make_chain_src_bin(const std::vector<GstElement*>& chain) {
    auto bin = make_bin(names::kSrcBin);
    if (auto r = add_all(GST_BIN(bin.get()), chain); !r) return r.error();
    if (auto r = link_all(chain); !r) return r.error();
    if (auto r = add_ghost_pad(bin.get(), "src", chain.back(), "src"); !r) return r.error();
    return bin;
}

} // namespace vv::pipeline
