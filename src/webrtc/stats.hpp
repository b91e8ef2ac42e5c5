// SPDX-License-Identifier: MIT
// The WHIP statistics thread: once a second it reads the first WHIP sink's WebRTC statistics,
// measures the bytes leaving the encoder, and steers the encoder's bitrate with the AIMD rule.
// The thread is detached and holds only weak references and shared counters.
#pragma once

#include "args/types.hpp"
#include "common/gst_ref.hpp"
#include "webrtc/receiver_reports.hpp"

#include <atomic>
#include <cstdint>
#include <gst/gst.h>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace vv::webrtc {

struct WhipPoll { // one poll's figures, for Stream.stats()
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
    mutable std::mutex mutex_;
    std::optional<WhipPoll> latest_; // guarded by mutex_
};

struct WhipStatsContext {
    common::WeakRef<GstElement> pipeline;
    common::WeakRef<GstElement> webrtcbin; // weak: the thread never keeps the element alive
    std::shared_ptr<std::atomic<std::uint64_t>> encoded_bytes;
    std::uint32_t bitrate = 0; // kbit/s: start and ceiling
    args::Codec codec = args::Codec::H264;
    std::stop_token stop; // ends the thread at once (its 1 s pause is a stop-aware wait)
    std::shared_ptr<WhipStatsBoard> board; // may be null
    // The receiver's reports as they arrive (may be null): a poll that brings no new one leaves
    // the target where it is, since nothing new is known about the path.
    std::shared_ptr<const ReceiverReports> receiver;
};

// Starts the detached "vv-whip-stats" thread. False when the thread could not be started.
bool start_whip_stats(WhipStatsContext ctx);

// What one statistics reply says (exposed for tests).
struct StatsFigures {
    bool has_outbound = false;
    std::uint32_t pli_count = 0; // 0 when the field is missing
    bool has_remote_inbound = false;
    double rtt_ms = 0, jitter_ms = 0, loss_pct = 0; // read only with outbound statistics
};
// With `media_ssrc`, only the statistics of that stream count: a sender that retransmits has a
// second outbound stream (RTX) with its own receiver reports, whose loss and PLI count say
// nothing about the video (the round trip, the same for both, is taken from either). Without
// it, the last of each kind counts.
StatsFigures read_stats_reply(const GstStructure* reply,
                              std::optional<std::uint32_t> media_ssrc = std::nullopt);

// The SSRC of the media stream webrtcbin sends, as the payloader's caps on its sink pad name it;
// nullopt before caps. Any thread.
std::optional<std::uint32_t> media_ssrc(GstElement* webrtcbin);

} // namespace vv::webrtc
