// SPDX-License-Identifier: MIT
// Branch recovery states and the bus sync handler. The handler runs on whichever thread posts
// a message: it never blocks beyond the states mutex and never changes element state.
#include "stream/branch_states.hpp"

#include "common/gst_ref.hpp"
#include "pipeline/element_names.hpp"
#include "stream/bus_monitor.hpp"
#include "stream/start.hpp"

#include <cstring>

namespace vv::stream {

// A branch with no entry yet counts as Healthy, so indices that never failed need no record.
BranchState BranchStates::get(unsigned index) const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(index);
    return it == states_.end() ? BranchState::Healthy : it->second;
}

// Overwrites whatever state the branch had, with no check of where it came from, unlike
// mark_failed and claim_removal.
void BranchStates::set(unsigned index, BranchState state) {
    std::lock_guard lock(mutex_);
    states_[index] = state;
}

// Empty text when the branch never failed; otherwise the latest text given to mark_failed.
std::string BranchStates::failure(unsigned index) const {
    std::lock_guard lock(mutex_);
    auto it = failures_.find(index);
    return it == failures_.end() ? std::string() : it->second;
}

// The text is stored in every case, but only Healthy -> Isolated and Rebuilding -> RebuildFailed
// move the state. For example, a second error of an Isolated branch returns Isolated and leaves
// the state unchanged.
BranchState BranchStates::mark_failed(unsigned index, std::string error_text) {
    std::lock_guard lock(mutex_);
    failures_[index] = std::move(error_text);
    auto& s = states_.try_emplace(index, BranchState::Healthy).first->second;
    BranchState before = s;
    if (s == BranchState::Healthy) s = BranchState::Isolated;
    if (s == BranchState::Rebuilding) s = BranchState::RebuildFailed;
    return before;
}

// Only a Healthy or Isolated branch can be claimed, so one already Removed or owned by a rebuild
// is never claimed twice.
bool BranchStates::claim_removal(unsigned index, BranchState next) {
    std::lock_guard lock(mutex_);
    auto& s = states_.try_emplace(index, BranchState::Healthy).first->second;
    if (s != BranchState::Healthy && s != BranchState::Isolated) return false;
    s = next;
    return true;
}

// Walks up the parent chain, holding a reference to each object while its name is read.
BranchAncestor find_branch_ancestor(GstObject* object) {
    auto obj = common::Ref<GstObject>::borrow(object);
    const auto prefix_len = std::strlen(pipeline::names::kBranchPrefix);
    while (obj) {
        const char* name = GST_OBJECT_NAME(obj.get());
        // A name equal to the bare prefix does not match; a non-numeric rest still matches but
        // yields an empty index.
        if (name && std::strlen(name) > prefix_len &&
            std::strncmp(name, pipeline::names::kBranchPrefix, prefix_len) == 0)
            return {std::move(obj), parse_branch_index(name)};
        obj = common::Ref<GstObject>::adopt(gst_object_get_parent(obj.get()));
    }
    return {};
}

namespace {

// Holds a share of the states, so they live as long as the bus keeps the handler.
struct SyncContext {
    std::shared_ptr<BranchStates> states;
};

// Drops everything entering an isolated branch, so the tee never sees its flow error.
void isolate(GstElement* branch) {
    // Without a static "sink" pad no probe is added; the probe's id is not kept, so it stays until
    // the branch is removed.
    auto pad = common::Ref<GstPad>::adopt(gst_element_get_static_pad(branch, "sink"));
    if (!pad) return;
    gst_pad_add_probe(
        pad.get(),
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer) noexcept { return GST_PAD_PROBE_DROP; }, nullptr,
        nullptr);
}

GstBusSyncReply on_message(GstBus*, GstMessage* message, gpointer data) noexcept {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return GST_BUS_PASS;
    auto* ctx = static_cast<SyncContext*>(data);
    auto found = find_branch_ancestor(GST_MESSAGE_SRC(message));
    // Errors outside any branch, with no parsed index, or with an index at or beyond sink_count
    // are passed on untouched.
    if (!found.branch || !found.index || *found.index >= ctx->states->sink_count()) return GST_BUS_PASS;
    BranchState before = ctx->states->mark_failed(*found.index, error_message_text(message));
    // Only the step out of Healthy or Rebuilding adds a drop probe, so repeated errors of the same
    // branch add none.
    if (before == BranchState::Healthy || before == BranchState::Rebuilding)
        isolate(GST_ELEMENT(found.branch.get()));
    return GST_BUS_PASS; // the bus monitor still sees the message
}

} // namespace

// The destroy callback frees the context when the bus drops the handler.
void install_branch_isolation(GstElement* pipeline, std::shared_ptr<BranchStates> states) {
    auto bus = common::Ref<GstBus>::adopt(gst_element_get_bus(pipeline));
    gst_bus_set_sync_handler(bus.get(), on_message, new SyncContext{std::move(states)},
                             [](gpointer d) { delete static_cast<SyncContext*>(d); });
}

} // namespace vv::stream
