// SPDX-License-Identifier: MIT
// The bus monitor thread ("vv-bus"): polls the current pipeline's bus every 10 ms under the
// pipeline lock, logs warnings, removes failed branches, reconnects or ends the stream.
#include "stream/bus_monitor.hpp"

#include "args/resolution.hpp"
#include "common/log.hpp"
#include "common/stop_wait.hpp"
#include "common/thread_name.hpp"
#include "pipeline/element.hpp"
#include "pipeline/element_names.hpp"
#include "stream/branch_recovery.hpp"
#include "stream/reconnect.hpp"
#include "stream/repeated_warnings.hpp"
#include "stream/start.hpp"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace vv::stream {

using common::Level;
using common::Target;

std::optional<unsigned> parse_branch_index(const char* name) {
    if (!name) return std::nullopt;
    std::string_view rest(name);
    rest.remove_prefix(std::strlen(pipeline::names::kBranchPrefix));
    return args::parse_u32(rest);
}

BusEvent classify_bus_message(GstMessage* message, GstElement* pipeline) {
    using K = BusEvent::Kind;
    if (!message) return {};
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS: return {K::Eos, {}, {}};
    case GST_MESSAGE_ERROR: {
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

common::Result<void, common::StreamError> bus_monitor(std::shared_ptr<RunningStream> running) {
    using K = BusEvent::Kind;
    const auto stop = running->stop.get_token();
    auto fail = [&](common::StreamError e) {
        std::lock_guard lock(running->pipeline->mutex); // pipeline lock
        if (running->pipeline->health != Health::Closed) running->pipeline->health = Health::Failed;
        return e;
    };
    // Attempts of a whole-stream recovery whose rebuilt pipeline does not deliver yet; 0 when
    // none is pending. A failure before delivery continues this count.
    std::uint32_t recovery_attempts = 0;
    RepeatedWarnings warnings;
    for (;;) {
        if (!common::sleep_unless_stopped(stop, std::chrono::milliseconds(10))) return {};

        // Every pending message at each wake-up: a flood of warnings must not hold back an error
        // behind it, nor pile up on the bus.
        std::vector<Ref<GstMessage>> messages;
        Ref<GstElement> pipeline;
        bool delivers = false;
        {
            std::lock_guard lock(running->pipeline->mutex); // pipeline lock
            pipeline = running->pipeline->pipeline.clone();
            const auto& delivery = running->pipeline->delivery;
            delivers = delivery && delivery->confirmed();
            if (pipeline) {
                auto bus = Ref<GstBus>::adopt(gst_element_get_bus(pipeline.get()));
                while (auto msg = Ref<GstMessage>::adopt(gst_bus_pop(bus.get())))
                    messages.push_back(std::move(msg));
            }
        }

        if (recovery_attempts && delivers) {
            recovery_attempts = 0;
            VV_LOG(Target::Stream, Level::Debug, "[stream] the rebuilt stream delivers");
        }
        const auto now = RepeatedWarnings::Clock::now();
        for (const auto& line : warnings.due(now)) VV_LOG(Target::Stream, Level::Warn, "{}", line);

        for (const auto& msg : messages) {
            const BusEvent event = classify_bus_message(msg.get(), pipeline.get());
            switch (event.kind) {
            case K::Ignore:
            case K::Playing: continue;
            case K::Eos: {
                // Teardown must not ask for a second end of stream: none would ever arrive.
                std::lock_guard lock(running->pipeline->mutex); // pipeline lock
                if (running->pipeline->health == Health::Running)
                    running->pipeline->health = Health::Ended;
                return {};
            }
            case K::SourceTimeout: return {};
            case K::Warning:
                if (auto line = warnings.on_warning(event.text, now))
                    VV_LOG(Target::Stream, Level::Warn, "{}", *line);
                continue;
            case K::Error: break;
            }

            if (event.branch && running->sinks.size() >= 2) {
                handle_branch_error(running, *event.branch, event.text);
                continue;
            }

            auto error = common::StreamError::pipeline(event.text);
            if (!running->config.reconnect) return fail(error);
            VV_LOG(Target::Stream, Level::Error, "[stream] {}", error.display());
            if (auto r = reconnect_stream(*running, *running->config.reconnect, pipeline.get(),
                                          recovery_attempts);
                !r)
                return fail(r.error());
            // The rest of this batch came from the pipeline just replaced.
            break;
        }
    }
}

} // namespace vv::stream
