// SPDX-License-Identifier: MIT
#include "stream/app_elements.hpp"

#include "pipeline/element.hpp"
#include "pipeline/element_names.hpp"

#include <cstring>

namespace vv::stream {

namespace {

constexpr std::array<const char*, 3> kNames = {pipeline::names::kAppSrc, pipeline::names::kAppSink,
                                               pipeline::names::kAppSinkEncoded};

} // namespace

common::Ref<GstElement> AppElements::find(GstElement* pipeline, const char* name) {
    if (!pipeline) return {};
    std::size_t i = 0;
    while (i < kNames.size() && std::strcmp(kNames[i], name) != 0) ++i;
    if (i == kNames.size()) return pipeline::find_element(pipeline, name);
    auto& kept = found_[i];
    // A branch rebuilt or a pipeline replaced leaves the kept element outside the current one.
    if (kept && gst_object_has_as_ancestor(GST_OBJECT(kept.get()), GST_OBJECT(pipeline)))
        return kept.clone();
    kept = pipeline::find_element(pipeline, name);
    return kept.clone();
}

} // namespace vv::stream
