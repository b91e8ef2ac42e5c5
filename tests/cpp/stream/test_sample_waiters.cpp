// SPDX-License-Identifier: MIT
// Sample waiters: what fires a waiter and what does not, the wake-up descriptor, and the
// application sink's callbacks on a real appsrc ! appsink pipeline.
#include "common/gst_ref.hpp"
#include "pipeline/element_names.hpp"
#include "stream/sample_waiters.hpp"

#include <chrono>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>
#include <poll.h>

namespace vv::stream {
namespace {

using common::Ref;
using namespace std::chrono_literals;

bool readable(const WakeSignal& s, int timeout_ms = 0) {
    pollfd p{s.fd(), POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

struct Fixture {
    std::shared_ptr<WakeSignal> signal = WakeSignal::create();
    std::shared_ptr<SampleWaiters> waiters = std::make_shared<SampleWaiters>();
    std::shared_ptr<SampleWaiter> waiter() const { return std::make_shared<SampleWaiter>(signal); }
};

TEST(SampleWaiters, NextSampleFiresEveryRegisteredWaiterOnce) {
    Fixture f;
    ASSERT_TRUE(f.signal);
    auto a = f.waiter(), b = f.waiter(), gone = f.waiter();
    ASSERT_TRUE(f.waiters->add(a));
    ASSERT_TRUE(f.waiters->add(a)); // a second add keeps one registration
    ASSERT_TRUE(f.waiters->add(b));
    ASSERT_TRUE(f.waiters->add(gone));
    f.waiters->remove(gone.get());
    EXPECT_EQ(f.waiters->size(), 2u);
    EXPECT_FALSE(readable(*f.signal));

    f.waiters->notify_sample();
    EXPECT_TRUE(a->fired() && b->fired());
    EXPECT_FALSE(gone->fired());
    EXPECT_EQ(f.waiters->size(), 0u); // one-shot: fired waiters are gone
    EXPECT_TRUE(readable(*f.signal));

    f.signal->clear();
    EXPECT_FALSE(readable(*f.signal));
    f.waiters->notify_sample(); // nobody waits: nothing is written
    EXPECT_FALSE(readable(*f.signal));
}

TEST(SampleWaiters, EndFiresBothKindsAndRefusesNewWaiters) {
    Fixture f;
    auto sample = f.waiter(), end = f.waiter();
    ASSERT_TRUE(f.waiters->add(sample));
    ASSERT_TRUE(f.waiters->add(end, SampleWaiters::Interest::End));
    f.waiters->notify_sample();
    EXPECT_TRUE(sample->fired());
    EXPECT_FALSE(end->fired()); // samples do not end a run
    EXPECT_EQ(f.waiters->size(), 1u);

    f.waiters->end();
    EXPECT_TRUE(end->fired());
    EXPECT_TRUE(f.waiters->ended());
    EXPECT_EQ(f.waiters->size(), 0u);
    auto late = f.waiter();
    EXPECT_FALSE(f.waiters->add(late));
    EXPECT_FALSE(f.waiters->add(late, SampleWaiters::Interest::End));
    EXPECT_EQ(f.waiters->size(), 0u);
}

TEST(WakeSignal, SignalsCoalesceUntilClearedAndWaitEndsOnSignalOrTimeout) {
    auto s = WakeSignal::create();
    ASSERT_TRUE(s);
    s->signal();
    s->signal();
    EXPECT_TRUE(readable(*s));
    s->clear();
    EXPECT_FALSE(readable(*s)); // both signals were one write
    s->signal();
    EXPECT_TRUE(readable(*s)); // cleared: the next signal writes again

    s->wait(10s); // signalled: returns at once and clears
    EXPECT_FALSE(readable(*s));
    const auto start = std::chrono::steady_clock::now();
    s->wait(50ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
}

// appsrc ! appsink named like the stream's raw application sink.
struct AppPipeline {
    Ref<GstElement> pipeline = Ref<GstElement>::sink(gst_pipeline_new(nullptr));
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", pipeline::names::kAppSink);
    AppPipeline() {
        // As the stream's sink: end of stream is not held back until the queue is read.
        g_object_set(sink, "sync", FALSE, "max-buffers", 1u, "drop", TRUE, "wait-on-eos", FALSE,
                     nullptr);
        gst_bin_add_many(GST_BIN(pipeline.get()), src, sink, nullptr);
        gst_element_link(src, sink);
    }
    ~AppPipeline() {
        if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    }
};

TEST(WatchAppSinks, NewSampleAndEndOfStreamFireWaitersUntilThePipelineGoes) {
    Fixture f;
    auto p = std::make_unique<AppPipeline>();
    watch_app_sinks(p->pipeline.get(), f.waiters);
    EXPECT_EQ(f.waiters.use_count(), 2); // the sink holds the registry
    ASSERT_NE(gst_element_set_state(p->pipeline.get(), GST_STATE_PLAYING),
              GST_STATE_CHANGE_FAILURE);

    auto w = f.waiter();
    ASSERT_TRUE(f.waiters->add(w));
    // transfer full: appsrc takes the buffer.
    ASSERT_EQ(
        gst_app_src_push_buffer(GST_APP_SRC(p->src), gst_buffer_new_allocate(nullptr, 8, nullptr)),
        GST_FLOW_OK);
    ASSERT_TRUE(readable(*f.signal, 10'000));
    EXPECT_TRUE(w->fired());

    f.signal->clear();
    ASSERT_TRUE(f.waiters->add(w));
    ASSERT_EQ(gst_app_src_end_of_stream(GST_APP_SRC(p->src)), GST_FLOW_OK);
    ASSERT_TRUE(readable(*f.signal, 10'000));
    EXPECT_TRUE(w->fired());

    p.reset(); // the sink is finalised and lets go of the registry
    EXPECT_EQ(f.waiters.use_count(), 1);
}

} // namespace
} // namespace vv::stream
