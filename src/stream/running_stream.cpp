// SPDX-License-Identifier: MIT
// RunningStream's release and teardown. Teardown runs on close()'s thread without the GIL, or
// on whichever thread drops the last reference (possibly the bus monitor).
#include "stream/running_stream.hpp"

namespace vv::stream {

bool RunningStream::has_file_sink() const {
    for (const auto& s : sinks)
        if (args::holds<args::sink::File>(s)) return true;
    return false;
}

void RunningStream::request_stop() {
    {
        std::lock_guard lock(wake_mutex_);
        stop_requested->store(true);
    }
    wake_.notify_all();
}

void RunningStream::pause_unless_stopped(std::chrono::milliseconds d) {
    std::unique_lock lock(wake_mutex_);
    wake_.wait_for(lock, d, [&] { return stop_requested->load(); });
}

RunningStream::~RunningStream() {
    if (pipeline && pipeline->pipeline) (void)teardown(*this);
}

common::Result<void, StreamError> teardown(RunningStream& running) {
    std::lock_guard lock(running.pipeline->mutex); // pipeline lock
    GstElement* pipeline = running.pipeline->pipeline.get();
    if (!pipeline) return {};
    if (running.has_file_sink()) {
        GstState state = GST_STATE_NULL;
        gst_element_get_state(pipeline, &state, nullptr, 0);
        if (state != GST_STATE_NULL) {
            // The muxer finalises the file only on end of stream.
            gst_element_send_event(pipeline, gst_event_new_eos());
            auto bus = Ref<GstBus>::adopt(gst_element_get_bus(pipeline));
            for (;;) {
                auto msg = Ref<GstMessage>::adopt(gst_bus_timed_pop(bus.get(), 5 * GST_SECOND));
                if (!msg || GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_EOS) break;
            }
        }
    }
    if (gst_element_set_state(pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
        return StreamError::not_playing();
    return {};
}

} // namespace vv::stream
