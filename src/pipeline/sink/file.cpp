// SPDX-License-Identifier: MIT
// The file sink bin: the QuickTime container written by qtmux, whatever the file's extension.
// Built on the building thread; the creation-time probe runs on the streaming thread.
#include "pipeline/sink/file.hpp"

#include "common/log.hpp"
#include "pipeline/element.hpp"
#include "pipeline/element_names.hpp"
#include "pipeline/timestamps/probes.hpp"

#include <string>

namespace vv::pipeline {

BinResult build_file_sink_bin(const args::sink::File& s, std::size_t index) {
    auto mux = make_element("qtmux", nullptr);
    if (!mux) return mux.error();
    auto file =
        make_element("filesink", nullptr, {{"location", Str{s.location}}, {"async", false}});
    if (!file) return file.error();

    auto bin = make_bin(names::sink_bin_name(index).c_str());
    if (auto r = add_all(GST_BIN(bin.get()), {mux->get(), file->get()}); !r) return r.error();
    if (auto r = link_all({mux->get(), file->get()}); !r) return r.error();
    auto mux_pad = Ref<GstPad>::adopt(gst_element_request_pad_simple(mux->get(), "video_%u"));
    if (!mux_pad)
        return common::err(common::format("Failed to request pad '{}' from '{}'", "video_%u",
                                          element_name(mux->get())));
    // Only some qtmux versions let the file's creation time be set; there it becomes the
    // capture time of the first frame.
    if (has_property(mux->get(), "creation-time"))
        add_creation_time_probe(mux_pad.get(), mux->get());
    if (auto r = add_ghost_pad(bin.get(), "sink", mux_pad.get()); !r) return r.error();
    return bin;
}

} // namespace vv::pipeline
