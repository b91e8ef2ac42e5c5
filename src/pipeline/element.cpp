// SPDX-License-Identifier: MIT
// Element creation with ordered properties, and the add/link/ghost helpers every builder uses.
#include "pipeline/element.hpp"

#include "common/log.hpp"
#include "common/overloaded.hpp"

namespace vv::pipeline {

using common::err;

namespace {

using common::Overloaded;

} // namespace

// Looks the name up on the element's class rather than the instance, so the answer holds for every
// element of that type.
bool has_property(GstElement* element, const char* name) {
    return g_object_class_find_property(G_OBJECT_GET_CLASS(element), name) != nullptr;
}

// gst_element_get_name returns a new copy, and GCharPtr frees it. A null name becomes "" so
// failure texts still format.
std::string element_name(GstElement* element) {
    common::GCharPtr name(gst_element_get_name(element));
    return name ? name.get() : "";
}

void set_property(GstElement* element, const Prop& prop) {
    // Without this skip, g_object_set on a property the class lacks would print a GLib warning and
    // set nothing.
    if (prop.only_if_present && !has_property(element, prop.name.c_str())) return;
    GObject* obj = G_OBJECT(element);
    const char* n = prop.name.c_str();
    // Each alternative casts to the exact C type that g_object_set's varargs read, because varargs
    // do no conversion. Str passes the string unchanged. Text goes through
    // gst_util_set_object_arg, which parses the text by the property's type, so "2" can set an int
    // and a nick can set an enum.
    std::visit(Overloaded{
                   [&](bool v) { g_object_set(obj, n, static_cast<gboolean>(v), nullptr); },
                   [&](int v) { g_object_set(obj, n, static_cast<gint>(v), nullptr); },
                   [&](unsigned v) { g_object_set(obj, n, static_cast<guint>(v), nullptr); },
                   [&](std::int64_t v) { g_object_set(obj, n, static_cast<gint64>(v), nullptr); },
                   [&](std::uint64_t v) { g_object_set(obj, n, static_cast<guint64>(v), nullptr); },
                   [&](double v) { g_object_set(obj, n, static_cast<gdouble>(v), nullptr); },
                   [&](const Str& v) { g_object_set(obj, n, v.text.c_str(), nullptr); },
                   [&](const Text& v) { gst_util_set_object_arg(obj, n, v.text.c_str()); },
                   [&](GstCaps* v) { g_object_set(obj, n, v, nullptr); },
               },
               prop.value);
}

// Works in three steps: a registry lookup, loading the plugin, then creation. Properties are
// applied in vector order, so if a name appears twice the last value stays.
Result<Ref<GstElement>> make_element(std::string_view factory_name, const char* name,
                                     const std::vector<Prop>& props) {
    std::string f(factory_name);
    auto factory = Ref<GstElementFactory>::adopt(gst_element_factory_find(f.c_str()));
    if (!factory)
        return err("Failed to find element factory with name '" + f + "' for creating element");
    // gst_plugin_feature_load is (transfer full) and returns the loaded feature.
    auto loaded =
        Ref<GstPluginFeature>::adopt(gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory.get())));
    if (!loaded) return err("Failed to load element factory '" + f + "' for creating element");
    // gst_element_factory_create returns a floating element. sink makes this Ref its owner, so a
    // later gst_bin_add takes a reference of its own.
    auto element =
        Ref<GstElement>::sink(gst_element_factory_create(GST_ELEMENT_FACTORY(loaded.get()), name));
    if (!element) return err("Failed to create element from factory '" + f + "'");
    for (const auto& p : props) set_property(element.get(), p);
    return element;
}

std::string link_failure(GstElement* a, GstElement* b) {
    return "Failed to link elements '" + element_name(a) + "' and '" + element_name(b) + "'";
}

std::string request_pad_failure(const char* pad_template, GstElement* element) {
    return "Failed to request pad '" + std::string(pad_template) + "' from '" +
           element_name(element) + "'";
}

// The link direction follows request_is_src. With true, tee "src_%u" and a queue's "sink" give
// gst_pad_link(requested, peer). In both directions the failure text names the source element
// first.
Result<void> link_requested(GstElement* element, const char* request_name, GstElement* other,
                            const char* other_pad, bool request_is_src) {
    auto requested = Ref<GstPad>::adopt(gst_element_request_pad_simple(element, request_name));
    if (!requested) return err(request_pad_failure(request_name, element));
    auto peer = Ref<GstPad>::adopt(gst_element_get_static_pad(other, other_pad));
    if (!peer) return err(link_failure(element, other));
    GstPadLinkReturn r = request_is_src ? gst_pad_link(requested.get(), peer.get())
                                        : gst_pad_link(peer.get(), requested.get());
    if (GST_PAD_LINK_FAILED(r))
        return err(request_is_src ? link_failure(element, other) : link_failure(other, element));
    return {};
}

// Stops at the first refusal. Elements added before it stay in the bin.
Result<void> add_all(GstBin* bin, const std::vector<GstElement*>& elements) {
    for (GstElement* e : elements) {
        if (!gst_bin_add(bin, e))
            return err(
                std::string(elements.size() == 1 ? kFailedToAddElement : kFailedToAddElements));
    }
    return {};
}

// Links the pairs (0,1), (1,2) and so on. With zero or one element nothing is linked and the call
// succeeds. For [a,b,c], a failure between b and c names b and c.
Result<void> link_all(const std::vector<GstElement*>& elements) {
    for (std::size_t i = 1; i < elements.size(); ++i) {
        if (!gst_element_link(elements[i - 1], elements[i]))
            return err(link_failure(elements[i - 1], elements[i]));
    }
    return {};
}

Result<void> add_ghost_pad(GstElement* bin, const char* name, GstPad* target) {
    // The new ghost pad is floating. It is activated before it is added, so a bin that is already
    // running gets a pad that can pass data.
    GstPad* ghost = gst_ghost_pad_new(name, target);
    if (!ghost) return err(std::string(kFailedToAddPad));
    gst_pad_set_active(ghost, TRUE);
    // gst_element_add_pad takes the floating reference, also when it fails.
    if (!gst_element_add_pad(bin, ghost)) return err(std::string(kFailedToAddPad));
    return {};
}

Result<void> add_ghost_pad(GstElement* bin, const char* name, GstElement* element,
                           const char* pad_name) {
    // The static pad comes back with a new reference. It is released at return, after the ghost
    // pad has taken it as its target.
    auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(element, pad_name));
    if (!pad) return err(std::string(kFailedToAddPad));
    return add_ghost_pad(bin, name, pad.get());
}

Ref<GstElement> make_bin(const char* name) { return Ref<GstElement>::sink(gst_bin_new(name)); }

Ref<GstCaps> simple_caps(const char* media_type) {
    return Ref<GstCaps>::adopt(gst_caps_new_empty_simple(media_type));
}

// Returns an empty Ref for a non-bin or when no element has that name. gst_bin_get_by_name returns
// a new reference, which is adopted.
Ref<GstElement> find_element(GstElement* bin, const char* name) {
    if (!GST_IS_BIN(bin)) return {};
    return Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(bin), name));
}

void for_each_element(GstBin* bin, const std::function<bool(GstElement*)>& visit) {
    // gst_bin_iterate_elements is (transfer full).
    common::IteratorPtr it(gst_bin_iterate_elements(bin));
    common::Value item;
    for (;;) {
        // Any result other than OK ends the walk: done, resync or error.
        if (gst_iterator_next(it.get(), item.get()) != GST_ITERATOR_OK) return;
        const bool more = visit(GST_ELEMENT(g_value_get_object(item.get())));
        // Releases the reference the iterator stored in the GValue before the next step. This runs
        // even when visit asked to stop.
        g_value_reset(item.get());
        if (!more) return;
    }
}

} // namespace vv::pipeline
