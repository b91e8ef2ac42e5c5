// SPDX-License-Identifier: MIT
// Receiver liveness of one WHIP session. A live receiver sends RTCP (receiver reports, feedback)
// all the time; its silence, an RTCP BYE or a DTLS close tell within seconds that it is gone,
// long before the ICE agent's keep-alives fail. The figures are written by webrtcbin's session
// threads and read by the watch thread, the statistics thread and stats snapshots.
#pragma once

#include "webrtc/connection_watch.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <gst/gst.h>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vv::webrtc {

using ReportClock = std::chrono::steady_clock;

inline constexpr const char* kConnectionLostPrefix = "[WHIP] Connection lost";
// A receiver estimate older than this no longer caps the bitrate (receivers that estimate send
// one every second or so).
inline constexpr auto kRembLifetime = std::chrono::seconds(5);

// How long a receiver may stay silent before it counts as gone. A receiver reports at least
// every `report_interval` (the answer's trr-int; RTP's 5 s minimum where it names none or a
// shorter one), randomised up to 1.5/(e - 3/2) times that (6.16 s for 5 s); a second of transit
// comes on top. Receivers seen reporting at intervals (`recent_intervals`, the latest few) get
// twice the longest of them, so that one lost report is no loss; until one interval is seen,
// twice the randomised bound. Never below the bound, whatever the intervals.
ReportClock::duration silence_limit(std::optional<std::chrono::milliseconds> report_interval,
                                    const std::vector<ReportClock::duration>& recent_intervals);

// One report block of a receiver or sender report: what a receiver says about one of our streams.
struct ReportBlock {
    std::uint32_t ssrc = 0;         // the stream reported on
    std::uint8_t fraction_lost = 0; // of 256, since the previous report
    std::uint32_t jitter = 0;       // in RTP timestamp units
};

class ReceiverReports {
  public:
    // One RTCP compound packet arrived; `has_report_block`: it reports on our stream; `remb_bps`:
    // the receiver's bitrate estimate in it, if any.
    void on_rtcp(bool has_report_block, std::optional<std::uint64_t> remb_bps = std::nullopt,
                 ReportClock::time_point at = ReportClock::now());
    // The report blocks of one RTCP compound packet.
    void on_report_blocks(const std::vector<ReportBlock>& blocks);
    // The latest block about `ssrc`, and how many have come about it; nullopt before the first.
    struct Latest {
        ReportBlock block;
        std::uint64_t count = 0;
    };
    std::optional<Latest> latest_block(std::uint32_t ssrc) const;

    // The receiver said goodbye (RTCP BYE) or closed the DTLS connection.
    void on_goodbye(const char* how);

    // Receiver reports carrying a report block so far: a poll that sees no new one knows
    // nothing new about the path.
    std::uint64_t report_blocks() const;
    // The receiver's latest estimate of the bitrate it can take (REMB), in kbit/s; nullopt while
    // it has sent none, and once it has sent none for kRembLifetime (a receiver that stopped
    // estimating no longer caps the stream). Estimates of 0 are ignored: no stream can follow them.
    std::optional<std::uint32_t> remb_kbps(ReportClock::time_point now = ReportClock::now()) const;
    // Time since the last RTCP packet; nullopt before the first.
    std::optional<ReportClock::duration>
    since_last(ReportClock::time_point now = ReportClock::now()) const;

    // The intervals between the latest RTCP packets (at most a few), oldest first.
    std::vector<ReportClock::duration> recent_intervals() const;

    // For the watch thread: waits until `deadline`, a goodbye, stop, or (with `until_first`) the
    // first packet. Returns the state seen.
    struct Seen {
        std::optional<ReportClock::time_point> last_rtcp;
        std::uint64_t packets = 0;
        std::string goodbye; // empty while none
    };
    Seen wait_until(ReportClock::time_point deadline, std::stop_token stop,
                    bool until_first = false);
    Seen snapshot() const;

  private:
    static constexpr std::size_t kIntervalsKept = 4;
    mutable std::mutex mutex_; // guards: every member below
    std::condition_variable_any cv_;
    std::optional<ReportClock::time_point> last_;
    std::uint64_t packets_ = 0;
    std::uint64_t blocks_ = 0;
    std::optional<std::uint64_t> remb_bps_;
    ReportClock::time_point remb_at_{};
    std::string goodbye_;
    std::vector<ReportClock::duration> intervals_;
    std::vector<Latest> latest_; // one per SSRC reported on (a stream and its retransmissions)
};

// Hooks the receiver's RTCP on webrtcbin's session manager and the DTLS transport's state, and
// starts the detached "vv-whip-live" thread, which reports a lost receiver through `watch`
// (one "[WHIP] Connection lost" line, the grace period, then the loss error). `report_interval`:
// the receiver's declared regular report interval (trr-int), if any. Call once the connection is
// up, on the negotiating thread. Returns the figures (also for stats), or null when webrtcbin has
// no session manager to listen to.
std::shared_ptr<ReceiverReports>
watch_receiver(GstElement* webrtcbin, std::shared_ptr<ConnectionWatch> watch,
               std::optional<std::chrono::milliseconds> report_interval = std::nullopt);

// Whether an RTCP compound packet holds a receiver or sender report with a report block
// (exposed for tests). `rtcp` may be anything; a buffer that is not RTCP gives false.
bool has_report_block(GstBuffer* rtcp);

// The report blocks of every receiver and sender report in an RTCP compound packet, in order
// (exposed for tests); none for anything that is not RTCP.
std::vector<ReportBlock> report_blocks_of(GstBuffer* rtcp);

// The bitrate in bit/s of the last receiver estimate (REMB: payload-specific feedback, "REMB"
// application layer message) in an RTCP compound packet; nullopt without one. Saturates.
std::optional<std::uint64_t> remb_bitrate(GstBuffer* rtcp);

} // namespace vv::webrtc
