// SPDX-License-Identifier: MIT
// The application sink bins from which Python pulls frames: "appsink" (raw, newest frame only)
// and "appsink_encoded" (every encoded buffer). Built on the building thread.
#include "pipeline/sink/app.hpp"

#include "pipeline/codec.hpp"
#include "pipeline/element_chain.hpp"
#include "pipeline/element_names.hpp"
#include "pipeline/timestamps/probes.hpp"

namespace vv::pipeline {

BinResult build_app_sink_bin(const args::sink::App& s, std::size_t index) {
    auto caps = Ref<GstCaps>::adopt(
        gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, s.format.c_str(), nullptr));
    ElementChain chain;
    GstElement* convert = chain.add("videoconvert");
    // A reader that falls behind gets the newest frame, never a backlog.
    chain.add("appsink", names::kAppSink,
              {{"caps", caps.get()},
               {"sync", false},
               {"max-buffers", 1u},
               {"drop", true},
               // Closing must not wait for the application to read the end.
               {"wait-on-eos", false, true}});

    auto bin = chain.build(names::sink_bin_name(index).c_str(), {.sink = true});
    if (!bin) return bin;
    // Relay first: the fallback then only stamps frames that arrived without a capture time.
    add_depayloader_relay(convert);
    add_wallclock_fallback_probe(convert, false);
    return bin;
}

BinResult build_app_encoded_sink_bin(args::Codec codec, std::size_t index) {
    // H.264 and H.265 as Annex B access units. AV1 has no byte-stream form: its equivalent is a
    // stream of OBUs grouped by temporal unit, which is what the AV1 parser and encoders offer.
    const bool av1 = codec == args::Codec::AV1;
    auto caps = Ref<GstCaps>::adopt(gst_caps_new_simple(
        caps_name(codec), "stream-format", G_TYPE_STRING, av1 ? "obu-stream" : "byte-stream",
        "alignment", G_TYPE_STRING, av1 ? "tu" : "au", nullptr));
    // Every buffer is kept until the application reads it: encoded frames depend on each other.
    ElementChain chain;
    chain.add("appsink", names::kAppSinkEncoded,
              {{"caps", caps.get()},
               {"sync", false},
               {"max-buffers", 0u},
               {"drop", false},
               {"wait-on-eos", false, true}});
    return chain.build(names::sink_bin_name(index).c_str(), {.sink = true});
}

} // namespace vv::pipeline
