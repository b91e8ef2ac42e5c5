// SPDX-License-Identifier: MIT
// Helpers for the sink bin tests: reading elements, properties and links back out of a bin,
// running a small pipeline into a sink bin and scoped environment changes.
#pragma once

#include "common/gst_ref.hpp"
#include "common/result.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vv::testing {

using common::Ref;

inline bool has_factory(const char* name) {
    return static_cast<bool>(Ref<GstElementFactory>::adopt(gst_element_factory_find(name)));
}

inline std::string factory_of(GstElement* e) {
    GstElementFactory* f = gst_element_get_factory(e);
    return f ? GST_OBJECT_NAME(f) : "";
}

inline std::string name_of(GstObject* o) {
    common::GCharPtr n(gst_object_get_name(o));
    return n ? n.get() : "";
}

// Direct children of a bin, in no particular order.
inline std::vector<GstElement*> children(GstElement* bin) {
    std::vector<GstElement*> out;
    for (GList* l = GST_BIN_CHILDREN(GST_BIN(bin)); l; l = l->next)
        out.push_back(GST_ELEMENT(l->data));
    return out;
}

inline std::vector<GstElement*> children_of_factory(GstElement* bin, const std::string& factory) {
    std::vector<GstElement*> out;
    for (GstElement* e : children(bin))
        if (factory_of(e) == factory) out.push_back(e);
    return out;
}

inline std::vector<std::string> child_factories(GstElement* bin) {
    std::vector<std::string> out;
    for (GstElement* e : children(bin)) out.push_back(factory_of(e));
    std::sort(out.begin(), out.end());
    return out;
}

template <class T> T prop(gpointer object, const char* name) {
    T v{};
    g_object_get(object, name, &v, nullptr);
    return v;
}

inline std::string str_prop(gpointer object, const char* name) {
    common::GCharPtr v;
    g_object_get(object, name, v.out(), nullptr);
    return v ? v.get() : "";
}

inline std::string enum_nick(gpointer object, const char* name) {
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
    if (!pspec || !G_IS_PARAM_SPEC_ENUM(pspec)) return "";
    GEnumValue* v =
        g_enum_get_value(G_PARAM_SPEC_ENUM(pspec)->enum_class, prop<gint>(object, name));
    return v ? v->value_nick : "";
}

inline Ref<GstCaps> caps_prop(gpointer object) {
    GstCaps* caps = nullptr;
    g_object_get(object, "caps", &caps, nullptr); // transfer full
    return Ref<GstCaps>::adopt(caps);
}

// The element whose pad is the peer of `element`'s pad `pad_name`, and that peer pad's name.
struct PeerInfo {
    GstElement* element = nullptr;
    std::string pad;
};
inline PeerInfo peer_of(GstElement* element, const char* pad_name) {
    auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(element, pad_name));
    if (!pad) return {};
    auto peer = Ref<GstPad>::adopt(gst_pad_get_peer(pad.get()));
    if (!peer) return {};
    // The parent is the element, which outlives this call (it is held by its bin).
    auto parent = Ref<GstObject>::adopt(gst_pad_get_parent(peer.get()));
    return {GST_ELEMENT(parent.get()), name_of(GST_OBJECT(peer.get()))};
}

// The ghost pad "sink" of a bin and the element and pad it targets.
inline PeerInfo ghost_target(GstElement* bin) {
    auto ghost = Ref<GstPad>::adopt(gst_element_get_static_pad(bin, "sink"));
    if (!ghost || !GST_IS_GHOST_PAD(ghost.get())) return {};
    auto target = Ref<GstPad>::adopt(gst_ghost_pad_get_target(GST_GHOST_PAD(ghost.get())));
    if (!target) return {};
    auto parent = Ref<GstObject>::adopt(gst_pad_get_parent(target.get()));
    return {GST_ELEMENT(parent.get()), name_of(GST_OBJECT(target.get()))};
}

// A pipeline from a launch line whose last element is named "up", linked into `sink_bin`.
inline Ref<GstElement> pipeline_into(const std::string& launch, Ref<GstElement> sink_bin) {
    GError* error = nullptr;
    auto pipeline = Ref<GstElement>::sink(gst_parse_launch(launch.c_str(), &error));
    common::GErrorPtr owned(error);
    EXPECT_FALSE(owned) << (owned ? owned->message : "");
    if (!pipeline) return {};
    auto up = Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "up"));
    EXPECT_TRUE(up);
    EXPECT_TRUE(gst_bin_add(GST_BIN(pipeline.get()), sink_bin.get()));
    EXPECT_TRUE(gst_element_link(up.get(), sink_bin.get()));
    return pipeline;
}

// Waits for end of stream or an error; returns the error text, or empty on end of stream.
inline std::string wait_for_eos(GstElement* pipeline, std::chrono::seconds timeout) {
    auto bus = Ref<GstBus>::adopt(gst_element_get_bus(pipeline));
    auto msg = Ref<GstMessage>::adopt(gst_bus_timed_pop_filtered(
        bus.get(), static_cast<GstClockTime>(timeout.count()) * GST_SECOND,
        static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    if (!msg) return "timed out waiting for end of stream";
    if (GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_EOS) return "";
    GError* err = nullptr;
    gst_message_parse_error(msg.get(), &err, nullptr);
    common::GErrorPtr owned(err);
    return owned ? owned->message : "error";
}

// Sets (or, with nullopt, unsets) an environment variable for the scope and restores it after.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

  private:
    std::string name_;
    std::optional<std::string> old_;
};

} // namespace vv::testing
