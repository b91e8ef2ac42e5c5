// SPDX-License-Identifier: MIT
// build_sink_bin: dispatch on the sink kind; the discarding sink bin lives here too.
#include "pipeline/sink_bin.hpp"
#include "common/overloaded.hpp"

#include "pipeline/element.hpp"
#include "pipeline/element_names.hpp"
#include "pipeline/sink_kinds.hpp"

#include <variant>

namespace vv::pipeline {

BinResult chained_sink_bin(std::size_t index, const std::vector<GstElement*>& elements) {
    auto bin = make_bin(names::sink_bin_name(index).c_str());
    if (auto r = add_all(GST_BIN(bin.get()), elements); !r) return r.error();
    if (auto r = link_all(elements); !r) return r.error();
    if (auto r = add_ghost_pad(bin.get(), "sink", elements.front(), "sink"); !r) return r.error();
    return bin;
}

common::Result<common::Ref<GstElement>> build_fake_sink_bin(std::size_t index) {
    auto sink = make_element("fakesink", nullptr, {{"sync", false}});
    if (!sink) return sink.error();
    return chained_sink_bin(index, {sink->get()});
}

common::Result<common::Ref<GstElement>> build_sink_bin(const args::Sink& sink, args::Codec codec,
                                                       bool live, std::size_t index) {
    using namespace args::sink;
    // Exhaustive: a new sink kind does not compile until it has a builder.
    return std::visit(
        common::Overloaded{
            [&](const Whip& s) { return build_whip_sink_bin(s, codec, index); },
            [&](const UdpRtp& s) { return build_udp_rtp_sink_bin(s, codec, live, index); },
            [&](const UdpMpegTs& s) { return build_udp_mpegts_sink_bin(s, index); },
            [&](const File& s) { return build_file_sink_bin(s, index); },
            [&](const Fake&) { return build_fake_sink_bin(index); },
            [&](const Display&) { return build_display_sink_bin(live, index); },
            [&](const App& s) { return build_app_sink_bin(s, index); },
            [&](const AppEncoded&) { return build_app_encoded_sink_bin(codec, index); },
        },
        sink);
}

} // namespace vv::pipeline
