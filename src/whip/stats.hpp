// SPDX-License-Identifier: MIT
// The WHIP statistics thread: polls webrtcbin's statistics once a second and steers the
// encoder's bitrate. Detached; holds only weak references.
#pragma once

#include "args/types.hpp"
#include "common/gst_ref.hpp"

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace vv::whip {

// One poll's figures.
struct WhipPoll {
    std::uint32_t target_kbps = 0;
    std::uint64_t actual_kbps = 0;
    double rtt_ms = 0, jitter_ms = 0, loss_pct = 0;
    std::uint32_t pli_count = 0;
};

// The latest poll, published by the statistics thread and read from any thread.
class WhipStatsBoard {
  public:
    void publish(const WhipPoll& poll);
    std::optional<WhipPoll> latest() const;

  private:
    mutable std::mutex mutex_; // guards: latest_
    std::optional<WhipPoll> latest_;
};

struct WhipStatsContext {
    common::WeakRef<GstElement> pipeline;
    common::WeakRef<GstElement> webrtcbin;
    std::shared_ptr<std::atomic<std::uint64_t>> encoded_bytes;
    std::uint32_t bitrate = 0; // kbit/s: start and ceiling
    args::Codec codec = args::Codec::H264;
    std::stop_token stop;
    std::shared_ptr<WhipStatsBoard> board; // may be null
};

// Starts the detached "vv-whip-stats" thread. False when it could not be started.
bool start_whip_stats(WhipStatsContext ctx);

} // namespace vv::whip
