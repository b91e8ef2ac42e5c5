// SPDX-License-Identifier: MIT
// The WHEP source bin. Built on the building thread; the pad handlers and probes run on
// GStreamer's streaming threads.
#include "pipeline/source/whep.hpp"

#include "common/pad_probe.hpp"
#include "pipeline/codec.hpp"
#include "pipeline/element_chain.hpp"
#include "pipeline/element_names.hpp"
#include "pipeline/input_guard.hpp"
#include "pipeline/source/rtsp.hpp"
#include "pipeline/timestamps/probes.hpp"
#include "pipeline/timestamps/rtp_extension.hpp"
#include "pipeline/timestamps/sender_time.hpp"

#include <gst/video/video.h>

namespace vv::pipeline {

namespace {

// The sender's clock on every packet: its capture time where it stamps one (abs-capture-time,
// under the ID the offer gave it, unless the caps name another), else the time of its sender
// reports, which webrtcbin's session manager attaches, else arrival. The depayloader sees every
// packet with its header extensions and metas; the reader runs before the relay, which carries
// the packets' times on to the depayloaded frames.
void add_rtp_time_readers(GstElement* webrtc, GstElement* depay) {
    if (auto manager = find_element(webrtc, "rtpbin")) enable_sender_report_times(manager.get());
    if (auto sink = Ref<GstPad>::adopt(gst_element_get_static_pad(depay, "sink")))
        add_sender_time_reader(sink.get(), kAbsCaptureTimeReceiveId);
    add_depayloader_relay(depay);
}

// A key frame at once rather than at the sender's next one: the first packet asks for it
// (webrtcbin's session manager turns the request into an RTCP PLI). After a loss the
// depayloader asks by itself.
void request_key_frame_at_start(GstElement* depay) {
    if (has_property(depay, "request-keyframe"))
        g_object_set(depay, "request-keyframe", TRUE, nullptr);
    if (has_property(depay, "wait-for-keyframe"))
        g_object_set(depay, "wait-for-keyframe", TRUE, nullptr);
    auto sink = Ref<GstPad>::adopt(gst_element_get_static_pad(depay, "sink"));
    if (!sink) return;
    // The probe runs on this very pad, so the pad outlives every call.
    GstPad* pad = sink.get();
    common::add_pad_probe(pad, common::kBufferOrListProbe, [pad](GstPadProbeInfo*) {
        // transfer full: the event goes upstream to webrtcbin.
        gst_pad_push_event(
            pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
        return GST_PAD_PROBE_REMOVE;
    });
}

} // namespace

common::Result<common::Ref<GstElement>> build_whep_src_bin(const args::src::Whep&,
                                                           args::Codec codec) {
    if (codec != args::Codec::H264)
        return common::err(std::string("the WHEP source receives H.264: use Codec.H264"));
    // The endpoint and its token are used only by the negotiation, after the pipeline plays.
    ElementChain chain;
    GstElement* webrtc = chain.add("webrtcbin", kWhepWebrtcbin,
                                   {{"bundle-policy", Text{"max-bundle"}}, {"latency", 50u}});
    chain.cut(); // the video pad appears once the sender's packets arrive
    GstElement* queue = chain.add("queue");
    GstElement* depay = chain.add(make_depayloader(codec));
    GstElement* parser = chain.add(make_codec_parser(codec));

    auto bin = chain.build(names::kSrcBin, {.src = true});
    if (!bin) return bin;
    connect_rtsp_pad_handlers(webrtc, queue, rtp_encoding_name(codec), "WHEP");
    add_rtp_payload_guard(depay, codec);
    request_key_frame_at_start(depay);
    add_rtp_time_readers(webrtc, depay);
    add_annexb_guard(parser, codec);
    // Every packet has its time from the reader; this only covers what reaches the parser
    // without one.
    add_wallclock_fallback_probe(parser, false);
    return bin;
}

} // namespace vv::pipeline
