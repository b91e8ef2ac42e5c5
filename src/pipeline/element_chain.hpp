// SPDX-License-Identifier: MIT
// ElementChain: builds a bin from runs of elements linked in order and keeps the first error, so
// a builder names its chain element by element and checks once, when it asks for the bin.
// Building thread only.
#pragma once

#include "pipeline/element.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vv::pipeline {

// The ghost pads a finished bin exposes: "sink" on the first element's "sink" pad, "src" on
// the last element's "src" pad.
struct GhostPads {
    bool sink = false;
    bool src = false;
};

class ElementChain {
  public:
    // Makes the element and appends it to the current run, linked after the run's last one.
    // Returns it (held by the chain, then by the bin) or nullptr once the chain has failed.
    GstElement* add(std::string_view factory, const char* name = nullptr,
                    const std::vector<Prop>& props = {});
    // Appends an element from one of the makers (which has run already: after a failure only
    // its result is dropped).
    GstElement* add(Result<Ref<GstElement>> made);
    // Ends the current run: the next element starts a new one, linked at run time or by a step.
    void cut();
    // A step of its own (request pads, pads by name), run after the runs are linked.
    void then(std::function<Result<void>()> step);
    // Records the outcome of a check made while naming the chain; only the first error is kept.
    void check(Result<void> outcome);
    bool ok() const { return !error_; }

    // A new bin with every element, each run linked in order, the steps run and the ghost pads
    // added; or the first error (the add, link and pad texts, or a maker's own).
    Result<Ref<GstElement>> build(const char* bin_name, GhostPads pads);
    // The same into an existing bin (the pipeline itself), without ghost pads.
    Result<void> build_into(GstBin* bin);

  private:
    Result<void> add_and_link(GstBin* bin);

    std::vector<Ref<GstElement>> elements_;
    std::vector<std::size_t> run_starts_{0};
    std::vector<std::function<Result<void>()>> steps_;
    std::optional<std::string> error_;
};

} // namespace vv::pipeline
