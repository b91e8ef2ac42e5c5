// SPDX-License-Identifier: MIT
// Transceiver set-up and the session's end on the media path. Runs on the thread that negotiates
// or tears down; the waits are short and bounded.
#include "webrtc/media_path.hpp"

#include "common/gst_ref.hpp"
#include "common/log.hpp"
#include "common/pad_probe.hpp"
#include "webrtc/fingerprint.hpp"
#include "webrtc/inner_elements.hpp"

#include <algorithm>
#include <condition_variable>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/webrtc/webrtc.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vv::webrtc {

using common::Level;
using common::Ref;
using common::Target;

namespace {

// Packets kept for retransmission: about a second of a 4 Mbit/s stream, far more than a round
// trip to any receiver that can still make use of them.
constexpr guint kRetransmissionPackets = 500;

void keep_retransmissions(GstElement*, GstElement* element, gpointer) noexcept {
    GstElementFactory* factory = gst_element_get_factory(element); // transfer none
    if (factory && g_str_equal(GST_OBJECT_NAME(factory), "rtprtxsend"))
        g_object_set(element, "max-size-packets", kRetransmissionPackets, nullptr);
}

bool transport_connected(GstElement* webrtcbin) {
    auto transport = dtls_transport(webrtcbin);
    if (!transport) return false;
    GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
    g_object_get(transport.get(), "state", &state, nullptr);
    return state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED;
}

// A DTLS record carrying an alert: its first byte is the record's content type.
bool is_dtls_alert(GstBuffer* buffer) {
    constexpr guint8 kAlert = 21;
    guint8 type = 0;
    return buffer && gst_buffer_extract(buffer, 0, &type, 1) == 1 && type == kAlert;
}

// An RTCP compound packet holding a BYE.
bool has_bye(GstBuffer* buffer) {
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (!buffer || !gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) return false;
    bool found = false;
    GstRTCPPacket packet;
    for (bool more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more && !found;
         more = gst_rtcp_packet_move_to_next(&packet))
        found = gst_rtcp_packet_get_type(&packet) == GST_RTCP_TYPE_BYE;
    gst_rtcp_buffer_unmap(&rtcp);
    return found;
}

// A count of events raised on webrtcbin's threads, awaited by the tearing-down thread.
class Signal {
  public:
    void raise() {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        cv_.notify_all();
    }
    bool wait(std::size_t count, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return cv_.wait_until(lock, deadline, [&] { return count_ >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t count_ = 0; // guarded by mutex_
};

// Raises `signal` on the first buffer through a pad of `pads` that `matches`.
template <class Matches>
void watch_for(const std::vector<Ref<GstPad>>& pads, const std::shared_ptr<Signal>& signal,
               Matches matches) {
    for (const auto& pad : pads)
        common::add_pad_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
                              [signal, matches](GstPadProbeInfo* info) {
                                  if (!matches(GST_PAD_PROBE_INFO_BUFFER(info)))
                                      return GST_PAD_PROBE_OK;
                                  signal->raise();
                                  return GST_PAD_PROBE_REMOVE;
                              });
}

// Waits until no data passes through any of `pads`: a push under way there has returned, so what
// it carried went all the way down (webrtcbin's sending path has no queue after these pads).
bool wait_idle(const std::vector<Ref<GstPad>>& pads,
               std::chrono::steady_clock::time_point deadline) {
    auto idle = std::make_shared<Signal>();
    for (const auto& pad : pads)
        common::add_pad_probe(pad.get(), GST_PAD_PROBE_TYPE_IDLE, [idle](GstPadProbeInfo*) {
            idle->raise();
            return GST_PAD_PROBE_REMOVE;
        });
    return idle->wait(pads.size(), deadline);
}

std::vector<Ref<GstPad>> inner_pads(GstElement* webrtcbin, const char* factory,
                                    const char* prefix) {
    std::vector<Ref<GstPad>> pads;
    for (const auto& element : inner_elements(webrtcbin, factory))
        for (auto& pad : pads_of(element.get(), GST_PAD_SINK, prefix))
            pads.push_back(std::move(pad));
    return pads;
}

} // namespace

void configure_sender(GstElement* webrtcbin) {
    GstWebRTCRTPTransceiver* raw = nullptr;
    g_signal_emit_by_name(webrtcbin, "get-transceiver", 0, &raw);
    auto transceiver = Ref<GObject>::adopt(G_OBJECT(raw)); // (transfer full)
    if (!transceiver) return;
    // A publisher never receives media: offering sendrecv would have receivers set up a stream
    // that never comes.
    g_object_set(transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                 nullptr);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(transceiver.get()), "do-nack")) {
        g_object_set(transceiver.get(), "do-nack", TRUE, nullptr);
        g_signal_connect(webrtcbin, "deep-element-added", G_CALLBACK(&keep_retransmissions),
                         nullptr);
    } else {
        VV_LOG(Target::Whip, Level::Info,
               "[WHIP] this webrtcbin cannot retransmit lost packets (no do-nack), skipping");
    }
}

void end_media(GstElement* webrtcbin, std::chrono::milliseconds bound) {
    using Clock = std::chrono::steady_clock;
    if (!transport_connected(webrtcbin)) return;
    // Half the time for each step: a BYE that never shows must not leave the alert no time.
    const auto step = bound / 2;
    // A few milliseconds beyond a step: the send under way when the step's packet was seen.
    constexpr auto kSendUnderWay = std::chrono::milliseconds(20);
    constexpr auto kAgentHandOver = std::chrono::milliseconds(50);

    // The session manager answers end of stream with an RTCP BYE on the RTCP path. Seen at the
    // DTLS encoder's RTCP input and through it, it is on the wire; only then may the encoder be
    // ended, or the BYE would meet an input that has already ended.
    const auto rtcp_inputs = inner_pads(webrtcbin, "dtlssrtpenc", "rtcp_sink");
    auto bye_seen = std::make_shared<Signal>();
    watch_for(rtcp_inputs, bye_seen, has_bye);
    for (const auto& pad : pads_of(webrtcbin, GST_PAD_SINK, ""))
        gst_pad_send_event(pad.get(), gst_event_new_eos()); // transfer full
    auto deadline = Clock::now() + step;
    const bool bye = !rtcp_inputs.empty() && bye_seen->wait(1, deadline) &&
                     wait_idle(rtcp_inputs, std::max(deadline, Clock::now() + kSendUnderWay));

    // The close alert: webrtcbin never passes end of stream to the DTLS encoder itself (its
    // funnel waits for an input that never ends), so it is told directly. The alert is on the
    // wire once the network sink has taken it: seen entering it (the DTLS record of the alert
    // type, among media packets still in flight), then its input idle again. Stopping the
    // pipeline earlier can drop it on the way.
    const auto outputs = inner_pads(webrtcbin, "nicesink", "sink");
    auto alert_seen = std::make_shared<Signal>();
    watch_for(outputs, alert_seen, is_dtls_alert);
    for (const auto& dtls : inner_elements(webrtcbin, "dtlsenc"))
        for (const auto& sink : pads_of(dtls.get(), GST_PAD_SINK, ""))
            gst_pad_send_event(sink.get(), gst_event_new_eos()); // transfer full
    deadline = Clock::now() + step;
    const bool alert = !outputs.empty() && alert_seen->wait(1, deadline) &&
                       wait_idle(outputs, std::max(deadline, Clock::now() + kSendUnderWay));
    // The network sink hands packets to the ICE agent, which may send them from its own thread
    // a little later (seen: BYE and alert never on the wire when the pipeline stopped at once).
    if (bye || alert) std::this_thread::sleep_for(kAgentHandOver);
    VV_LOG(Target::Whip, Level::Debug, "[WHIP] session ended on the media path (BYE {}, close {})",
           bye ? "sent" : "not seen", alert ? "sent" : "not seen");
}

} // namespace vv::webrtc
