// SPDX-License-Identifier: MIT
#include "webrtc/stats_request.hpp"

#include <utility>

namespace vv::webrtc {

namespace {

using ReplySlot = SenderSlot<common::StructurePtr>;

// webrtcbin's thread: a copy of the reply goes to the waiting thread.
void on_reply(GstPromise* promise, gpointer data) noexcept {
    // The sender is moved out of the slot, so a repeated call finds none and returns; the slot
    // itself is deleted only by the promise's destroy notify.
    auto sender = static_cast<ReplySlot*>(data)->take();
    if (!sender || gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return;
    const GstStructure* reply = gst_promise_get_reply(promise); // transfer none
    if (!reply) return;
    try {
        // The reply belongs to the promise, so the waiting thread gets its own copy; any exception
        // stops here because this runs as a C callback.
        sender->send(common::StructurePtr(gst_structure_copy(reply)));
    } catch (...) {
    }
}

} // namespace

StatsRequest::StatsRequest(GstElement* webrtcbin) {
    // The promise's first reference is adopted; the heap slot holding the sender is deleted by the
    // lambda when the promise is freed.
    auto promise = common::Ref<GstPromise>::adopt(
        gst_promise_new_with_change_func(&on_reply, new ReplySlot(replied_.sender()),
                                         [](gpointer d) { delete static_cast<ReplySlot*>(d); }));
    g_signal_emit_by_name(webrtcbin, "get-stats", nullptr, promise.get());
}

WaitStatus StatsRequest::wait(std::chrono::milliseconds wait, std::stop_token stop,
                              std::optional<common::StructurePtr>& reply) {
    const auto status = replied_.wait(wait, std::move(stop), reply);
    // A delivered but empty value is reported as Closed, so that Value always means a non-null
    // reply.
    if (status == WaitStatus::Value && (!reply || !*reply)) return WaitStatus::Closed;
    return status;
}

std::vector<const GstStructure*> stats_entries(const GstStructure* reply) {
    std::vector<const GstStructure*> out;
    const int n = gst_structure_n_fields(reply);
    for (int i = 0; i < n; ++i) {
        const GValue* v = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
        // Fields that do not hold a structure are skipped rather than failing the whole reply.
        if (!v || !GST_VALUE_HOLDS_STRUCTURE(v)) continue;
        if (const GstStructure* s = gst_value_get_structure(v)) out.push_back(s);
    }
    return out;
}

} // namespace vv::webrtc
