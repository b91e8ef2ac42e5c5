// SPDX-License-Identifier: MIT
// The RTSP source bin: rtspsrc → (pad-added) queue → depayloader → parser. Built on the
// building thread; the pad and manager handlers run on GStreamer's streaming threads.
#include "pipeline/source/rtsp.hpp"

#include "args/text_form.hpp"
#include "common/log.hpp"
#include "pipeline/codec.hpp"
#include "pipeline/element_chain.hpp"
#include "pipeline/element_names.hpp"
#include "pipeline/input_guard.hpp"
#include "pipeline/source/dynamic_pads.hpp"
#include "pipeline/timestamps/probes.hpp"
#include "pipeline/timestamps/sender_time.hpp"

#include <cstdio>

namespace vv::pipeline {

using common::Level;
using common::Target;

namespace {

void on_new_manager(GstElement*, GstElement* manager, gpointer) noexcept {
    enable_sender_report_times(manager);
}

void on_pad_added(GstElement*, GstPad* pad, gpointer data) noexcept {
    try {
        handle_rtsp_pad_added(pad, *static_cast<RtspLinkState*>(data));
    } catch (...) {
        // Only the log line's allocation can throw; the link state is unchanged by it.
    }
}

void on_pad_removed(GstElement*, GstPad* pad, gpointer data) noexcept {
    handle_rtsp_pad_removed(pad, *static_cast<RtspLinkState*>(data));
}

void free_state(gpointer data, GClosure*) noexcept { delete static_cast<RtspLinkState*>(data); }

std::optional<std::string> string_field(const GstStructure* s, const char* name) {
    const char* v = gst_structure_get_string(s, name); // nullptr when absent or not a string
    if (!v) return std::nullopt;
    return std::string(v);
}

} // namespace

std::string optional_text_debug(const std::optional<std::string>& value) {
    return value ? "Some(" + args::quoted(*value) + ")" : "None";
}

void handle_rtsp_pad_added(GstPad* pad, RtspLinkState& state) {
    if (state.linked->load()) return;
    auto queue = state.queue.lock();
    if (!queue) return;

    auto caps = pad_caps(pad);
    if (!caps || !gst_caps_is_fixed(caps.get())) return;
    const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
    if (!gst_structure_has_name(s, "application/x-rtp")) return;
    if (string_field(s, "media") != std::optional<std::string>("video")) return; // audio etc.

    auto encoding = string_field(s, "encoding-name");
    if (encoding != state.expected_encoding) {
        VV_LOG(Target::Pipeline, Level::Warn, "Ignoring {} pad with encoding {}, expected {}",
               state.label, optional_text_debug(encoding), state.expected_encoding);
        return;
    }
    auto sink = Ref<GstPad>::adopt(gst_element_get_static_pad(queue.get(), "sink"));
    if (!sink || gst_pad_is_linked(pad) || !gst_pad_can_link(pad, sink.get())) return;
    GstPadLinkReturn r = gst_pad_link(pad, sink.get());
    if (r != GST_PAD_LINK_OK) {
        VV_LOG(Target::Pipeline, Level::Warn, "Failed to link {} source pad: {}", state.label,
               pad_link_failure_reason(r));
        return;
    }
    state.linked->store(true);
    VV_LOG(Target::Pipeline, Level::Info, "[{}] Source connected", state.label);
}

void handle_rtsp_pad_removed(GstPad* pad, RtspLinkState& state) {
    auto queue = state.queue.lock();
    if (!queue || !state.linked->load()) return;
    auto sink = Ref<GstPad>::adopt(gst_element_get_static_pad(queue.get(), "sink"));
    // Any removal re-opens the queue: a reconnecting rtspsrc removes all its pads.
    if (sink) gst_pad_unlink(pad, sink.get());
    state.linked->store(false);
}

void connect_rtsp_pad_handlers(GstElement* rtspsrc, GstElement* queue,
                               const std::string& expected_encoding, const std::string& label) {
    auto linked = std::make_shared<std::atomic<bool>>(false);
    auto* added =
        new RtspLinkState{expected_encoding, linked, common::WeakRef<GstElement>(queue), label};
    auto* removed =
        new RtspLinkState{expected_encoding, linked, common::WeakRef<GstElement>(queue), label};
    g_signal_connect_data(rtspsrc, "pad-added", G_CALLBACK(on_pad_added), added, free_state,
                          GConnectFlags{});
    g_signal_connect_data(rtspsrc, "pad-removed", G_CALLBACK(on_pad_removed), removed, free_state,
                          GConnectFlags{});
}

common::Result<common::Ref<GstElement>> build_rtsp_src_bin(const args::src::Rtsp& s,
                                                           args::Codec codec) {
    // The URL is only ever the element's location.
    ElementChain chain;
    GstElement* src =
        chain.add("rtspsrc", nullptr,
                  {{"location", Str{s.url}}, {"latency", 50u}, {"drop-on-latency", true}});
    chain.cut(); // rtspsrc's pads appear once the session is set up
    GstElement* queue = chain.add("queue");
    GstElement* depay = chain.add(make_depayloader(codec));
    GstElement* parser = chain.add(make_codec_parser(codec));

    auto bin = chain.build(names::kSrcBin, {.src = true});
    if (!bin) return bin;
    g_signal_connect(src, "new-manager", G_CALLBACK(on_new_manager), nullptr);
    connect_rtsp_pad_handlers(src, queue, rtp_encoding_name(codec));
    // Each packet gets the sender's best clock where it enters the bin (the SDP's extmap lines
    // are in the pad's caps), before the depayloader relay copies the metas on.
    if (auto entry = Ref<GstPad>::adopt(gst_element_get_static_pad(queue, "sink")))
        add_sender_time_reader(entry.get());
    add_rtp_payload_guard(depay, codec);
    add_depayloader_relay(depay);
    add_annexb_guard(parser, codec);
    add_wallclock_fallback_probe(parser, false);
    return bin;
}

} // namespace vv::pipeline
