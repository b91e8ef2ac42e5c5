// SPDX-License-Identifier: MIT
#include "whip/stats_request.hpp"

#include <utility>

namespace vv::whip {

namespace {

using ReplySlot = SenderSlot<common::StructurePtr>;

// webrtcbin's thread: a copy of the reply goes to the waiting thread.
void on_reply(GstPromise* promise, gpointer data) noexcept {
    auto sender = static_cast<ReplySlot*>(data)->take();
    if (!sender || gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return;
    const GstStructure* reply = gst_promise_get_reply(promise); // transfer none
    if (!reply) return;
    try {
        sender->send(common::StructurePtr(gst_structure_copy(reply)));
    } catch (...) {
    }
}

} // namespace

StatsRequest::StatsRequest(GstElement* webrtcbin) {
    auto promise = common::Ref<GstPromise>::adopt(
        gst_promise_new_with_change_func(&on_reply, new ReplySlot(replied_.sender()),
                                         [](gpointer d) { delete static_cast<ReplySlot*>(d); }));
    g_signal_emit_by_name(webrtcbin, "get-stats", nullptr, promise.get());
}

WaitStatus StatsRequest::wait(std::chrono::milliseconds wait, std::stop_token stop,
                              std::optional<common::StructurePtr>& reply) {
    const auto status = replied_.wait(wait, std::move(stop), reply);
    if (status == WaitStatus::Value && (!reply || !*reply)) return WaitStatus::Closed;
    return status;
}

} // namespace vv::whip
