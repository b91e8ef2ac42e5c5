// SPDX-License-Identifier: MIT
// Ref, WeakRef and the GLib owners: every round trip leaves the reference counts as it found
// them, moves never add or drop a reference, and a weak reference locks to nothing once its
// target is gone.
#include "common/gst_ref.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <utility>
#include <vector>

namespace vv::common {
namespace {

guint refs(gpointer object) { return G_OBJECT(object)->ref_count; }
gint refs(GstCaps* caps) { return GST_MINI_OBJECT_REFCOUNT_VALUE(caps); }

// An element with one reference held by the test (not floating), released by the test.
GstElement* held_element() {
    GstElement* e = gst_element_factory_make("identity", nullptr);
    gst_object_ref_sink(e);
    return e;
}

TEST(Ref, SinkTakesTheFloatingReferenceAndFreesItOnDestruction) {
    GstElement* raw = gst_element_factory_make("identity", nullptr);
    ASSERT_TRUE(g_object_is_floating(raw));
    bool finalized = false;
    g_object_weak_ref(
        G_OBJECT(raw), [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; },
        &finalized);
    {
        auto r = Ref<GstElement>::sink(raw);
        EXPECT_FALSE(g_object_is_floating(raw));
        EXPECT_EQ(refs(raw), 1u);
    }
    EXPECT_TRUE(finalized);
}

TEST(Ref, SinkOnANonFloatingObjectAddsOneReference) {
    GstElement* raw = held_element();
    {
        auto r = Ref<GstElement>::sink(raw);
        EXPECT_EQ(refs(raw), 2u);
    }
    EXPECT_EQ(refs(raw), 1u);
    gst_object_unref(raw);
}

TEST(Ref, BorrowAndCloneAddOneReferenceEachAndGiveItBack) {
    GstElement* raw = held_element();
    {
        auto a = Ref<GstElement>::borrow(raw);
        EXPECT_EQ(refs(raw), 2u);
        auto b = a.clone();
        EXPECT_EQ(refs(raw), 3u);
        EXPECT_EQ(b.get(), raw);
        auto up = a.as<GstObject>(); // a borrowing upcast
        EXPECT_EQ(refs(raw), 4u);
    }
    EXPECT_EQ(refs(raw), 1u);
    gst_object_unref(raw);
}

TEST(Ref, AdoptTakesOverTheCallersReferenceAndReleaseHandsItBack) {
    GstElement* raw = held_element();
    gst_object_ref(raw); // the reference the holder adopts
    {
        auto r = Ref<GstElement>::adopt(raw);
        EXPECT_EQ(refs(raw), 2u);
        GstElement* back = r.release();
        EXPECT_EQ(back, raw);
        EXPECT_FALSE(r);
        EXPECT_EQ(refs(raw), 2u); // released, not dropped
        gst_object_unref(back);
    }
    EXPECT_EQ(refs(raw), 1u);
    gst_object_unref(raw);
}

TEST(Ref, MovesKeepTheCountAndAssignmentDropsTheOldTarget) {
    GstElement* first = held_element();
    GstElement* second = held_element();
    {
        auto a = Ref<GstElement>::borrow(first);
        auto b = std::move(a);
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), first);
        EXPECT_EQ(refs(first), 2u);

        auto c = Ref<GstElement>::borrow(second);
        c = std::move(b); // drops the reference to `second`
        EXPECT_EQ(refs(second), 1u);
        EXPECT_EQ(refs(first), 2u);

        auto& alias = c;
        c = std::move(alias); // self-move keeps the reference
        EXPECT_EQ(c.get(), first);
        EXPECT_EQ(refs(first), 2u);

        auto down = std::move(c).as<GstObject>(); // a moving cast keeps the count
        EXPECT_FALSE(c);
        EXPECT_EQ(refs(first), 2u);
        down.reset();
        EXPECT_EQ(refs(first), 1u);
        down.reset(); // a second reset is harmless
    }
    EXPECT_EQ(refs(first), 1u);
    gst_object_unref(first);
    gst_object_unref(second);
}

TEST(Ref, EmptyInputsGiveEmptyHolders) {
    EXPECT_FALSE(Ref<GstElement>::adopt(nullptr));
    EXPECT_FALSE(Ref<GstElement>::borrow(nullptr));
    EXPECT_FALSE(Ref<GstElement>::sink(nullptr));
    EXPECT_FALSE(Ref<GstElement>{}.clone());
}

TEST(Ref, MiniObjectsCountTheSameWay) {
    GstCaps* caps = gst_caps_new_empty_simple("video/x-raw");
    {
        auto owner = Ref<GstCaps>::adopt(caps);
        EXPECT_EQ(refs(caps), 1);
        {
            auto borrowed = Ref<GstCaps>::borrow(caps);
            auto sunk = Ref<GstCaps>::sink(caps); // mini objects do not float: one more
            EXPECT_EQ(refs(caps), 3);
            auto moved = std::move(borrowed);
            EXPECT_EQ(refs(caps), 3);
        }
        EXPECT_EQ(refs(caps), 1);
        gst_caps_ref(caps); // keep it alive to read the count after the owner goes
    }
    EXPECT_EQ(refs(caps), 1);
    gst_caps_unref(caps);
}

TEST(WeakRef, LocksWhileTheTargetLivesAndToNothingAfterwards) {
    auto strong = Ref<GstElement>::sink(gst_element_factory_make("identity", nullptr));
    WeakRef<GstElement> weak(strong.get());
    EXPECT_EQ(refs(strong.get()), 1u); // a weak reference holds no count
    {
        auto locked = weak.lock();
        EXPECT_EQ(locked.get(), strong.get());
        EXPECT_EQ(refs(strong.get()), 2u);
    }
    EXPECT_EQ(refs(strong.get()), 1u);
    WeakRef<GstElement> copy(weak);
    WeakRef<GstElement> assigned;
    EXPECT_FALSE(assigned.lock());
    assigned = weak;
    EXPECT_EQ(refs(strong.get()), 1u);

    strong.reset(); // the target is finalized
    EXPECT_FALSE(weak.lock());
    EXPECT_FALSE(copy.lock());
    EXPECT_FALSE(assigned.lock());
}

TEST(WeakRef, SetRetargetsAndCopiesOfAGoneTargetStayEmpty) {
    auto a = Ref<GstElement>::sink(gst_element_factory_make("identity", nullptr));
    auto b = Ref<GstElement>::sink(gst_element_factory_make("identity", nullptr));
    WeakRef<GstElement> weak(a.get());
    weak.set(b.get());
    EXPECT_EQ(weak.lock().get(), b.get());
    a.reset();
    EXPECT_EQ(weak.lock().get(), b.get());
    b.reset();
    WeakRef<GstElement> copy(weak);
    EXPECT_FALSE(copy.lock());
}

// A background thread that only ever locks its weak reference never keeps the target alive:
// once the owner lets go, every later lock is empty and nothing leaks (the leak checker of the
// sanitizer build sees a held reference).
TEST(WeakRef, LockingFromAnotherThreadWhileTheOwnerLetsGo) {
    auto strong = Ref<GstElement>::sink(gst_element_factory_make("identity", nullptr));
    WeakRef<GstElement> weak(strong.get());
    std::atomic<bool> released{false};
    std::atomic<bool> empty_after_release{false};
    std::thread reader([&] {
        for (;;) {
            const bool was_released = released.load();
            auto r = weak.lock();
            if (was_released) {
                empty_after_release = !r;
                return;
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    strong.reset();
    released = true;
    reader.join();
    EXPECT_TRUE(empty_after_release);
}

int frees = 0;
void counted_free(int* p) {
    ++frees;
    delete p;
}

TEST(Owned, FreesOnceAndMovesWithoutFreeing) {
    using IntPtr = Owned<int, counted_free>;
    frees = 0;
    {
        IntPtr a(new int(7));
        IntPtr b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(*b.get(), 7);
        IntPtr c(new int(8));
        c = std::move(b); // frees 8
        EXPECT_EQ(frees, 1);
        int** slot = c.out(); // frees 7, then is filled by the callee
        EXPECT_EQ(frees, 2);
        *slot = new int(9);
        int* kept = c.release();
        EXPECT_EQ(*kept, 9);
        delete kept;
    }
    EXPECT_EQ(frees, 2);
}

TEST(Owned, GErrorAndStringHoldersTakeTheCalleesAllocation) {
    GErrorPtr error;
    GCharPtr contents;
    EXPECT_FALSE(g_file_get_contents("/nonexistent/vv-test", contents.out(), nullptr, error.out()));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, G_FILE_ERROR_NOENT);
    EXPECT_FALSE(contents);
    GCharPtr text(g_strdup("kept"));
    EXPECT_STREQ(text.get(), "kept");
}

TEST(Value, UnsetsWhatItHolds) {
    auto caps = Ref<GstCaps>::adopt(gst_caps_new_empty_simple("video/x-raw"));
    {
        Value v;
        g_value_init(v.get(), GST_TYPE_CAPS);
        gst_value_set_caps(v.get(), caps.get());
        EXPECT_EQ(refs(caps.get()), 2);
    }
    EXPECT_EQ(refs(caps.get()), 1);
    Value never_initialised; // destroying an empty value is fine
}

} // namespace
} // namespace vv::common
