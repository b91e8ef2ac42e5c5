// SPDX-License-Identifier: MIT
// Transceiver set-up and the session's end on the media path. Runs on the thread that negotiates
// or tears down; the waits are short and bounded.
#include "whip/media_path.hpp"

#include "common/gst_ref.hpp"
#include "common/log.hpp"
#include "whip/fingerprint.hpp"

#include <gst/webrtc/webrtc.h>
#include <thread>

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

bool transport_closed(GstElement* webrtcbin) {
    auto transport = dtls_transport(webrtcbin);
    if (!transport) return true;
    GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
    g_object_get(transport.get(), "state", &state, nullptr);
    return state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED ||
           state == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED ||
           state == GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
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
    if (transport_closed(webrtcbin)) return;
    GstIterator* it = gst_element_iterate_sink_pads(webrtcbin);
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* pad = GST_PAD(g_value_get_object(&item));
        gst_pad_send_event(pad, gst_event_new_eos()); // transfer full
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!transport_closed(webrtcbin) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

} // namespace vv::whip
