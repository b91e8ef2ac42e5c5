// SPDX-License-Identifier: MIT
// The application source and sinks of the current pipeline, kept once found: the frame calls
// run for every frame, and a search of the whole bin by name costs more than the rest of a
// call. A kept element is used only while it is still inside the current pipeline, so a
// rebuilt pipeline or branch is found again. Guarded by the pipeline lock.
#pragma once

#include "common/gst_ref.hpp"

#include <array>
#include <gst/gst.h>

namespace vv::stream {

class AppElements {
  public:
    // The element `name` ("appsrc", "appsink" or "appsink_encoded") inside `pipeline`; empty
    // when there is none. Pipeline lock held.
    common::Ref<GstElement> find(GstElement* pipeline, const char* name);
    // Hands the kept references over, to be dropped after the lock is released.
    std::array<common::Ref<GstElement>, 3> take() { return std::move(found_); }

  private:
    std::array<common::Ref<GstElement>, 3> found_;
};

} // namespace vv::stream
