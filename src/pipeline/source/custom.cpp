// SPDX-License-Identifier: MIT
// The custom source: a bin parsed from a launch description whose output is the src pad of
// its parser (an element whose factory name ends in "parse"). Building thread only.
#include "pipeline/source/custom.hpp"

#include "pipeline/element.hpp"
#include "pipeline/element_names.hpp"

#include <string>
#include <string_view>

namespace vv::pipeline {

namespace {

bool is_parser(GstElement* element) {
    GstElementFactory* factory = gst_element_get_factory(element); // (transfer none)
    if (!factory) return false;
    std::string_view name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
    return name.ends_with("parse");
}

bool has_free_src_pad(GstElement* element) {
    auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(element, "src"));
    return pad && !gst_pad_is_linked(pad.get());
}

// The first parser with a free static src pad, else the first parser met, else nothing.
// The walk stops at the iterator's end, on an error and on a resync request (no retry).
Ref<GstElement> choose_parser(GstBin* bin) {
    Ref<GstElement> first, free;
    for_each_element(bin, [&](GstElement* element) {
        if (!is_parser(element)) return true;
        if (has_free_src_pad(element)) {
            free = Ref<GstElement>::borrow(element);
            return false;
        }
        if (!first) first = Ref<GstElement>::borrow(element);
        return true;
    });
    return free ? std::move(free) : std::move(first);
}

} // namespace

common::Result<common::Ref<GstElement>> build_custom_src_bin(const args::src::Custom& s) {
    common::GErrorPtr error;
    // (transfer floating): we take ownership of the parsed bin at once.
    auto bin = Ref<GstElement>::sink(
        gst_parse_bin_from_description(s.description.c_str(), FALSE, error.out()));
    // A recoverable error still returns a bin; a description with errors is refused anyway.
    if (error || !bin)
        return common::err(std::string(kCustomParseFailed) +
                           (error ? error->message : "unknown error"));

    // The parser names its bin itself; the runtime knows the source bin by our fixed name.
    gst_object_set_name(GST_OBJECT(bin.get()), names::kSrcBin);
    auto parser = choose_parser(GST_BIN(bin.get()));
    if (!parser) return common::err(std::string(kCustomNoParser));
    auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(parser.get(), "src"));
    if (!pad) return common::err(std::string(kCustomParserNoSrcPad));
    // A pad linked inside the description cannot be a ghost pad's target.
    if (gst_pad_is_linked(pad.get())) return common::err(std::string(kFailedToAddPad));
    if (auto r = add_ghost_pad(bin.get(), "src", pad.get()); !r) return r.error();
    return bin;
}

} // namespace vv::pipeline
