// SPDX-License-Identifier: MIT
// Helpers for the source-bin tests: walking a bin's chain, reading properties, temporary
// directories and log records. Test thread only.
#pragma once

#include "common/gst_ref.hpp"
#include "log_recorder.hpp"

#include <filesystem>
#include <gst/gst.h>
#include <string>
#include <string_view>
#include <vector>

namespace vv::testing {

inline std::string factory_of(GstElement* e) {
    GstElementFactory* f = gst_element_get_factory(e); // (transfer none)
    return f ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : "";
}

// The element behind the bin's ghost pad "src".
inline common::Ref<GstElement> ghost_target_element(GstElement* bin) {
    auto ghost = common::Ref<GstPad>::adopt(gst_element_get_static_pad(bin, "src"));
    if (!ghost || !GST_IS_GHOST_PAD(ghost.get())) return {};
    auto target = common::Ref<GstPad>::adopt(gst_ghost_pad_get_target(GST_GHOST_PAD(ghost.get())));
    if (!target) return {};
    return common::Ref<GstElement>::adopt(gst_pad_get_parent_element(target.get()));
}

// Factory names from the ghost pad's element upstream through the static "sink" pads' peers,
// listed in link order (source first).
inline std::vector<std::string> chain_factories(GstElement* bin) {
    std::vector<std::string> out;
    auto element = ghost_target_element(bin);
    while (element) {
        out.insert(out.begin(), factory_of(element.get()));
        auto sink = common::Ref<GstPad>::adopt(gst_element_get_static_pad(element.get(), "sink"));
        if (!sink) break;
        auto peer = common::Ref<GstPad>::adopt(gst_pad_get_peer(sink.get()));
        if (!peer) break;
        element = common::Ref<GstElement>::adopt(gst_pad_get_parent_element(peer.get()));
    }
    return out;
}

// The first child made by that factory (bins are searched recursively).
inline common::Ref<GstElement> child_by_factory(GstElement* bin, std::string_view factory) {
    common::Owned<GstIterator, gst_iterator_free> it(gst_bin_iterate_recurse(GST_BIN(bin)));
    common::Value item;
    while (gst_iterator_next(it.get(), item.get()) == GST_ITERATOR_OK) {
        auto* e = GST_ELEMENT(g_value_get_object(item.get()));
        if (factory_of(e) == factory) return common::Ref<GstElement>::borrow(e);
        g_value_reset(item.get());
    }
    return {};
}

template <class T> T get_prop(GstElement* e, const char* name) {
    T v{};
    g_object_get(e, name, &v, nullptr);
    return v;
}
inline std::string get_string_prop(GstElement* e, const char* name) {
    gchar* raw = nullptr;
    g_object_get(e, name, &raw, nullptr);
    common::GCharPtr owned(raw);
    return raw ? raw : "";
}
inline std::string get_caps_prop(GstElement* e, const char* name) {
    GstCaps* raw = nullptr;
    g_object_get(e, name, &raw, nullptr);
    auto caps = common::Ref<GstCaps>::adopt(raw);
    if (!caps) return "";
    common::GCharPtr text(gst_caps_to_string(caps.get()));
    return text.get();
}
// The enumeration nick of an enum property ("downstream", "time").
inline std::string get_enum_nick(GstElement* e, const char* name) {
    common::Value v;
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(e), name);
    if (!pspec) return "";
    g_value_init(v.get(), pspec->value_type);
    g_object_get_property(G_OBJECT(e), name, v.get());
    auto* klass = static_cast<GEnumClass*>(g_type_class_ref(pspec->value_type));
    GEnumValue* ev = g_enum_get_value(klass, g_value_get_enum(v.get()));
    std::string nick = ev ? ev->value_nick : "";
    g_type_class_unref(klass);
    return nick;
}

// A fresh directory inside the system temporary directory (same volume as the links).
class TempDir {
  public:
    TempDir() {
        common::GErrorPtr error;
        common::GCharPtr p(g_dir_make_tmp("vv_test_XXXXXX", error.out()));
        if (p) path_ = p.get();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline std::vector<std::string> records_at(common::Level level) {
    std::vector<std::string> out;
    std::lock_guard lock(records_mutex());
    for (const auto& r : records())
        if (r.level == level) out.push_back(r.text);
    return out;
}

} // namespace vv::testing
