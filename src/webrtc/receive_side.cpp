// SPDX-License-Identifier: MIT
// The receive-only transceiver, the codec check of the answer and the media hold of a player.
#include "webrtc/receive_side.hpp"

#include "common/gst_ref.hpp"
#include "common/log.hpp"
#include "common/pad_probe.hpp"
#include "pipeline/timestamps/rtp_extension.hpp"

#include <cstdlib>
#include <gst/webrtc/webrtc.h>
#include <string>

namespace vv::webrtc {

using common::Level;
using common::Ref;
using common::Target;

namespace {

// URI of the transport-wide sequence number header extension, offered below under the fixed ID 4.
constexpr const char* kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The feedback and header extensions a browser's receiver offers for every video codec.
void add_receiver_fields(GstStructure* s) {
    // Caps fields named "extmap-<id>" become the offer's header extensions; the abs-capture-time
    // ID comes from pipeline::kAbsCaptureTimeReceiveId, while transport-wide congestion control
    // takes ID 4.
    const std::string abs_capture_time =
        "extmap-" + std::to_string(pipeline::kAbsCaptureTimeReceiveId);
    gst_structure_set(s, "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN,
                      TRUE, "rtcp-fb-goog-remb", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-transport-cc",
                      G_TYPE_BOOLEAN, TRUE, abs_capture_time.c_str(), G_TYPE_STRING,
                      pipeline::kAbsCaptureTimeUri, "extmap-4", G_TYPE_STRING, kTransportCcUri,
                      nullptr);
}

// Runs for every pad webrtcbin adds; only source pads carry received media, so sink pads are left
// alone.
void hold_pad(GstElement*, GstPad* pad, gpointer data) noexcept {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    // The lambda keeps its own copy of the shared_ptr, so the watch lives as long as the probe,
    // even after the signal's data is freed.
    auto watch = *static_cast<std::shared_ptr<ConnectionWatch>*>(data);
    // Every buffer or list is dropped until media_allowed is set. The first one seen after that
    // removes the probe and passes, so later data is no longer checked.
    common::add_pad_probe(pad, common::kBufferOrListProbe, [watch](GstPadProbeInfo*) {
        if (!watch->media_allowed.load()) return GST_PAD_PROBE_DROP;
        return GST_PAD_PROBE_REMOVE; // checked: nothing more to do here
    });
}

} // namespace

// The caller owns the returned caps. H.264 (payload 96) comes before VP8 (payload 97) in the
// offer.
GstCaps* receive_offer_caps() {
    GstCaps* caps = gst_caps_new_empty();
    GstStructure* h264 = gst_structure_new(
        "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
        "H264", "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT, 96, "packetization-mode",
        G_TYPE_STRING, "1", "profile-level-id", G_TYPE_STRING, "42e01f", "level-asymmetry-allowed",
        G_TYPE_STRING, "1", nullptr);
    GstStructure* vp8 = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video",
                                          "encoding-name", G_TYPE_STRING, "VP8", "clock-rate",
                                          G_TYPE_INT, 90000, "payload", G_TYPE_INT, 97, nullptr);
    add_receiver_fields(h264);
    add_receiver_fields(vp8);
    // The caps take ownership of both structures, so they are not freed here.
    gst_caps_append_structure(caps, h264); // transfer full
    gst_caps_append_structure(caps, vp8);
    return caps;
}

void configure_receiver(GstElement* webrtcbin) {
    auto caps = Ref<GstCaps>::adopt(receive_offer_caps());
    GstWebRTCRTPTransceiver* raw = nullptr;
    g_signal_emit_by_name(webrtcbin, "add-transceiver",
                          GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps.get(), &raw);
    // A null transceiver means none was added, so nothing more is set.
    auto transceiver = Ref<GObject>::adopt(G_OBJECT(raw)); // (transfer full)
    if (!transceiver) return;
    // The property is looked up first because setting a property the class lacks only raises a
    // GLib warning.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(transceiver.get()), "do-nack"))
        g_object_set(transceiver.get(), "do-nack", TRUE, nullptr);
    else
        VV_LOG(Target::Whip, Level::Info,
               "[WHEP] this webrtcbin cannot ask for lost packets (no do-nack), skipping");
}

// Only the answer's first media and its first, preferred format are checked; an answer with no
// media or no formats yields nullopt. Example: with format 97 mapped to VP8 the text reads "the
// WHEP server answered VP8: …"; with no rtpmap it reads "payload type 97".
std::optional<std::string> received_codec_problem(const GstSDPMessage* answer) {
    if (!answer || gst_sdp_message_medias_len(answer) == 0) return std::nullopt;
    const GstSDPMedia* media = gst_sdp_message_get_media(answer, 0);
    if (gst_sdp_media_formats_len(media) == 0) return std::nullopt;
    const int pt = std::atoi(gst_sdp_media_get_format(media, 0));
    auto caps = Ref<GstCaps>::adopt(gst_sdp_media_get_caps_from_media(media, pt));
    const char* name = nullptr;
    if (caps && !gst_caps_is_empty(caps.get()))
        name = gst_structure_get_string(gst_caps_get_structure(caps.get(), 0), "encoding-name");
    const std::string encoding = name ? name : "payload type " + std::to_string(pt);
    // The comparison ignores case, so "h264" passes too.
    if (g_ascii_strcasecmp(encoding.c_str(), "H264") == 0) return std::nullopt;
    return "the WHEP server answered " + encoding + ": this source receives H.264 only";
}

void hold_received_media_until_verified(GstElement* webrtcbin,
                                        const std::shared_ptr<ConnectionWatch>& watch) {
    // The heap copy of the watch is freed by the destroy notify once the handler is disconnected
    // or webrtcbin is finalized.
    g_signal_connect_data(
        webrtcbin, "pad-added", G_CALLBACK(&hold_pad), new std::shared_ptr<ConnectionWatch>(watch),
        [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<ConnectionWatch>*>(d); },
        GConnectFlags{});
}

} // namespace vv::webrtc
