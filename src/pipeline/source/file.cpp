// SPDX-License-Identifier: MIT
// The media file source bin: filesrc → parsebin → (pad-added) parser → decoder → videoconvert,
// stamped from start_ns or the wall clock and paced to real time. Built on the building thread; the
// pad handler runs on parsebin's streaming threads.
#include "pipeline/source/file.hpp"

#include "common/log.hpp"
#include "pipeline/codec.hpp"
#include "pipeline/element_chain.hpp"
#include "pipeline/element_names.hpp"
#include "pipeline/source/dynamic_pads.hpp"
#include "pipeline/source/pacing.hpp"
#include "pipeline/timestamps/probes.hpp"

namespace vv::pipeline {

using common::Level;
using common::Target;

namespace {

void on_pad_added(GstElement*, GstPad* pad, gpointer data) noexcept {
    try {
        handle_file_pad_added(pad, *static_cast<FileLinkState*>(data));
    } catch (...) {
        // Only the log line's allocation can throw.
    }
}

} // namespace

void handle_file_pad_added(GstPad* pad, FileLinkState& state) {
    if (state.claimed->exchange(true)) return;
    auto parser = state.parser.lock();
    if (!parser) return; // the claim stays: the bin is going away
    auto caps = pad_caps(pad);
    if (!caps || gst_caps_get_size(caps.get()) == 0) return;
    if (!gst_structure_has_name(gst_caps_get_structure(caps.get(), 0),
                                state.expected_caps.c_str())) {
        state.claimed->store(false); // another stream of the file may still match
        return;
    }
    auto sink = Ref<GstPad>::adopt(gst_element_get_static_pad(parser.get(), "sink"));
    GstPadLinkReturn r = sink ? gst_pad_link(pad, sink.get()) : GST_PAD_LINK_REFUSED;
    if (r != GST_PAD_LINK_OK) {
        VV_LOG(Target::Pipeline, Level::Warn, "Failed to link file source pad: {}",
               pad_link_failure_reason(r));
        state.claimed->store(false);
    }
}

common::Result<common::Ref<GstElement>> build_file_src_bin(const args::src::File& s,
                                                           args::Codec codec) {
    // The path is only ever the element's location.
    ElementChain chain;
    chain.add("filesrc", nullptr, {{"location", Str{s.location}}});
    GstElement* parsebin = chain.add("parsebin");
    chain.cut(); // parsebin's pad appears once the file is parsed
    GstElement* parser = chain.add(make_codec_parser(codec));
    chain.add(make_decoder(codec));
    GstElement* convert = chain.add("videoconvert");

    auto bin = chain.build(names::kSrcBin, {.src = true});
    if (!bin) return bin;
    auto* state = new FileLinkState{caps_name(codec), std::make_shared<std::atomic<bool>>(false),
                                    common::WeakRef<GstElement>(parser)};
    g_signal_connect_data(
        parsebin, "pad-added", G_CALLBACK(on_pad_added), state,
        [](gpointer data, GClosure*) noexcept { delete static_cast<FileLinkState*>(data); },
        GConnectFlags{});
    if (s.start_ns)
        add_start_offset_probe(convert, *s.start_ns);
    else
        add_wallclock_fallback_probe(convert, false);
    add_realtime_pacing_probe(convert);
    return bin;
}

} // namespace vv::pipeline
