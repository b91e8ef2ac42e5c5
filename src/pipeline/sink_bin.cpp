// SPDX-License-Identifier: MIT
// build_sink_bin: dispatch on the sink kind; the discarding sink bin lives here too.
#include "pipeline/sink_bin.hpp"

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
    if (auto* s = std::get_if<Whip>(&sink)) return build_whip_sink_bin(*s, codec, index);
    if (auto* s = std::get_if<UdpRtp>(&sink)) return build_udp_rtp_sink_bin(*s, codec, live, index);
    if (auto* s = std::get_if<UdpMpegTs>(&sink)) return build_udp_mpegts_sink_bin(*s, index);
    if (auto* s = std::get_if<File>(&sink)) return build_file_sink_bin(*s, index);
    if (std::holds_alternative<Fake>(sink)) return build_fake_sink_bin(index);
    if (std::holds_alternative<Display>(sink)) return build_display_sink_bin(live, index);
    if (auto* s = std::get_if<App>(&sink)) return build_app_sink_bin(*s, index);
    return build_app_encoded_sink_bin(codec, index);
}

} // namespace vv::pipeline
