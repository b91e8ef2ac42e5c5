// SPDX-License-Identifier: MIT
// Receiver liveness: RTCP and goodbye hooks on webrtcbin's session manager and DTLS transport
// (they run on webrtcbin's threads and only record), and the detached "vv-whip-live" thread that
// turns a silent or departed receiver into the described loss: one line, the grace period, then
// the loss error from the element. The thread holds only a weak reference to the element.
#include "webrtc/receiver_reports.hpp"

#include "common/gst_ref.hpp"
#include "common/log.hpp"
#include "common/stop_wait.hpp"
#include "common/thread_name.hpp"
#include "webrtc/consent_freshness.hpp"
#include "webrtc/fingerprint.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gst/rtp/rtp.h>
#include <gst/webrtc/webrtc.h>
#include <system_error>
#include <thread>

namespace vv::webrtc {

using common::Level;
using common::Ref;
using common::Target;
using namespace std::chrono_literals;

ReportClock::duration silence_limit(std::optional<std::chrono::milliseconds> report_interval,
                                    const std::vector<ReportClock::duration>& recent_intervals) {
    using Ms = std::chrono::duration<double, std::milli>;
    constexpr std::chrono::milliseconds kRtpMinimum = 5s;
    constexpr std::chrono::milliseconds kTransit = 1s;
    // RTCP's randomisation: 0.5 to 1.5 times the interval, divided by e - 3/2.
    constexpr double kRandomisedMax = 1.5 / 1.21828;
    const auto interval = std::max(report_interval.value_or(kRtpMinimum), kRtpMinimum);
    const auto bound = std::chrono::duration_cast<ReportClock::duration>(
        Ms(static_cast<double>(interval.count()) * kRandomisedMax) + kTransit);
    if (recent_intervals.empty()) return 2 * bound;
    const auto longest = *std::max_element(recent_intervals.begin(), recent_intervals.end());
    return std::max(bound, 2 * longest);
}

void ReceiverReports::on_rtcp(bool has_report_block, std::optional<std::uint64_t> remb_bps,
                              ReportClock::time_point at) {
    {
        std::lock_guard lock(mutex_);
        if (last_ && at > *last_) {
            if (intervals_.size() == kIntervalsKept) intervals_.erase(intervals_.begin());
            intervals_.push_back(at - *last_);
        }
        last_ = at;
        ++packets_;
        blocks_ += has_report_block ? 1 : 0;
        if (remb_bps && *remb_bps > 0) {
            remb_bps_ = remb_bps;
            remb_at_ = at;
        }
    }
    cv_.notify_all();
}

void ReceiverReports::on_report_blocks(const std::vector<ReportBlock>& blocks) {
    std::lock_guard lock(mutex_);
    for (const auto& block : blocks) {
        auto it = std::find_if(latest_.begin(), latest_.end(),
                               [&](const Latest& l) { return l.block.ssrc == block.ssrc; });
        if (it == latest_.end()) {
            if (latest_.size() >= 8) continue; // a publisher sends two streams; ignore strays
            latest_.push_back({block, 0});
            it = std::prev(latest_.end());
        }
        it->block = block;
        ++it->count;
    }
}

std::optional<ReceiverReports::Latest> ReceiverReports::latest_block(std::uint32_t ssrc) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : latest_)
        if (l.block.ssrc == ssrc) return l;
    return std::nullopt;
}

void ReceiverReports::on_goodbye(const char* how) {
    {
        std::lock_guard lock(mutex_);
        if (goodbye_.empty()) goodbye_ = how;
    }
    cv_.notify_all();
}

std::uint64_t ReceiverReports::report_blocks() const {
    std::lock_guard lock(mutex_);
    return blocks_;
}

std::optional<std::uint32_t> ReceiverReports::remb_kbps(ReportClock::time_point now) const {
    std::lock_guard lock(mutex_);
    if (!remb_bps_ || now - remb_at_ > kRembLifetime) return std::nullopt;
    const std::uint64_t kbps = *remb_bps_ / 1000;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(kbps, UINT32_MAX));
}

std::optional<ReportClock::duration>
ReceiverReports::since_last(ReportClock::time_point now) const {
    std::lock_guard lock(mutex_);
    if (!last_) return std::nullopt;
    return now > *last_ ? now - *last_ : ReportClock::duration::zero();
}

std::vector<ReportClock::duration> ReceiverReports::recent_intervals() const {
    std::lock_guard lock(mutex_);
    return intervals_;
}

ReceiverReports::Seen ReceiverReports::snapshot() const {
    std::lock_guard lock(mutex_);
    return {last_, packets_, goodbye_};
}

ReceiverReports::Seen ReceiverReports::wait_until(ReportClock::time_point deadline,
                                                  std::stop_token stop, bool until_first) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, stop, deadline,
                   [&] { return !goodbye_.empty() || (until_first && packets_ > 0); });
    return {last_, packets_, goodbye_};
}

bool has_report_block(GstBuffer* rtcp) {
    if (!rtcp || !gst_rtcp_buffer_validate_reduced(rtcp)) return false;
    GstRTCPBuffer buffer = GST_RTCP_BUFFER_INIT;
    if (!gst_rtcp_buffer_map(rtcp, GST_MAP_READ, &buffer)) return false;
    bool found = false;
    GstRTCPPacket packet;
    for (bool more = gst_rtcp_buffer_get_first_packet(&buffer, &packet); more && !found;
         more = gst_rtcp_packet_move_to_next(&packet)) {
        const auto type = gst_rtcp_packet_get_type(&packet);
        if (type == GST_RTCP_TYPE_RR || type == GST_RTCP_TYPE_SR)
            found = gst_rtcp_packet_get_rb_count(&packet) > 0;
    }
    gst_rtcp_buffer_unmap(&buffer);
    return found;
}

std::vector<ReportBlock> report_blocks_of(GstBuffer* rtcp) {
    std::vector<ReportBlock> blocks;
    if (!rtcp || !gst_rtcp_buffer_validate_reduced(rtcp)) return blocks;
    GstRTCPBuffer buffer = GST_RTCP_BUFFER_INIT;
    if (!gst_rtcp_buffer_map(rtcp, GST_MAP_READ, &buffer)) return blocks;
    GstRTCPPacket packet;
    for (bool more = gst_rtcp_buffer_get_first_packet(&buffer, &packet); more;
         more = gst_rtcp_packet_move_to_next(&packet)) {
        const auto type = gst_rtcp_packet_get_type(&packet);
        if (type != GST_RTCP_TYPE_RR && type != GST_RTCP_TYPE_SR) continue;
        for (guint i = 0; i < gst_rtcp_packet_get_rb_count(&packet); ++i) {
            guint32 ssrc = 0, exthighestseq = 0, jitter = 0, lsr = 0, dlsr = 0;
            guint8 fraction = 0;
            gint32 lost = 0;
            gst_rtcp_packet_get_rb(&packet, i, &ssrc, &fraction, &lost, &exthighestseq, &jitter,
                                   &lsr, &dlsr);
            blocks.push_back({ssrc, fraction, jitter});
        }
    }
    gst_rtcp_buffer_unmap(&buffer);
    return blocks;
}

std::optional<std::uint64_t> remb_bitrate(GstBuffer* rtcp) {
    if (!rtcp || !gst_rtcp_buffer_validate_reduced(rtcp)) return std::nullopt;
    GstRTCPBuffer buffer = GST_RTCP_BUFFER_INIT;
    if (!gst_rtcp_buffer_map(rtcp, GST_MAP_READ, &buffer)) return std::nullopt;
    std::optional<std::uint64_t> found;
    GstRTCPPacket packet;
    for (bool more = gst_rtcp_buffer_get_first_packet(&buffer, &packet); more;
         more = gst_rtcp_packet_move_to_next(&packet)) {
        if (gst_rtcp_packet_get_type(&packet) != GST_RTCP_TYPE_PSFB ||
            gst_rtcp_packet_fb_get_type(&packet) != GST_RTCP_PSFB_TYPE_AFB)
            continue;
        // "REMB", SSRC count, 6-bit exponent and 18-bit mantissa: 8 bytes at least.
        if (gst_rtcp_packet_fb_get_fci_length(&packet) < 2) continue;
        const guint8* fci = gst_rtcp_packet_fb_get_fci(&packet);
        if (!fci || fci[0] != 'R' || fci[1] != 'E' || fci[2] != 'M' || fci[3] != 'B') continue;
        const unsigned exponent = fci[5] >> 2;
        const std::uint64_t mantissa =
            (std::uint64_t{fci[5] & 0x03u} << 16) | (std::uint64_t{fci[6]} << 8) | fci[7];
        // A mantissa below 2^18 shifted by up to 63: saturate where it would overflow.
        const bool overflows = exponent > 46 && (mantissa >> (64 - exponent)) != 0;
        found = overflows ? UINT64_MAX : mantissa << exponent;
    }
    gst_rtcp_buffer_unmap(&buffer);
    return found;
}

namespace {

using ReportsPtr = std::shared_ptr<ReceiverReports>;

void free_reports(gpointer data, GClosure*) { delete static_cast<ReportsPtr*>(data); }

// Session manager signals: they run on its threads, with its lock held for some; only record.
void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer data) noexcept {
    try {
        auto& reports = *static_cast<ReportsPtr*>(data);
        reports->on_report_blocks(report_blocks_of(buffer));
        reports->on_rtcp(has_report_block(buffer), remb_bitrate(buffer));
    } catch (...) {
    }
}

void on_bye(GObject*, GObject*, gpointer data) noexcept {
    try {
        (*static_cast<ReportsPtr*>(data))->on_goodbye("the receiver sent an RTCP BYE");
    } catch (...) {
    }
}

void on_dtls_state(GObject* transport, GParamSpec*, gpointer data) noexcept {
    GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
    g_object_get(transport, "state", &state, nullptr);
    if (state != GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED &&
        state != GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED)
        return;
    try {
        (*static_cast<ReportsPtr*>(data))->on_goodbye("the receiver closed the DTLS connection");
    } catch (...) {
    }
}

// webrtcbin's own RTP session manager (its child made by the "rtpbin" factory).
Ref<GstElement> find_rtpbin(GstElement* webrtcbin) {
    if (!GST_IS_BIN(webrtcbin)) return {};
    Ref<GstElement> found;
    GST_OBJECT_LOCK(webrtcbin);
    for (GList* l = GST_BIN_CHILDREN(GST_BIN(webrtcbin)); l; l = l->next) {
        auto* child = GST_ELEMENT(l->data);
        GstElementFactory* factory = gst_element_get_factory(child); // transfer none
        if (factory && std::strcmp(GST_OBJECT_NAME(factory), "rtpbin") == 0) {
            found = Ref<GstElement>::borrow(child);
            break;
        }
    }
    GST_OBJECT_UNLOCK(webrtcbin);
    return found;
}

void connect_reports(gpointer instance, const char* signal, GCallback handler,
                     const ReportsPtr& reports) {
    g_signal_connect_data(instance, signal, handler, new ReportsPtr(reports), &free_reports,
                          GConnectFlags{});
}

// Waits for the receiver to fall silent or say goodbye, then reports the loss as the connection
// handlers do: one line, the grace period (a receiver that speaks again keeps the connection),
// then the error from the element, unless another handler reported first.
void watch_thread(common::WeakRef<GstElement> element, std::shared_ptr<ConnectionWatch> watch,
                  ReportsPtr reports, std::optional<std::chrono::milliseconds> report_interval) {
    common::set_thread_name("vv-whip-live");
    constexpr auto kAliveCheck = 1s; // how often a quiet wait looks whether the element is gone
    bool heard = false;
    for (;;) {
        if (watch->loss_reported.load() || !element.lock()) return;
        auto now = ReportClock::now();
        auto seen = reports->wait_until(now + kAliveCheck, watch->stop, !heard);
        if (watch->stop.stop_requested()) return;
        if (!heard && seen.packets > 0) {
            heard = true;
            // The key frame sent on connect can arrive before the receiver can decrypt it (its
            // side of the handshake finishes last): once it shows that it receives, send one
            // more, so that a receiver that never asks for one still gets a picture at once.
            if (auto el = element.lock()) {
                request_key_frame(el.get());
                // From now on its reports tell whether it is there, more robustly than the ICE
                // agent's single-shot consent checks.
                if (set_consent_freshness(el.get(), false))
                    VV_LOG(Target::Whip, Level::Debug,
                           "[WHIP] the receiver reports by RTCP: consent checks off");
            }
        }
        // Exact deadlines: silence is measured from the last packet, not from a poll. The limit
        // follows the intervals the receiver shows.
        auto limit = silence_limit(report_interval, reports->recent_intervals());
        while (seen.goodbye.empty() && seen.last_rtcp &&
               ReportClock::now() < *seen.last_rtcp + limit) {
            const auto deadline =
                std::min(*seen.last_rtcp + limit, ReportClock::now() + kAliveCheck);
            seen = reports->wait_until(deadline, watch->stop);
            if (watch->stop.stop_requested()) return;
            if (!element.lock()) return;
            limit = silence_limit(report_interval, reports->recent_intervals());
        }
        if (seen.goodbye.empty() && !seen.last_rtcp) continue; // nothing heard yet
        if (watch->loss_reported.load()) return;
        VV_LOG(
            Target::Whip, Level::Warn, "{}: {}", kConnectionLostPrefix,
            seen.goodbye.empty()
                ? common::format("no RTCP from the receiver for {}s",
                                 common::one_decimal(std::chrono::duration<double>(limit).count()))
                : seen.goodbye);
        const auto packets_at_loss = seen.packets;
        if (!common::sleep_unless_stopped(watch->stop, watch->disconnect_grace)) return;
        const auto after = reports->snapshot();
        if (after.goodbye.empty() && after.packets > packets_at_loss) {
            VV_LOG(Target::Whip, Level::Info, "[WHIP] receiver reports resumed");
            continue;
        }
        auto el = element.lock();
        if (!el) return;
        bool expected = false;
        if (!watch->loss_reported.compare_exchange_strong(expected, true)) return;
        watch->generation.fetch_add(1);
        post_loss(el.get(), kConnectionLost);
        return;
    }
}

} // namespace

std::shared_ptr<ReceiverReports>
watch_receiver(GstElement* webrtcbin, std::shared_ptr<ConnectionWatch> watch,
               std::optional<std::chrono::milliseconds> report_interval) {
    auto rtpbin = find_rtpbin(webrtcbin);
    if (!rtpbin) return nullptr;
    GObject* session_raw = nullptr;
    g_signal_emit_by_name(rtpbin.get(), "get-internal-session", 0u, &session_raw);
    auto session = Ref<GObject>::adopt(session_raw); // (transfer full)
    if (!session) return nullptr;
    auto reports = std::make_shared<ReceiverReports>();
    connect_reports(session.get(), "on-receiving-rtcp", G_CALLBACK(&on_receiving_rtcp), reports);
    connect_reports(session.get(), "on-bye-ssrc", G_CALLBACK(&on_bye), reports);
    if (auto transport = dtls_transport(webrtcbin))
        connect_reports(transport.get(), "notify::state", G_CALLBACK(&on_dtls_state), reports);
    try {
        std::thread(watch_thread, common::WeakRef<GstElement>(webrtcbin), std::move(watch), reports,
                    report_interval)
            .detach();
    } catch (const std::system_error& e) {
        VV_LOG(Target::Whip, Level::Warn, "[WHIP] could not start the receiver watch: {}",
               e.what());
    }
    return reports;
}

} // namespace vv::webrtc
