// SPDX-License-Identifier: MIT
// Pieces shared by the source builders: the common leaky queue and the "src_bin" made of one
// statically linked chain. Runs on the building thread.
#pragma once

#include "common/gst_ref.hpp"
#include "common/result.hpp"

#include <gst/gst.h>
#include <vector>

namespace vv::pipeline {

// A "queue" leaking downstream with room for one buffer: only the newest frame is kept when
// downstream is slower than the source.
common::Result<common::Ref<GstElement>> make_leaky_queue();

// A new bin "src_bin" holding the elements (transfer none), linked in order, with the ghost
// pad "src" on the last element's "src" pad. Errors: the add, link and pad texts.
common::Result<common::Ref<GstElement>> make_chain_src_bin(const std::vector<GstElement*>& chain);

} // namespace vv::pipeline
