// SPDX-License-Identifier: MIT
// One "get-stats" request to webrtcbin. webrtcbin answers on one of its own threads; the reply is
// handed over through a one-shot slot, so the asking thread waits with a bound and a stop token
// and needs no reference to webrtcbin while it waits.
#pragma once

#include "common/gst_ref.hpp"
#include "webrtc/one_shot.hpp"

#include <chrono>
#include <gst/gst.h>
#include <optional>
#include <stop_token>
#include <vector>

namespace vv::webrtc {

class StatsRequest {
  public:
    // Sends the request to `webrtcbin` (borrowed; not kept).
    explicit StatsRequest(GstElement* webrtcbin);

    // Waits up to `wait` for the reply. `reply` holds a non-null structure when the result is
    // WaitStatus::Value.
    WaitStatus wait(std::chrono::milliseconds wait, std::stop_token stop,
                    std::optional<common::StructurePtr>& reply);

  private:
    OneShot<common::StructurePtr> replied_;
};

// The entries of a "get-stats" reply: each field that holds a structure (a stream, a candidate,
// a transport…), in field order, borrowed from `reply`.
std::vector<const GstStructure*> stats_entries(const GstStructure* reply);

} // namespace vv::webrtc
