// SPDX-License-Identifier: MIT
// RunningStream's release and teardown. Teardown runs on close()'s thread without the GIL, or
// on whichever thread drops the last reference (possibly the bus monitor).
#include "stream/running_stream.hpp"

#include "pipeline/element.hpp"
#include "pipeline/element_names.hpp"
#include "webrtc/media_path.hpp"

#include <set>
#include <string>

namespace vv::stream {

namespace {

// Waits until every file sink has finished its file: the pipeline's own end of stream, or each
// file sink bin's forwarded one. Other sinks are not waited for: a WHIP branch never passes end
// of stream on. Each pop waits at most 5 s; an error ends the wait (a failed element never
// passes end of stream on either).
void await_file_sinks(GstElement* pipeline, const std::vector<args::Sink>& sinks) {
    std::set<std::string> waiting;
    for (std::size_t i = 0; i < sinks.size(); ++i)
        if (args::holds<args::sink::File>(sinks[i]))
            waiting.insert(pipeline::names::sink_bin_name(i));
    auto bus = Ref<GstBus>::adopt(gst_element_get_bus(pipeline));
    while (!waiting.empty()) {
        auto msg = Ref<GstMessage>::adopt(gst_bus_timed_pop(bus.get(), 5 * GST_SECOND));
        if (!msg || GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_EOS) return;
        if (GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_ERROR) return;
        if (GST_MESSAGE_TYPE(msg.get()) != GST_MESSAGE_ELEMENT) continue;
        const GstStructure* s = gst_message_get_structure(msg.get());
        if (!s || !gst_structure_has_name(s, "GstBinForwarded")) continue;
        GstMessage* inner = nullptr;
        gst_structure_get(s, "message", GST_TYPE_MESSAGE, &inner, nullptr);
        auto forwarded = Ref<GstMessage>::adopt(inner); // gst_structure_get copies: ours
        if (forwarded && GST_MESSAGE_TYPE(forwarded.get()) == GST_MESSAGE_EOS &&
            GST_MESSAGE_SRC(msg.get()))
            waiting.erase(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg.get())));
    }
}

} // namespace

void end_whip_media(GstElement* pipeline, const std::vector<args::Sink>& sinks) {
    for (std::size_t i = 0; i < sinks.size(); ++i) {
        if (!args::holds<args::sink::Whip>(sinks[i])) continue;
        if (auto webrtcbin =
                pipeline::find_element(pipeline, pipeline::names::webrtcbin_name(i).c_str()))
            webrtc::end_media(webrtcbin.get(), kEndMediaWait);
    }
}

bool RunningStream::has_file_sink() const {
    for (const auto& s : sinks)
        if (args::holds<args::sink::File>(s)) return true;
    return false;
}

std::optional<std::size_t> RunningStream::first_whip_index() const {
    for (std::size_t i = 0; i < sinks.size(); ++i)
        if (args::holds<args::sink::Whip>(sinks[i])) return i;
    return std::nullopt;
}

BuildContext RunningStream::build_context() const {
    return BuildContext{stop.get_token(), encoded_bytes, whip_stats, flows, sample_waiters};
}

RunningStream::~RunningStream() {
    stop.request_stop(); // detached helpers still waiting end now
    if (pipeline) (void)teardown(*this);
}

common::Result<void, StreamError> teardown(RunningStream& running) {
    Ref<GstElement> pipeline;
    std::shared_ptr<Branches> branches;
    bool healthy = false;
    std::array<Ref<GstElement>, 3> app_elements; // dropped outside the lock
    {
        std::lock_guard lock(running.pipeline->mutex); // pipeline lock
        app_elements = running.pipeline->app_elements.take();
        pipeline = running.pipeline->pipeline.clone();
        branches = running.pipeline->branches;
        healthy = running.pipeline->health == Health::Running;
        running.pipeline->health = Health::Closed;
    }
    if (!pipeline) return {};
    if (healthy && running.has_file_sink()) {
        GstState state = GST_STATE_NULL;
        gst_element_get_state(pipeline.get(), &state, nullptr, 0);
        if (state != GST_STATE_NULL) {
            // The muxer finalises the file only on end of stream.
            gst_element_send_event(pipeline.get(), gst_event_new_eos());
            await_file_sinks(pipeline.get(), running.sinks);
        }
    }
    end_whip_media(pipeline.get(), running.sinks);
    const bool failed =
        gst_element_set_state(pipeline.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE;
    // The server would otherwise keep a ghost session until its own time-out.
    if (branches)
        for (const auto& session : branches->take_sessions())
            webrtc::end_session(session, running.stop.get_token());
    if (failed) return StreamError::not_playing();
    return {};
}

} // namespace vv::stream
