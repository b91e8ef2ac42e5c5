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

    return chained_sink_bin(index, {convert->get(), sink->get()});
}

} // namespace vv::pipeline
