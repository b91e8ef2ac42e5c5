// SPDX-License-Identifier: MIT
// The leaky queue of the live source bins. Building thread only.
#include "pipeline/source/leaky_queue.hpp"

#include "pipeline/element.hpp"

namespace vv::pipeline {

common::Result<common::Ref<GstElement>> make_leaky_queue() {
    return make_element("queue", nullptr, {{"leaky", Text{"2"}}, {"max-size-buffers", 1u}});
}

} // namespace vv::pipeline
