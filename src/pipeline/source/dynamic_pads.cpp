// SPDX-License-Identifier: MIT
// Caps of a new pad and the failure texts of pad links. Runs on streaming threads.
#include "pipeline/source/dynamic_pads.hpp"

namespace vv::pipeline {

common::Ref<GstCaps> pad_caps(GstPad* pad) {
    auto caps = common::Ref<GstCaps>::adopt(gst_pad_get_current_caps(pad));
    if (!caps) caps = common::Ref<GstCaps>::adopt(gst_pad_query_caps(pad, nullptr));
    return caps;
}

std::string_view pad_link_failure_reason(GstPadLinkReturn result) {
    switch (result) {
    case GST_PAD_LINK_WRONG_HIERARCHY: return "Pads have no common grandparent";
    case GST_PAD_LINK_WAS_LINKED: return "Pad was already linked";
    case GST_PAD_LINK_WRONG_DIRECTION: return "Pads have wrong direction";
    case GST_PAD_LINK_NOFORMAT: return "Pads do not have common format";
    case GST_PAD_LINK_NOSCHED: return "Pads cannot cooperate in scheduling";
    default: return "Refused for some other reason";
    }
}

} // namespace vv::pipeline
