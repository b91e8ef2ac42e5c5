// SPDX-License-Identifier: MIT
// The window sink bin: videoconvert into autovideosink, built only when a window can really be
// opened. Runs on the building thread.
#include "pipeline/display_check.hpp"
#include "pipeline/element.hpp"
#include "pipeline/element_names.hpp"
#include "pipeline/sink_kinds.hpp"

#include <vector>

namespace vv::pipeline {

BinResult build_display_sink_bin(bool live, std::size_t index) {
    if (auto r = check_display_available(); !r) return r.error();

    auto convert = make_element("videoconvert", nullptr);
    if (!convert) return convert.error();
    std::vector<Prop> props;
    // A live picture is shown as it arrives; a file or image sequence plays at its own pace.
    if (live) props.push_back({"sync", false});
    auto sink = make_element("autovideosink", nullptr, props);
    if (!sink) return sink.error();

    auto bin = make_bin(names::sink_bin_name(index).c_str());
    if (auto r = add_all(GST_BIN(bin.get()), {convert->get(), sink->get()}); !r) return r.error();
    if (auto r = link_all({convert->get(), sink->get()}); !r) return r.error();
    if (auto r = add_ghost_pad(bin.get(), "sink", convert->get(), "sink"); !r) return r.error();
    return bin;
}

} // namespace vv::pipeline
