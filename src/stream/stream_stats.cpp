// SPDX-License-Identifier: MIT
// Snapshots of a running stream, taken from any thread; the counting probes run on streaming
// threads and only add to atomics.
#include "stream/stream_stats.hpp"

#include "args/text_form.hpp"
#include "common/gst_ref.hpp"
#include "common/pad_probe.hpp"
#include "pipeline/element.hpp"
#include "pipeline/element_names.hpp"
#include "stream/running_stream.hpp"

#include <chrono>

namespace vv::stream {

namespace {

// Leaves the pipeline untouched when the named element or its static pad is missing, so a stream
// without that application element gets no probe and its counter stays at zero.
void add_counter(GstElement* pipeline, const char* name, const char* pad_name,
                 std::shared_ptr<FlowCounters> owner, FlowCounter* counter) {
    auto element = pipeline::find_element(pipeline, name);
    if (!element) return;
    // gst_element_get_static_pad returns a new reference; adopt releases it at scope end, while
    // the probe stays installed on the pad.
    auto pad = common::Ref<GstPad>::adopt(gst_element_get_static_pad(element.get(), pad_name));
    if (!pad) return;
    // `owner` keeps the counter alive as long as the probe.
    common::add_pad_probe(
        pad.get(), common::kBufferOrListProbe,
        [owner = std::move(owner), counter](GstPadProbeInfo* info) {
            // Pure counters: relaxed ordering is enough.
            if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
                counter->frames.fetch_add(1, std::memory_order_relaxed);
                // Bytes are the buffer's total size, so memory beyond the payload is not counted
                // separately.
                counter->bytes.fetch_add(gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)),
                                         std::memory_order_relaxed);
            } else {
                // The probe mask takes buffer lists as well; each buffer in a list counts as a
                // frame, e.g. a list of 3 buffers of 1000 bytes adds 3 frames and 3000 bytes.
                GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
                counter->frames.fetch_add(gst_buffer_list_length(list), std::memory_order_relaxed);
                counter->bytes.fetch_add(gst_buffer_list_calculate_size(list),
                                         std::memory_order_relaxed);
            }
            // The probe only observes: data passes on unchanged.
            return GST_PAD_PROBE_OK;
        });
}

// The sink kind as Sink's factory names it ("whip", "file", "udp-rtp", …).
const char* kind_of(const args::Sink& sink) {
    // Whip and File are named here; every other kind takes the text form's own name.
    if (args::holds<args::sink::Whip>(sink)) return "whip";
    if (args::holds<args::sink::File>(sink)) return "file";
    return args::sink_kind_name(sink);
}

} // namespace

// Does nothing without counters. Each probe gets its own copy of the same shared_ptr, so all three
// counters live in one FlowCounters that stays alive while any probe holds it.
void install_flow_counters(GstElement* pipeline, const std::shared_ptr<FlowCounters>& counters) {
    if (!counters) return;
    namespace names = pipeline::names;
    // The source is counted on its "src" pad, where data leaves it; the sinks on their "sink"
    // pads, where data arrives.
    add_counter(pipeline, names::kAppSrc, "src", counters, &counters->app_source);
    add_counter(pipeline, names::kAppSink, "sink", counters, &counters->app_sink);
    add_counter(pipeline, names::kAppSinkEncoded, "sink", counters, &counters->app_sink_encoded);
}

// Copies the branches pointer and a new pipeline reference under the lock, then does all per-sink
// work after the lock is released.
StreamStats snapshot(const RunningStream& running) {
    StreamStats out;
    std::shared_ptr<Branches> branches;
    common::Ref<GstElement> pipeline;
    {
        // Only the two copies happen under the lock; the webrtcbin queries below may wait up to
        // kCandidateWait each.
        std::lock_guard lock(running.pipeline->mutex); // pipeline lock
        branches = running.pipeline->branches;
        pipeline = running.pipeline->pipeline.clone();
    }
    // The sink's position in running.sinks is the index used for its branch state and for its
    // webrtcbin name.
    for (std::size_t i = 0; i < running.sinks.size(); ++i) {
        const auto n = static_cast<unsigned>(i);
        SinkStats s;
        s.index = n;
        s.kind = kind_of(running.sinks[i]);
        // Without branches every sink reports "streaming" with 0 rebuild attempts.
        s.state = branches ? state_name(branches->state(n)) : "streaming";
        s.rebuild_attempts = branches ? branches->attempts(n) : 0;
        // The age stays nullopt when there is no receiver or no report has arrived yet.
        if (auto receiver = branches ? branches->receiver(n) : nullptr)
            if (auto age = receiver->since_last())
                s.receiver_report_age_s = std::chrono::duration<double>(*age).count();
        // `servers` is a copy, so appending the endpoint's servers leaves the sink's configuration
        // unchanged.
        if (pipeline && args::holds<args::sink::Whip>(running.sinks[i])) {
            // The sink's own servers and those its endpoint named tell a relay's transport.
            auto servers = std::get<args::sink::Whip>(running.sinks[i]).ice_servers;
            if (branches)
                for (auto& named : branches->endpoint_ice_servers(n))
                    servers.push_back(std::move(named));
            // Asked outside the lock: webrtcbin answers on its own thread.
            auto webrtcbin =
                pipeline::find_element(pipeline.get(), pipeline::names::webrtcbin_name(i).c_str());
            // Without a webrtcbin of that name, the candidates keep their default value.
            if (webrtcbin)
                s.candidates = webrtc::query_candidate_path(webrtcbin.get(), kCandidateWait,
                                                            webrtc::turn_routes(servers));
        }
        out.sinks.push_back(std::move(s));
    }
    // Each counter is loaded on its own, so frames and bytes may come from slightly different
    // moments.
    out.encoded_bytes = running.encoded_bytes->load();
    const auto flow = [&](const char* element, const FlowCounter& c) {
        out.flows.push_back({element, c.frames.load(), c.bytes.load()});
    };
    namespace names = pipeline::names;
    // Flows are listed only for application elements the configuration has.
    if (args::is_app_source(running.src)) flow(names::kAppSrc, running.flows->app_source);
    for (const auto& sink : running.sinks) {
        if (args::holds<args::sink::App>(sink)) flow(names::kAppSink, running.flows->app_sink);
        if (args::holds<args::sink::AppEncoded>(sink))
            flow(names::kAppSinkEncoded, running.flows->app_sink_encoded);
    }
    if (running.first_whip_index() && running.whip_stats) out.whip = running.whip_stats->latest();
    return out;
}

// Returns an empty string when no pipeline exists. The DOT text is copied into the std::string,
// and GCharPtr frees the GLib buffer.
std::string pipeline_graph(const RunningStream& running) {
    common::Ref<GstElement> pipeline;
    {
        std::lock_guard lock(running.pipeline->mutex); // pipeline lock
        pipeline = running.pipeline->pipeline.clone();
    }
    if (!pipeline) return {};
    common::GCharPtr dot(
        gst_debug_bin_to_dot_data(GST_BIN(pipeline.get()), GST_DEBUG_GRAPH_SHOW_ALL));
    return dot ? std::string(dot.get()) : std::string();
}

} // namespace vv::stream
