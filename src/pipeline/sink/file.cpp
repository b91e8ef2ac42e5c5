// SPDX-License-Identifier: MIT
// The file sink bin: the QuickTime container written by qtmux, whatever the file's extension.
// Built on the building thread; the creation-time probe runs on the streaming thread.
#include "pipeline/sink/file.hpp"

#include "common/log.hpp"
#include "pipeline/element_chain.hpp"
#include "pipeline/element_names.hpp"
#include "pipeline/timestamps/probes.hpp"

#include <string>

namespace vv::pipeline {

BinResult build_file_sink_bin(const args::sink::File& s, std::size_t index) {
    ElementChain chain;
    GstElement* mux = chain.add("qtmux");
    chain.add("filesink", nullptr, {{"location", Str{s.location}}, {"async", false}});

    auto bin = chain.build(names::sink_bin_name(index).c_str(), {});
    if (!bin) return bin;
    auto mux_pad = Ref<GstPad>::adopt(gst_element_request_pad_simple(mux, "video_%u"));
    if (!mux_pad) return common::err(request_pad_failure("video_%u", mux));
    // Only some qtmux versions let the file's creation time be set; there it becomes the
    // capture time of the first frame.
    if (has_property(mux, "creation-time")) add_creation_time_probe(mux_pad.get(), mux);
    if (auto r = add_ghost_pad(bin->get(), "sink", mux_pad.get()); !r) return r.error();
    // A pipeline posts end of stream only once every sink has it, and some never pass it on
    // (webrtcbin): forwarding this bin's own end of stream lets teardown wait for the file
    // alone.
    g_object_set(bin->get(), "message-forward", TRUE, nullptr);
    return bin;
}

} // namespace vv::pipeline
