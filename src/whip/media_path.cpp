// SPDX-License-Identifier: MIT
// Transceiver set-up and the session's end on the media path. Runs on the thread that negotiates
// or tears down; the waits are short and bounded.
#include "whip/media_path.hpp"

#include "common/gst_ref.hpp"
#include "common/log.hpp"
#include "common/pad_probe.hpp"
#include "whip/fingerprint.hpp"

#include <condition_variable>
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

// What ending a session has got through so far, reported by probes on webrtcbin's threads.
struct Ending {
    std::mutex mutex;
    std::condition_variable cv;
    bool rtcp_ended = false; // guards: rtcp_ended, alert_sent, alert_armed
    bool alert_armed = false;
    bool alert_sent = false;

    void set(bool Ending::*flag) {
        {
            std::lock_guard lock(mutex);
            this->*flag = true;
        }
        cv.notify_all();
    }
    bool wait(bool Ending::*flag, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex);
        return cv.wait_until(lock, deadline, [&] { return this->*flag; });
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
    if (!transport_connected(webrtcbin)) return;
    // Half the time for each step: a BYE that never shows must not leave the alert no time.
    const auto step = bound / 2;
    auto ending = std::make_shared<Ending>();
    // The session manager sends its BYE on the RTCP path, then ends that path: once the end
    // reaches the DTLS encoder's RTCP input, the BYE is on its way.
    std::vector<Ref<GstPad>> watched;
    for (const auto& enc : inner_elements(webrtcbin, "dtlssrtpenc"))
        for (auto& pad : pads_of(enc.get(), GST_PAD_SINK, "rtcp_sink")) {
            common::add_pad_probe(
                pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, [ending](GstPadProbeInfo* info) {
                    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS)
                        return GST_PAD_PROBE_OK;
                    ending->set(&Ending::rtcp_ended);
                    return GST_PAD_PROBE_REMOVE;
                });
            watched.push_back(std::move(pad));
        }
    for (const auto& pad : pads_of(webrtcbin, GST_PAD_SINK, ""))
        gst_pad_send_event(pad.get(), gst_event_new_eos()); // transfer full
    const bool bye = !watched.empty() &&
                     ending->wait(&Ending::rtcp_ended, std::chrono::steady_clock::now() + step);

    // The close alert: webrtcbin never passes end of stream to the DTLS encoder itself (its
    // funnel waits for an input that never ends), so it is told directly. The alert leaves
    // through the encoder's output, the next buffer there.
    for (const auto& dtls : inner_elements(webrtcbin, "dtlsenc")) {
        for (const auto& src : pads_of(dtls.get(), GST_PAD_SRC, "src"))
            common::add_pad_probe(src.get(), GST_PAD_PROBE_TYPE_BUFFER, [ending](GstPadProbeInfo*) {
                bool armed = false;
                {
                    std::lock_guard lock(ending->mutex);
                    armed = ending->alert_armed;
                }
                if (!armed) return GST_PAD_PROBE_OK;
                ending->set(&Ending::alert_sent);
                return GST_PAD_PROBE_REMOVE;
            });
        ending->set(&Ending::alert_armed);
        for (const auto& sink : pads_of(dtls.get(), GST_PAD_SINK, ""))
            gst_pad_send_event(sink.get(), gst_event_new_eos()); // transfer full
    }
    const bool alert = ending->wait(&Ending::alert_sent, std::chrono::steady_clock::now() + step);
    VV_LOG(Target::Whip, Level::Debug, "[WHIP] session ended on the media path (BYE {}, close {})",
           bye ? "sent" : "not seen", alert ? "sent" : "not seen");
}

} // namespace vv::whip
