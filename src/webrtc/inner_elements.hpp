// SPDX-License-Identifier: MIT
// webrtcbin's own elements and their pads, found by factory and pad name: the few places where
// the session needs what webrtcbin does not expose. Any thread.
#pragma once

#include "common/gst_ref.hpp"

#include <gst/gst.h>
#include <vector>

namespace vv::webrtc {

// Elements made by `factory` inside `bin`, at any depth.
std::vector<common::Ref<GstElement>> inner_elements(GstElement* bin, const char* factory);

// The pads of `element` in `direction` whose names start with `prefix`.
std::vector<common::Ref<GstPad>> pads_of(GstElement* element, GstPadDirection direction,
                                         const char* prefix = "");

} // namespace vv::webrtc
