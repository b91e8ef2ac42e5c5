// SPDX-License-Identifier: MIT
// RAII holders for GLib/GStreamer references: Ref<T> (objects and mini objects),
// WeakRef<T> (GWeakRef, for background threads), and holders for GError, gchar* and
// GstStructure. Thread-agnostic; the usual GObject refcount rules apply.
#pragma once

#include <gst/gst.h>
#include <type_traits>
#include <utility>

namespace vv::common {

// Which refcounting family a type belongs to.
template <class T> struct RefTraits;

template <class T> struct GstObjectTraits {
    static T* ref(T* p) { return static_cast<T*>(gst_object_ref(p)); }
    static T* ref_sink(T* p) { return static_cast<T*>(gst_object_ref_sink(p)); }
    static void unref(T* p) { gst_object_unref(p); }
};
template <class T> struct MiniObjectTraits {
    static T* ref(T* p) {
        return reinterpret_cast<T*>(gst_mini_object_ref(reinterpret_cast<GstMiniObject*>(p)));
    }
    static T* ref_sink(T* p) { return ref(p); }
    static void unref(T* p) { gst_mini_object_unref(reinterpret_cast<GstMiniObject*>(p)); }
};
template <class T> struct GObjectTraits {
    static T* ref(T* p) { return static_cast<T*>(g_object_ref(p)); }
    static T* ref_sink(T* p) { return static_cast<T*>(g_object_ref_sink(p)); }
    static void unref(T* p) { g_object_unref(p); }
};

#define VV_GST_OBJECT_TRAITS(T)                                                                    \
    template <> struct RefTraits<T> : GstObjectTraits<T> {}
#define VV_MINI_OBJECT_TRAITS(T)                                                                   \
    template <> struct RefTraits<T> : MiniObjectTraits<T> {}

VV_GST_OBJECT_TRAITS(GstObject);
VV_GST_OBJECT_TRAITS(GstElement);
VV_GST_OBJECT_TRAITS(GstBin);
VV_GST_OBJECT_TRAITS(GstPipeline);
VV_GST_OBJECT_TRAITS(GstPad);
VV_GST_OBJECT_TRAITS(GstGhostPad);
VV_GST_OBJECT_TRAITS(GstBus);
VV_GST_OBJECT_TRAITS(GstClock);
VV_GST_OBJECT_TRAITS(GstElementFactory);
VV_GST_OBJECT_TRAITS(GstPluginFeature);
VV_GST_OBJECT_TRAITS(GstPadTemplate);
VV_MINI_OBJECT_TRAITS(GstCaps);
VV_MINI_OBJECT_TRAITS(GstBuffer);
VV_MINI_OBJECT_TRAITS(GstMessage);
VV_MINI_OBJECT_TRAITS(GstEvent);
VV_MINI_OBJECT_TRAITS(GstQuery);
VV_MINI_OBJECT_TRAITS(GstSample);
VV_MINI_OBJECT_TRAITS(GstPromise);
template <> struct RefTraits<GObject> : GObjectTraits<GObject> {};
template <> struct RefTraits<GstDateTime> {
    static GstDateTime* ref(GstDateTime* p) { return gst_date_time_ref(p); }
    static GstDateTime* ref_sink(GstDateTime* p) { return ref(p); }
    static void unref(GstDateTime* p) { gst_date_time_unref(p); }
};

#undef VV_GST_OBJECT_TRAITS
#undef VV_MINI_OBJECT_TRAITS

// Move-only owner of one reference. Wrap on the line that obtains the reference.
template <class T> class Ref {
  public:
    Ref() = default;
    // (transfer full): we take over the caller's reference.
    static Ref adopt(T* p) { return Ref(p); }
    // (transfer none): add our own reference.
    static Ref borrow(T* p) { return Ref(p ? RefTraits<T>::ref(p) : nullptr); }
    // (transfer floating): sink a floating reference, or add one if it is not floating.
    static Ref sink(T* p) { return Ref(p ? RefTraits<T>::ref_sink(p) : nullptr); }

    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { reset(); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Hands our reference to a (transfer full) parameter.
    [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }
    void reset() {
        if (p_) RefTraits<T>::unref(std::exchange(p_, nullptr));
    }
    Ref clone() const { return borrow(p_); }

    // Upcast/downcast helpers for GObject hierarchies (no type check: caller knows the type).
    template <class U> Ref<U> as() const& { return Ref<U>::borrow(reinterpret_cast<U*>(p_)); }
    template <class U> Ref<U> as() && { return Ref<U>::adopt(reinterpret_cast<U*>(release())); }

  private:
    explicit Ref(T* p) : p_(p) {}
    T* p_ = nullptr;
};

// GWeakRef wrapper: lock() returns a strong Ref, or an empty one when the target is gone.
template <class T> class WeakRef {
  public:
    WeakRef() { g_weak_ref_init(&w_, nullptr); }
    explicit WeakRef(T* p) { g_weak_ref_init(&w_, p); }
    WeakRef(const WeakRef& o) {
        g_weak_ref_init(&w_, nullptr);
        auto strong = o.lock();
        g_weak_ref_set(&w_, strong.get());
    }
    WeakRef& operator=(const WeakRef& o) {
        auto strong = o.lock();
        g_weak_ref_set(&w_, strong.get());
        return *this;
    }
    ~WeakRef() { g_weak_ref_clear(&w_); }
    void set(T* p) { g_weak_ref_set(&w_, p); }
    Ref<T> lock() const {
        // g_weak_ref_get is (transfer full).
        return Ref<T>::adopt(static_cast<T*>(g_weak_ref_get(const_cast<GWeakRef*>(&w_))));
    }

  private:
    GWeakRef w_;
};

// Owners of plain GLib allocations.
template <class T, void (*Free)(T*)> class Owned {
  public:
    Owned() = default;
    explicit Owned(T* p) : p_(p) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Owned& operator=(Owned&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Owned() { reset(); }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T** out() {
        reset();
        return &p_;
    }
    explicit operator bool() const { return p_ != nullptr; }
    [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }
    void reset() {
        if (p_) Free(std::exchange(p_, nullptr));
    }

  private:
    T* p_ = nullptr;
};

inline void free_gchar(gchar* p) { g_free(p); }
using GErrorPtr = Owned<GError, g_error_free>;
using GCharPtr = Owned<gchar, free_gchar>;
using StructurePtr = Owned<GstStructure, gst_structure_free>;
using IteratorPtr = Owned<GstIterator, gst_iterator_free>;
using DateTimePtr = Owned<GDateTime, g_date_time_unref>;
// A list of GstObjects that we own along with their references.
inline void free_object_list(GList* l) { g_list_free_full(l, gst_object_unref); }
using ObjectListPtr = Owned<GList, free_object_list>;
// A list from gst_element_factory_list_get_elements and its kin.
using FeatureListPtr = Owned<GList, gst_plugin_feature_list_free>;

// Holds one GValue and unsets it on destruction.
class Value {
  public:
    Value() = default;
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    ~Value() {
        if (G_IS_VALUE(&v_)) g_value_unset(&v_);
    }
    GValue* get() { return &v_; }
    const GValue* get() const { return &v_; }

  private:
    GValue v_ = G_VALUE_INIT;
};

} // namespace vv::common
