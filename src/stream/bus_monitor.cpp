// SPDX-License-Identifier: MIT
// The bus monitor thread ("vv-bus"): polls the current pipeline's bus every 10 ms under the
// pipeline lock, logs warnings, removes failed branches, reconnects or ends the stream.
#include "stream/bus_monitor.hpp"

#include "stream/branch_states.hpp"

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "pipeline/element.hpp"
#include "pipeline/element_names.hpp"
#include "stream/reconnect.hpp"
#include "stream/start.hpp"

#include <chrono>
#include <cstring>
#include <thread>

namespace vv::stream {

using common::Level;
using common::Target;

std::optional<unsigned> parse_branch_index(const char* name) {
    if (!name) return std::nullopt;
    std::string_view rest(name);
    rest.remove_prefix(std::strlen(pipeline::names::kBranchPrefix));
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<unsigned>(v);
}

BusEvent classify_bus_message(GstMessage* message, GstElement* pipeline) {
    using K = BusEvent::Kind;
    if (!message) return {};
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS: return {K::Eos, {}, {}};
    case GST_MESSAGE_ERROR:
        {
        auto found = find_branch_ancestor(GST_MESSAGE_SRC(message));
        return {K::Error, found.index, error_message_text(message)};
    }
    case GST_MESSAGE_WARNING: return {K::Warning, {}, error_message_text(message)};
    case GST_MESSAGE_STATE_CHANGED: {
        GstState new_state = GST_STATE_VOID_PENDING;
        gst_message_parse_state_changed(message, nullptr, &new_state, nullptr);
        if (GST_MESSAGE_SRC(message) == GST_OBJECT(pipeline) && new_state == GST_STATE_PLAYING)
            return {K::Playing, {}, {}};
        return {};
    }
    case GST_MESSAGE_ASYNC_DONE: {
        GstState state = GST_STATE_NULL;
        gst_element_get_state(pipeline, &state, nullptr, 0);
        return state == GST_STATE_PLAYING ? BusEvent{K::Playing, {}, {}} : BusEvent{};
    }
    case GST_MESSAGE_ELEMENT: {
        const GstStructure* s = gst_message_get_structure(message);
        if (s && gst_structure_has_name(s, "GstUDPSrcTimeout")) return {K::SourceTimeout, {}, {}};
        return {};
    }
    default: return {};
    }
}

void remove_branch(GstElement* pipeline, unsigned index) {
    auto name = pipeline::names::branch_name(index);
    auto branch = common::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline), name.c_str()));
    if (!branch) return;
    auto sink = common::Ref<GstPad>::adopt(gst_element_get_static_pad(branch.get(), "sink"));
    if (sink) {
        if (auto peer = common::Ref<GstPad>::adopt(gst_pad_get_peer(sink.get()))) {
            gst_pad_unlink(peer.get(), sink.get());
            if (auto tee = common::Ref<GstElement>::adopt(gst_pad_get_parent_element(peer.get())))
                gst_element_release_request_pad(tee.get(), peer.get());
        }
    }
    gst_element_set_state(branch.get(), GST_STATE_NULL);
    gst_bin_remove(GST_BIN(pipeline), branch.get());
}

namespace {

// One recovery per branch: only the first error of a healthy branch removes it; errors of a
// branch already removed, or owned by a rebuild attempt, are only logged.
void handle_branch_error(const std::shared_ptr<RunningStream>& running, unsigned n,
                         const std::string& text) {
    std::shared_ptr<BranchStates> states;
    {
        std::lock_guard lock(running->pipeline->mutex); // pipeline lock
        states = running->pipeline->branches;
    }
    // An index past the sink list can only come from a user's element named like a branch:
    // there is nothing of ours to remove or rebuild.
    if (n >= running->sinks.size()) {
        VV_LOG(Target::Stream, Level::Warn, "[stream] error in unknown branch {}: {}", n, text);
        return;
    }
    const bool rebuild = running->config.reconnect.has_value();
    if (states && !states->claim_removal(n, rebuild ? BranchState::Rebuilding : BranchState::Removed)) {
        VV_LOG(Target::Stream, Level::Debug,
               "[stream] branch {} error ignored (removed or being rebuilt): {}", n, text);
        return;
    }
    VV_LOG(Target::Stream, Level::Warn, "[stream] branch {} error, removing: {}", n, text);
    {
        std::lock_guard lock(running->pipeline->mutex); // pipeline lock
        if (running->pipeline->pipeline) remove_branch(running->pipeline->pipeline.get(), n);
    }
    if (rebuild) start_branch_rebuild(running, n);
}

} // namespace

common::Result<void, common::StreamError> bus_monitor(std::shared_ptr<RunningStream> running) {
    using K = BusEvent::Kind;
    for (;;) {
        if (running->stop_requested->load()) return {};
        running->pause_unless_stopped(std::chrono::milliseconds(10));

        BusEvent event;
        {
            std::lock_guard lock(running->pipeline->mutex); // pipeline lock
            GstElement* pipeline = running->pipeline->pipeline.get();
            if (pipeline) {
                auto bus = common::Ref<GstBus>::adopt(gst_element_get_bus(pipeline));
                auto msg = common::Ref<GstMessage>::adopt(gst_bus_pop(bus.get()));
                event = classify_bus_message(msg.get(), pipeline);
            }
        }

        switch (event.kind) {
        case K::Ignore:
        case K::Playing: continue;
        case K::Eos:
        case K::SourceTimeout: return {};
        case K::Warning:
            VV_LOG(Target::Stream, Level::Warn, "{}", event.text);
            continue;
        case K::Error: break;
        }

        if (event.branch && running->sinks.size() >= 2) {
            handle_branch_error(running, *event.branch, event.text);
            continue;
        }

        auto error = common::StreamError::pipeline(event.text);
        if (!running->config.reconnect) return error;
        VV_LOG(Target::Stream, Level::Error, "[stream] {}", error.display());
        if (auto r = reconnect_stream(*running, *running->config.reconnect); !r) return r.error();
    }
}

} // namespace vv::stream
