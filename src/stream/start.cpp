// SPDX-License-Identifier: MIT
// build_pipeline: assembly, then the start sequence (graph dumps, PLAYING, WHIP negotiation,
// watchdog, the encoded-bytes counter). Runs on the building thread, no lock held.
#include "stream/start.hpp"

#include "args/text_form.hpp"
#include "common/log.hpp"
#include "pipeline/assemble.hpp"
#include "pipeline/element.hpp"
#include "pipeline/element_names.hpp"
#include "stream/watchdog.hpp"
#include "whip/negotiate.hpp"
#include "whip/stats.hpp"

#include <stop_token>

namespace vv::stream {

using common::err;
using common::Ref;
using common::StreamError;
namespace names = pipeline::names;

std::string error_message_text(GstMessage* message) {
    common::GErrorPtr error;
    common::GCharPtr debug;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
        gst_message_parse_error(message, error.out(), debug.out());
    else
        gst_message_parse_warning(message, error.out(), debug.out());
    const char* source = GST_MESSAGE_SRC(message) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : "";
    return common::format("[{}] {}\n  debug: {}", source ? source : "",
                          error ? error->message : "", debug ? debug.get() : "none");
}

namespace {

void dump_graph(GstElement* pipeline, const args::Src& src, const char* state) {
    std::string name = common::format("pipeline-{}-{}", args::src_short_kind(src), state);
    GST_DEBUG_BIN_TO_DOT_FILE(GST_BIN(pipeline), GST_DEBUG_GRAPH_SHOW_ALL, name.c_str());
}

// After a refused PLAYING: the first error on the bus (100 ms per pop), else NotPlaying.
StreamError playing_failure(GstElement* pipeline) {
    auto bus = Ref<GstBus>::adopt(gst_element_get_bus(pipeline));
    while (bus) {
        auto msg = Ref<GstMessage>::adopt(gst_bus_timed_pop(bus.get(), 100 * GST_MSECOND));
        if (!msg) break;
        if (GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_ERROR)
            return StreamError::config(error_message_text(msg.get()));
    }
    return StreamError::not_playing();
}

void install_encoded_bytes_counter(GstElement* pipeline,
                                   const std::shared_ptr<std::atomic<std::uint64_t>>& counter) {
    auto encoder = pipeline::find_element(pipeline, names::kEncoder);
    if (!encoder) return;
    auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(encoder.get(), "src"));
    if (!pad) return;
    auto* ctx = new std::shared_ptr<std::atomic<std::uint64_t>>(counter);
    gst_pad_add_probe(
        pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) noexcept -> GstPadProbeReturn {
            auto* c = static_cast<std::shared_ptr<std::atomic<std::uint64_t>>*>(data);
            // A pure counter: relaxed ordering is enough.
            (*c)->fetch_add(gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)),
                            std::memory_order_relaxed);
            return GST_PAD_PROBE_OK;
        },
        ctx, [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<std::uint64_t>>*>(data); });
}

bool is_app_source(const args::Src& src) {
    using namespace args::src;
    return args::holds<App>(src) || args::holds<AppEncoded>(src) || args::holds<AppImage>(src);
}

// Only the first WHIP sink drives the encoder: two threads would fight over it.
void start_stats_for_first_whip(GstElement* pipeline, const std::vector<args::Sink>& sinks,
                                const pipeline::PipelineConfig& config,
                                const std::shared_ptr<std::atomic<std::uint64_t>>& encoded_bytes) {
    for (std::size_t i = 0; i < sinks.size(); ++i) {
        if (!std::holds_alternative<args::sink::Whip>(sinks[i])) continue;
        auto webrtcbin = pipeline::find_element(pipeline, names::webrtcbin_name(i).c_str());
        if (!webrtcbin) return;
        whip::WhipStatsContext ctx;
        ctx.pipeline.set(pipeline);
        ctx.webrtcbin.set(webrtcbin.get());
        ctx.encoded_bytes = encoded_bytes;
        ctx.bitrate = config.bitrate;
        ctx.codec = config.codec;
        if (!whip::start_whip_stats(std::move(ctx)))
            VV_LOG(common::Target::Stream, common::Level::Warn,
                   "[WHIP stats] could not start the statistics thread");
        return;
    }
}

void start_watchdog(GstElement* pipeline) {
    if (auto src_bin = pipeline::find_element(pipeline, names::kSrcBin))
        source_watchdog(src_bin.get(), pipeline);
}

} // namespace

common::Result<BuiltPipeline, StreamError> build_pipeline(const args::Src& src,
                                                          const std::vector<args::Sink>& sinks,
                                                          const pipeline::PipelineConfig& config) {
    auto assembled = pipeline::assemble_pipeline(src, sinks, config);
    if (!assembled) return assembled.error();
    Ref<GstElement> pipeline = std::move(assembled->pipeline);
    if (assembled->start_watchdog) start_watchdog(pipeline.get());
    std::shared_ptr<BranchStates> branches;
    if (sinks.size() >= 2) {
        branches = std::make_shared<BranchStates>(sinks.size());
        install_branch_isolation(pipeline.get(), branches);
    }

    dump_graph(pipeline.get(), src, "NULL");
    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        StreamError e = playing_failure(pipeline.get());
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        return e;
    }

    bool has_whip = false;
    for (std::size_t i = 0; i < sinks.size(); ++i) {
        const auto* whip = std::get_if<args::sink::Whip>(&sinks[i]);
        if (!whip) continue;
        has_whip = true;
        auto name = names::webrtcbin_name(i);
        auto webrtcbin = pipeline::find_element(pipeline.get(), name.c_str());
        auto grace = config.reconnect ? config.reconnect->disconnect_grace : pipeline::Seconds{2.0};
        common::Result<whip::WhipSession, std::string> negotiated =
            webrtcbin ? whip::negotiate_whip(webrtcbin.get(), whip->endpoint, whip->token,
                                             whip->stun_server, grace, std::stop_token{})
                      : common::Result<whip::WhipSession, std::string>(
                            err("webrtcbin '" + name + "' not found in pipeline"));
        if (!negotiated) {
            gst_element_set_state(pipeline.get(), GST_STATE_NULL);
            return StreamError::whip(negotiated.error());
        }
    }
    if (has_whip && !is_app_source(src)) start_watchdog(pipeline.get());

    dump_graph(pipeline.get(), src, "PLAYING");
    auto encoded_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    install_encoded_bytes_counter(pipeline.get(), encoded_bytes);
    if (config.congestion_control) start_stats_for_first_whip(pipeline.get(), sinks, config, encoded_bytes);
    return BuiltPipeline{std::move(pipeline), std::move(encoded_bytes), std::move(branches)};
}

} // namespace vv::stream
