// SPDX-License-Identifier: MIT
// ElementChain: runs linked in order and only within a run, the ghost pads, the first error
// kept (later makers, checks and steps change nothing), and no element outliving its bin.
#include "common/gst_ref.hpp"
#include "pipeline/element_chain.hpp"
#include "sink_test_util.hpp"

#include <gtest/gtest.h>
#include <string>

namespace vv::pipeline {
namespace {

using common::Ref;
using common::WeakRef;

// The element linked to `element`'s pad, or nullptr.
GstElement* linked_to(GstElement* element, const char* pad_name) {
    return testing::peer_of(element, pad_name).element;
}

// The returned pad reference is adopted, so it is released at once. The result is true only when
// the bin has a static pad of that name.
bool has_pad(GstElement* bin, const char* name) {
    return Ref<GstPad>::adopt(gst_element_get_static_pad(bin, name)).get() != nullptr;
}

// A cut ends a run. Elements within one run are linked source to sink in the order they were
// added, and elements in different runs stay unlinked. Here the runs are fakesrc→a and b→fakesink.
// add takes a factory name with an optional element name, or an element already made. Empty
// GhostPads means the bin gets no pads.
TEST(ElementChain, LinksEachRunInOrderAndNeverAcrossACut) {
    ElementChain chain;
    GstElement* src = chain.add("fakesrc");
    GstElement* a = chain.add("identity", "a");
    chain.cut();
    chain.cut(); // a second cut makes no empty run
    GstElement* b = chain.add("identity", "b");
    GstElement* sink = chain.add(make_element("fakesink", nullptr));

    auto bin = chain.build("chain_bin", {});
    ASSERT_TRUE(bin) << bin.error();
    EXPECT_STREQ(GST_OBJECT_NAME(bin->get()), "chain_bin");
    EXPECT_EQ(GST_ELEMENT_PARENT(src), bin->get());
    EXPECT_EQ(linked_to(src, "src"), a);
    EXPECT_EQ(linked_to(a, "src"), nullptr);
    EXPECT_EQ(linked_to(b, "sink"), nullptr);
    EXPECT_EQ(linked_to(b, "src"), sink);
    EXPECT_FALSE(has_pad(bin->get(), "sink"));
    EXPECT_FALSE(has_pad(bin->get(), "src"));
}

// first and last sit in separate runs. The sink ghost targets the first element of the first run,
// and the src ghost the last element of the last run. Each flag adds only its own pad, and a null
// name is accepted.
TEST(ElementChain, GhostPadsSitOnTheFirstSinkAndTheLastSource) {
    struct Case {
        GhostPads pads;
        bool sink, src;
    };
    for (const Case& c : {Case{{.sink = true}, true, false}, Case{{.src = true}, false, true},
                          Case{{.sink = true, .src = true}, true, true}}) {
        ElementChain chain;
        GstElement* first = chain.add("identity");
        chain.cut();
        GstElement* last = chain.add("identity");
        auto bin = chain.build(nullptr, c.pads);
        ASSERT_TRUE(bin) << bin.error();
        EXPECT_EQ(has_pad(bin->get(), "sink"), c.sink);
        EXPECT_EQ(has_pad(bin->get(), "src"), c.src);
        if (c.sink) {
            EXPECT_EQ(testing::ghost_target(bin->get()).element, first);
        }
        if (c.src) {
            auto ghost = Ref<GstPad>::adopt(gst_element_get_static_pad(bin->get(), "src"));
            auto target = Ref<GstPad>::adopt(gst_ghost_pad_get_target(GST_GHOST_PAD(ghost.get())));
            EXPECT_EQ(GST_PAD_PARENT(target.get()), last);
        }
    }
}

// Once one add fails, every later add returns nullptr, even one given a ready-made element. Later
// checks and steps are ignored, and build reports only the first factory's message. The chain
// keeps its elements alive until it is destroyed.
TEST(ElementChain, KeepsTheFirstErrorAndSkipsEverythingAfterIt) {
    ElementChain chain;
    WeakRef<GstElement> made(chain.add("identity"));
    EXPECT_EQ(chain.add("no-such-factory-a"), nullptr);
    EXPECT_FALSE(chain.ok());
    EXPECT_EQ(chain.add("identity"), nullptr);
    EXPECT_EQ(chain.add(make_element("identity", nullptr)), nullptr);
    EXPECT_EQ(chain.add("no-such-factory-b"), nullptr);
    chain.check(common::err(std::string("a later check")));
    bool step_ran = false;
    chain.then([&]() -> Result<void> {
        step_ran = true;
        return {};
    });

    auto bin = chain.build(nullptr, {.sink = true, .src = true});
    ASSERT_FALSE(bin);
    EXPECT_EQ(bin.error(), "Failed to find element factory with name 'no-such-factory-a' for "
                           "creating element");
    EXPECT_FALSE(step_ran);
    EXPECT_TRUE(made.lock()) << "held until the chain goes";
}

TEST(ElementChain, ReportsLinkAndStepFailuresAndRunsStepsAfterLinking) {
    {
        // Links follow add order, so fakesink is asked to feed fakesrc. The link fails, and the
        // message names both elements by their given names.
        ElementChain chain;
        chain.add("fakesink", "end");
        chain.add("fakesrc", "start");
        auto bin = chain.build(nullptr, {});
        ASSERT_FALSE(bin);
        EXPECT_EQ(bin.error(), "Failed to link elements 'end' and 'start'");
    }
    {
        // Steps run in then() order, after every element is in the bin and each run is linked. The
        // first failing step's error becomes the build's error.
        ElementChain chain;
        GstElement* src = chain.add("fakesrc");
        chain.cut();
        GstElement* sink = chain.add("fakesink");
        GstElement* seen_parent = nullptr;
        chain.then([&]() -> Result<void> {
            seen_parent = GST_ELEMENT_PARENT(src); // added before any step runs
            if (!gst_element_link(src, sink)) return common::err(link_failure(src, sink));
            return {};
        });
        GstElement* seen_peer = nullptr;
        chain.then([&]() -> Result<void> {
            seen_peer = linked_to(src, "src"); // the steps run in order
            return common::err(std::string("step failed"));
        });
        auto bin = chain.build(nullptr, {});
        ASSERT_FALSE(bin);
        EXPECT_EQ(bin.error(), "step failed");
        EXPECT_NE(seen_parent, nullptr);
        EXPECT_EQ(seen_peer, sink);
    }
    {
        ElementChain chain;
        // A failed check works like a failed add: later adds return nullptr and the check's own
        // message is reported.
        chain.check(common::err(std::string("checked first")));
        EXPECT_EQ(chain.add("identity"), nullptr);
        auto bin = chain.build(nullptr, {});
        ASSERT_FALSE(bin);
        EXPECT_EQ(bin.error(), "checked first");
    }
    {
        // An empty chain has no element to carry a src ghost pad, so the build fails with
        // kFailedToAddPad.
        ElementChain empty;
        auto bin = empty.build(nullptr, {.src = true});
        ASSERT_FALSE(bin);
        EXPECT_EQ(bin.error(), std::string(kFailedToAddPad));
    }
}

// Once built, only the bin holds the element, so both weak refs expire when the bin leaves scope.
// A failed build must likewise release everything the chain made.
TEST(ElementChain, TheBinIsTheOnlyOwnerOnceBuilt) {
    WeakRef<GstElement> element, whole;
    {
        ElementChain chain;
        element = WeakRef<GstElement>(chain.add("identity"));
        auto bin = chain.build(nullptr, {.sink = true});
        ASSERT_TRUE(bin) << bin.error();
        whole = WeakRef<GstElement>(bin->get());
    }
    EXPECT_FALSE(element.lock());
    EXPECT_FALSE(whole.lock());

    {
        ElementChain chain;
        element = WeakRef<GstElement>(chain.add("identity"));
        chain.add("no-such-factory");
        EXPECT_FALSE(chain.build(nullptr, {}));
    }
    EXPECT_FALSE(element.lock()) << "a failed chain releases what it made";
}

// build_into adds and links the elements into an existing bin and takes no name or ghost-pad
// arguments. Its result is true on success.
TEST(ElementChain, BuildsIntoAnExistingBin) {
    auto pipeline = Ref<GstElement>::sink(gst_pipeline_new(nullptr));
    ElementChain chain;
    GstElement* src = chain.add("fakesrc");
    GstElement* sink = chain.add("fakesink");
    ASSERT_TRUE(chain.build_into(GST_BIN(pipeline.get())));
    EXPECT_EQ(GST_ELEMENT_PARENT(src), pipeline.get());
    EXPECT_EQ(linked_to(src, "src"), sink);
}

} // namespace
} // namespace vv::pipeline
