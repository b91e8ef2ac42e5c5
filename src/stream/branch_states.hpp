// SPDX-License-Identifier: MIT
// Per-branch recovery state of a multi-sink pipeline, and the bus sync handler that isolates a
// failing branch on the thread that posts its error (before its flow error reaches the tee).
#pragma once

#include "common/gst_ref.hpp"

#include <gst/gst.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vv::stream {

enum class BranchState {
    Healthy,       // streaming
    Isolated,      // failed: its buffers are dropped at its entry until it is removed
    Removed,       // removed, no recovery running
    Rebuilding,    // a recovery attempt owns the branch
    RebuildFailed, // the attempt in flight saw its own branch fail
};

class BranchStates {
  public:
    explicit BranchStates(std::size_t sink_count) : sink_count_(sink_count) {}
    std::size_t sink_count() const { return sink_count_; }

    BranchState get(unsigned index) const;
    void set(unsigned index, BranchState state);
    // Moves the branch on after an error of its own; returns the state it had.
    BranchState mark_failed(unsigned index, std::string error_text);
    // The error text of the branch's latest failure.
    std::string failure(unsigned index) const;
    // The bus monitor claims a first error: Healthy/Isolated -> `next`. False when the branch
    // is already removed or a recovery owns it.
    bool claim_removal(unsigned index, BranchState next);

  private:
    const std::size_t sink_count_;
    mutable std::mutex mutex_; // guards: states_
    std::map<unsigned, BranchState> states_;
    std::map<unsigned, std::string> failures_;
};

// Installs the sync handler on the pipeline's bus (multi-sink pipelines only).
void install_branch_isolation(GstElement* pipeline, std::shared_ptr<BranchStates> states);

// The first ancestor of `object` named "branch_…" and its parsed index (index empty when the
// rest of the name is not a number). Empty pair when no ancestor has such a name.
struct BranchAncestor {
    common::Ref<GstObject> branch;
    std::optional<unsigned> index;
};
BranchAncestor find_branch_ancestor(GstObject* object);

} // namespace vv::stream
