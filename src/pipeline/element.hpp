// SPDX-License-Identifier: MIT
// The one element helper: create an element by factory name, optional element name and an
// ordered list of properties. Also the shared build-failure texts and small bin helpers.
// Runs on the building thread.
#pragma once

#include "common/gst_ref.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <functional>
#include <gst/gst.h>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vv::pipeline {

using common::Ref;
using common::Result;

inline constexpr std::string_view kFailedToAddElement = "Failed to add element";
inline constexpr std::string_view kFailedToAddElements = "Failed to add elements";
inline constexpr std::string_view kFailedToAddPad = "Failed to add pad";

// A property value set from its text form, as a launch line would (enum nicks, flags, "2").
struct Text {
    std::string text;
};
// A typed string property.
struct Str {
    std::string text;
};

struct Prop {
    std::string name;
    std::variant<bool, int, unsigned, std::int64_t, std::uint64_t, double, Str, Text, GstCaps*>
        value; // GstCaps* is borrowed for the call
    // Set only when the element's class has the property (some plugin versions lack it).
    bool only_if_present = false;
};

// Creates the element, sinks its floating reference and sets the properties in order.
// Errors: the factory-not-found / load / create texts naming the factory.
Result<Ref<GstElement>> make_element(std::string_view factory, const char* name,
                                     const std::vector<Prop>& props = {});

// Sets one property (typed or from text); honours only_if_present.
void set_property(GstElement* element, const Prop& prop);
bool has_property(GstElement* element, const char* name);
// The element's name, for link failure texts.
std::string element_name(GstElement* element);

// "Failed to link elements '{}' and '{}'".
std::string link_failure(GstElement* a, GstElement* b);
// "Failed to request pad '{}' from '{}'".
std::string request_pad_failure(const char* pad_template, GstElement* element);
// Requests `request_name` from `element` and links it with `other`'s static pad `other_pad`,
// the requested pad being the source side when `request_is_src`. Error: the texts above.
Result<void> link_requested(GstElement* element, const char* request_name, GstElement* other,
                            const char* other_pad, bool request_is_src);

// Adds every element to the bin (transfer none: the bin takes its own reference).
// Error: kFailedToAddElement for one element, kFailedToAddElements for several.
Result<void> add_all(GstBin* bin, const std::vector<GstElement*>& elements);
// Links the elements pairwise in order.
Result<void> link_all(const std::vector<GstElement*>& elements);
// Adds a ghost pad named `name` on `target` to the bin. Error: kFailedToAddPad.
Result<void> add_ghost_pad(GstElement* bin, const char* name, GstPad* target);
Result<void> add_ghost_pad(GstElement* bin, const char* name, GstElement* element,
                           const char* pad_name);
// A new empty bin with that name (nullptr: GStreamer's default name).
Ref<GstElement> make_bin(const char* name);

// Caps with one empty structure of that media type (transfer full).
Ref<GstCaps> simple_caps(const char* media_type);

// Finds a child of the pipeline (recursively) by name.
Ref<GstElement> find_element(GstElement* bin, const char* name);
// Calls `visit` with each direct child of `bin` until it returns false. The walk also ends on
// the iterator's end, an error or a resync request (no retry). Building thread.
void for_each_element(GstBin* bin, const std::function<bool(GstElement*)>& visit);

} // namespace vv::pipeline
