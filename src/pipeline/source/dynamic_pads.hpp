// SPDX-License-Identifier: MIT
// Helpers for the pad-added handlers of the network and file sources: a pad's caps and the
// text of a failed pad link. Safe on any thread.
#pragma once

#include "common/gst_ref.hpp"

#include <gst/gst.h>
#include <string_view>

namespace vv::pipeline {

// The pad's current caps or, when it has none yet, the answer to an unfiltered caps query.
common::Ref<GstCaps> pad_caps(GstPad* pad);

// The reason logged for a failed gst_pad_link ("Pad was already linked", ...).
std::string_view pad_link_failure_reason(GstPadLinkReturn result);

} // namespace vv::pipeline
