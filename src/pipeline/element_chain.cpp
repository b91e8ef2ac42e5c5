// SPDX-License-Identifier: MIT
// ElementChain: elements are made as they are named; adding them, linking each run, the steps
// and the ghost pads happen in build(), in that order. Building thread only.
#include "pipeline/element_chain.hpp"

namespace vv::pipeline {

// Checking ok() first means no further element is created after a failure.
GstElement* ElementChain::add(std::string_view factory, const char* name,
                              const std::vector<Prop>& props) {
    if (!ok()) return nullptr;
    return add(make_element(factory, name, props));
}

GstElement* ElementChain::add(Result<Ref<GstElement>> made) {
    if (!ok()) return nullptr;
    // The first failed maker sets the chain's error. Every later add then returns nullptr.
    if (!made) {
        error_ = std::move(made).error();
        return nullptr;
    }
    elements_.push_back(std::move(*made));
    return elements_.back().get();
}

void ElementChain::cut() {
    // A new run starts only when the current one is not empty, so repeated cuts, or a cut before
    // any add, make no empty run. For example, add a, add b, cut, add c gives run_starts_ {0,2}.
    if (run_starts_.back() != elements_.size()) run_starts_.push_back(elements_.size());
}

void ElementChain::then(std::function<Result<void>()> step) { steps_.push_back(std::move(step)); }

void ElementChain::check(Result<void> outcome) {
    // Keeps only the first error. Later failures are dropped.
    if (ok() && !outcome) error_ = std::move(outcome).error();
}

Result<void> ElementChain::add_and_link(GstBin* bin) {
    if (!ok()) return common::err(*error_);
    std::vector<GstElement*> all;
    all.reserve(elements_.size());
    for (const auto& e : elements_) all.push_back(e.get());
    if (auto r = add_all(bin, all); !r) return r;
    for (std::size_t i = 0; i < run_starts_.size(); ++i) {
        // The last run ends at the element count. With run_starts_ {0,2} and three elements, [0,2)
        // links a to b and [2,3) leaves c alone.
        const std::size_t end = i + 1 < run_starts_.size() ? run_starts_[i + 1] : all.size();
        if (auto r = link_all({all.begin() + static_cast<std::ptrdiff_t>(run_starts_[i]),
                               all.begin() + static_cast<std::ptrdiff_t>(end)});
            !r)
            return r;
    }
    // Steps run in the order they were given, and only after every run is linked, so they can rely
    // on those links.
    for (const auto& step : steps_)
        if (auto r = step(); !r) return r;
    return {};
}

Result<Ref<GstElement>> ElementChain::build(const char* bin_name, GhostPads pads) {
    auto bin = make_bin(bin_name);
    if (auto r = add_and_link(GST_BIN(bin.get())); !r) return std::move(r).error();
    // Ghost pads need a first or last element. An empty chain asking for either fails with the pad
    // text.
    if ((pads.sink || pads.src) && elements_.empty())
        return common::err(std::string(kFailedToAddPad));
    if (pads.sink)
        if (auto r = add_ghost_pad(bin.get(), "sink", elements_.front().get(), "sink"); !r)
            return std::move(r).error();
    if (pads.src)
        if (auto r = add_ghost_pad(bin.get(), "src", elements_.back().get(), "src"); !r)
            return std::move(r).error();
    return bin;
}

Result<void> ElementChain::build_into(GstBin* bin) { return add_and_link(bin); }

} // namespace vv::pipeline
