// SPDX-License-Identifier: MIT
// Transceiver set-up and the session's end on the media path. Runs on the thread that negotiates
// or tears down; the waits are short and bounded.
#include "whip/media_path.hpp"

#include "common/gst_ref.hpp"
#include "common/log.hpp"
#include "common/pad_probe.hpp"
#include "whip/fingerprint.hpp"

#include <algorithm>
#include <condition_variable>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/webrtc/webrtc.h>
#include <memory>
#include <mutex>
#include <vector>

namespace vv::whip {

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

// webrtcbin's own elements made by `factory`, at any depth.
std::vector<Ref<GstElement>> inner_elements(GstElement* webrtcbin, const char* factory) {
    std::vector<Ref<GstElement>> found;
    if (!GST_IS_BIN(webrtcbin)) return found;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtcbin));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* f = gst_element_get_factory(element); // transfer none
        if (f && g_str_equal(GST_OBJECT_NAME(f), factory))
            found.push_back(Ref<GstElement>::borrow(element));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
}

std::vector<Ref<GstPad>> pads_of(GstElement* element, GstPadDirection direction,
                                 const char* prefix) {
    std::vector<Ref<GstPad>> pads;
    GST_OBJECT_LOCK(element);
    for (GList* l = element->pads; l; l = l->next) {
        auto* pad = GST_PAD(l->data);
        if (GST_PAD_DIRECTION(pad) == direction && g_str_has_prefix(GST_OBJECT_NAME(pad), prefix))
            pads.push_back(Ref<GstPad>::borrow(pad));
    }
    GST_OBJECT_UNLOCK(element);
    return pads;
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

// What ending a session has got through so far, reported by probes on webrtcbin's threads.
struct Ending {
    std::mutex mutex;
    std::condition_variable cv;
    bool bye_sent = false; // guards: bye_sent, alert_seen, idle_outputs
    bool alert_seen = false;
    std::size_t idle_outputs = 0;

    template <class Change> void update(Change change) {
        {
            std::lock_guard lock(mutex);
            change(*this);
        }
        cv.notify_all();
    }
    template <class Done> bool wait(std::chrono::steady_clock::time_point deadline, Done done) {
        std::unique_lock lock(mutex);
        return cv.wait_until(lock, deadline, [&] { return done(*this); });
    }
};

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
    auto ending = std::make_shared<Ending>();
    // The session manager answers end of stream with an RTCP BYE on the RTCP path; seen at the
    // DTLS encoder's RTCP input, it is on its way.
    bool watching_rtcp = false;
    for (const auto& enc : inner_elements(webrtcbin, "dtlssrtpenc"))
        for (auto& pad : pads_of(enc.get(), GST_PAD_SINK, "rtcp_sink")) {
            common::add_pad_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
                                  [ending](GstPadProbeInfo* info) {
                                      if (!has_bye(GST_PAD_PROBE_INFO_BUFFER(info)))
                                          return GST_PAD_PROBE_OK;
                                      ending->update([](Ending& e) { e.bye_sent = true; });
                                      return GST_PAD_PROBE_REMOVE;
                                  });
            watching_rtcp = true;
        }
    for (const auto& pad : pads_of(webrtcbin, GST_PAD_SINK, ""))
        gst_pad_send_event(pad.get(), gst_event_new_eos()); // transfer full
    const bool bye =
        watching_rtcp && ending->wait(Clock::now() + step, [](Ending& e) { return e.bye_sent; });

    // The close alert: webrtcbin never passes end of stream to the DTLS encoder itself (its
    // funnel waits for an input that never ends), so it is told directly. The alert is on the
    // wire once the network sink has taken it: seen entering it (the DTLS record of the alert
    // type, among media packets still in flight), then its input idle again. Stopping the
    // pipeline earlier can drop it on the way.
    std::vector<Ref<GstPad>> outputs;
    for (const auto& sink : inner_elements(webrtcbin, "nicesink"))
        for (auto& pad : pads_of(sink.get(), GST_PAD_SINK, "sink")) {
            common::add_pad_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
                                  [ending](GstPadProbeInfo* info) {
                                      if (!is_dtls_alert(GST_PAD_PROBE_INFO_BUFFER(info)))
                                          return GST_PAD_PROBE_OK;
                                      ending->update([](Ending& e) { e.alert_seen = true; });
                                      return GST_PAD_PROBE_REMOVE;
                                  });
            outputs.push_back(std::move(pad));
        }
    for (const auto& dtls : inner_elements(webrtcbin, "dtlsenc"))
        for (const auto& sink : pads_of(dtls.get(), GST_PAD_SINK, ""))
            gst_pad_send_event(sink.get(), gst_event_new_eos()); // transfer full
    const auto deadline = Clock::now() + step;
    bool alert = !outputs.empty() && ending->wait(deadline, [](Ending& e) { return e.alert_seen; });
    if (alert) {
        for (const auto& pad : outputs)
            common::add_pad_probe(pad.get(), GST_PAD_PROBE_TYPE_IDLE, [ending](GstPadProbeInfo*) {
                ending->update([](Ending& e) { ++e.idle_outputs; });
                return GST_PAD_PROBE_REMOVE;
            });
        // A few milliseconds beyond the step: the send under way when the alert was seen.
        const auto sent_by = std::max(deadline, Clock::now() + std::chrono::milliseconds(20));
        alert =
            ending->wait(sent_by, [n = outputs.size()](Ending& e) { return e.idle_outputs >= n; });
    }
    VV_LOG(Target::Whip, Level::Debug, "[WHIP] session ended on the media path (BYE {}, close {})",
           bye ? "sent" : "not seen", alert ? "sent" : "not seen");
}

} // namespace vv::whip
