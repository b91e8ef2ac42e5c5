// SPDX-License-Identifier: MIT
// build_pipeline: assembly, then the start sequence (graph dumps, PLAYING, WHIP negotiation,
// watchdog, the encoded-bytes counter). Runs on the building thread, no lock held.
#include "stream/start.hpp"

#include "args/text_form.hpp"
#include "common/log.hpp"
#include "common/pad_probe.hpp"
#include "common/thread_name.hpp"
#include "pipeline/assemble.hpp"
#include "pipeline/element.hpp"
#include "pipeline/element_names.hpp"
#include "pipeline/source/whep.hpp"
#include "stream/stream_stats.hpp"
#include "stream/watchdog.hpp"
#include "webrtc/negotiate.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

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
    return common::format("[{}] {}\n  debug: {}", source ? source : "", error ? error->message : "",
                          debug ? debug.get() : "none");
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
    common::add_pad_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, [counter](GstPadProbeInfo* info) {
        // A pure counter: relaxed ordering is enough.
        counter->fetch_add(gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)),
                           std::memory_order_relaxed);
        return GST_PAD_PROBE_OK;
    });
}

// Notes the first buffer that reaches each sink bin: the rebuilt stream delivers again.
void watch_delivery(GstElement* pipeline, std::size_t sink_count,
                    const std::shared_ptr<Delivery>& delivery) {
    for (std::size_t i = 0; i < sink_count; ++i) {
        auto bin = pipeline::find_element(pipeline, names::sink_bin_name(i).c_str());
        if (!bin) continue;
        auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(bin.get(), "sink"));
        if (!pad) continue;
        common::add_pad_probe(pad.get(), common::kBufferOrListProbe, [delivery](GstPadProbeInfo*) {
            delivery->on_data();
            return GST_PAD_PROBE_REMOVE;
        });
    }
}

// A WHIP sink whose negotiation failed, and why.
struct NegotiationFailure {
    std::size_t index;
    StreamError error;
};

// Negotiates every WHIP sink in list order and records each session; stops at the first
// failure. Blocks for the negotiations (each ends at once on stop). The receiver figures of
// the first WHIP sink go to `first_receiver`.
std::optional<NegotiationFailure>
negotiate_all(GstElement* pipeline, const args::Src& src, const std::vector<args::Sink>& sinks,
              const pipeline::PipelineConfig& config, Branches& branches, std::stop_token stop,
              std::shared_ptr<const webrtc::ReceiverReports>& first_receiver) {
    const auto grace =
        config.reconnect ? config.reconnect->disconnect_grace : pipeline::Seconds{2.0};
    bool first = true;
    for (std::size_t i = 0; i < sinks.size(); ++i) {
        const auto* whip = std::get_if<args::sink::Whip>(&sinks[i]);
        if (!whip) continue;
        auto name = names::webrtcbin_name(i);
        auto webrtcbin = pipeline::find_element(pipeline, name.c_str());
        if (!webrtcbin)
            return NegotiationFailure{
                i, StreamError::whip("webrtcbin '" + name + "' not found in pipeline")};
        auto negotiated =
            webrtc::negotiate_whip(webrtcbin.get(), whip->endpoint, whip->token,
                                   webrtc::ice_config_of(*whip), grace, caps_wait_for(src), stop);
        if (!negotiated) return NegotiationFailure{i, StreamError::whip(negotiated.error())};
        if (std::exchange(first, false)) first_receiver = negotiated->receiver;
        branches.set_session(static_cast<unsigned>(i), std::move(*negotiated));
    }
    return std::nullopt;
}

bool has_whip_sink(const std::vector<args::Sink>& sinks) {
    return std::any_of(sinks.begin(), sinks.end(),
                       [](const args::Sink& s) { return args::holds<args::sink::Whip>(s); });
}

std::optional<std::size_t> first_whip_index(const std::vector<args::Sink>& sinks) {
    for (std::size_t i = 0; i < sinks.size(); ++i)
        if (args::holds<args::sink::Whip>(sinks[i])) return i;
    return std::nullopt;
}

void start_first_whip_stats(GstElement* pipeline, const std::vector<args::Sink>& sinks,
                            std::shared_ptr<const webrtc::ReceiverReports> receiver,
                            const pipeline::PipelineConfig& config, const BuildContext& context) {
    auto first = first_whip_index(sinks);
    if (!first) return;
    auto name = names::webrtcbin_name(*first);
    if (auto webrtcbin = pipeline::find_element(pipeline, name.c_str()))
        start_whip_stats_for(pipeline, webrtcbin.get(), std::move(receiver), config, context);
}

// A WHEP source's session: set up once the pipeline plays, recorded for its DELETE. Blocks for the
// negotiation (which ends at once on stop).
std::optional<StreamError> negotiate_source(GstElement* src_bin, const args::Src& src,
                                            const pipeline::PipelineConfig& config,
                                            Branches& branches, std::stop_token stop) {
    const auto* whep = std::get_if<args::src::Whep>(&src);
    if (!whep) return std::nullopt;
    auto webrtcbin = Ref<GstElement>::adopt(
        gst_bin_get_by_name(GST_BIN(src_bin), pipeline::kWhepWebrtcbin)); // (transfer full)
    if (!webrtcbin) return StreamError::whip("the WHEP source has no webrtcbin");
    const auto grace =
        config.reconnect ? config.reconnect->disconnect_grace : pipeline::Seconds{2.0};
    auto negotiated = webrtc::negotiate_whep(webrtcbin.get(), whep->endpoint, whep->token,
                                             webrtc::ice_config_of(*whep), grace, stop);
    if (!negotiated) return StreamError::whip(negotiated.error());
    branches.set_source_session(std::move(negotiated->session));
    return std::nullopt;
}

// Ends every recorded session of a pipeline that will not go live.
void end_sessions(Branches& branches, std::stop_token stop) {
    for (const auto& session : branches.take_sessions()) webrtc::end_session(session, stop);
}

// An application source produces nothing until Python sends its first frame, which it can only
// do once open() has returned; the offer needs the encoder's first output for its codec
// parameters. So these streams negotiate on their own thread ("vv-whip-start") while frames
// flow. A failure is posted as an error of the element, and so reaches the bus monitor like a
// lost connection.
void negotiate_in_background(common::WeakRef<GstElement> weak_pipeline, args::Src src,
                             std::vector<args::Sink> sinks, pipeline::PipelineConfig config,
                             std::shared_ptr<Branches> branches, std::shared_ptr<Delivery> delivery,
                             BuildContext context) {
    common::set_thread_name("vv-whip-start");
    std::shared_ptr<const webrtc::ReceiverReports> first_receiver;
    auto failure = [&]() -> std::optional<NegotiationFailure> {
        auto pipeline = weak_pipeline.lock();
        if (!pipeline) return std::nullopt;
        return negotiate_all(pipeline.get(), src, sinks, config, *branches, context.stop,
                             first_receiver);
    }();
    auto pipeline = weak_pipeline.lock();
    if (!pipeline || context.stop.stop_requested()) return;
    if (!failure) {
        delivery->on_whip_connected();
        start_first_whip_stats(pipeline.get(), sinks, std::move(first_receiver), config, context);
        return;
    }
    auto name = names::webrtcbin_name(failure->index);
    auto webrtcbin = pipeline::find_element(pipeline.get(), name.c_str());
    GstElement* poster = webrtcbin ? webrtcbin.get() : pipeline.get();
    const std::string text = failure->error.display();
    common::GErrorPtr error(
        g_error_new_literal(GST_LIBRARY_ERROR, GST_LIBRARY_ERROR_FAILED, text.c_str()));
    // transfer full: the bus owns the message.
    gst_element_post_message(poster,
                             gst_message_new_error(GST_OBJECT(poster), error.get(), nullptr));
}

} // namespace

webrtc::CapsWait caps_wait_for(const args::Src& src) {
    if (args::is_app_source(src)) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(kSourceSilenceLimit);
}

void start_whip_stats_for(GstElement* pipeline, GstElement* webrtcbin,
                          std::shared_ptr<const webrtc::ReceiverReports> receiver,
                          const pipeline::PipelineConfig& config, const BuildContext& context) {
    if (!config.congestion_control) return;
    webrtc::WhipStatsContext ctx;
    ctx.pipeline.set(pipeline);
    ctx.webrtcbin.set(webrtcbin);
    ctx.receiver = std::move(receiver);
    ctx.encoded_bytes = context.encoded_bytes;
    ctx.bitrate = config.bitrate;
    ctx.codec = config.codec;
    ctx.stop = context.stop;
    ctx.board = context.whip_stats;
    if (!webrtc::start_whip_stats(std::move(ctx)))
        VV_LOG(common::Target::Stream, common::Level::Warn,
               "[WHIP stats] could not start the statistics thread");
}

common::Result<BuiltPipeline, StreamError> build_pipeline(const args::Src& src,
                                                          const std::vector<args::Sink>& sinks,
                                                          const pipeline::PipelineConfig& config,
                                                          const BuildContext& context) {
    auto assembled = pipeline::assemble_pipeline(src, sinks, config);
    if (!assembled) return assembled.error();
    Ref<GstElement> pipeline = std::move(assembled->pipeline);
    // The watchdog watches the source bin the assembly built, whatever its name.
    if (assembled->start_watchdog)
        source_watchdog(assembled->src_bin.get(), pipeline.get(), context.stop);
    // A file is not watched for silence (it may end or pause), but one that never delivers
    // anything is broken: its demuxer's error can get lost inside the decoding bin, and the
    // stream would wait forever.
    else if (args::holds<args::src::File>(src) && !has_whip_sink(sinks))
        source_watchdog(assembled->src_bin.get(), pipeline.get(), context.stop,
                        WatchdogMode::FirstData);
    auto branches = std::make_shared<Branches>(sinks.size(), std::move(assembled->branches));
    if (sinks.size() >= 2) install_branch_isolation(pipeline.get(), branches);

    dump_graph(pipeline.get(), src, "NULL");
    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        StreamError e = playing_failure(pipeline.get());
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        return e;
    }

    if (auto failed =
            negotiate_source(assembled->src_bin.get(), src, config, *branches, context.stop)) {
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        end_sessions(*branches, context.stop);
        return *failed;
    }
    const bool whep_source = args::holds<args::src::Whep>(src);

    const auto first_whip = first_whip_index(sinks);
    const bool in_background = first_whip && args::is_app_source(src);
    auto delivery = std::make_shared<Delivery>(in_background);
    watch_delivery(pipeline.get(), sinks.size(), delivery);
    std::shared_ptr<const webrtc::ReceiverReports> first_receiver;
    if (first_whip && !in_background) {
        if (auto failed = negotiate_all(pipeline.get(), src, sinks, config, *branches, context.stop,
                                        first_receiver)) {
            gst_element_set_state(pipeline.get(), GST_STATE_NULL);
            end_sessions(*branches, context.stop);
            return failed->error;
        }
        source_watchdog(assembled->src_bin.get(), pipeline.get(), context.stop);
    } else if (whep_source) {
        // A sender that stops sending is a lost source, like any other live one.
        source_watchdog(assembled->src_bin.get(), pipeline.get(), context.stop);
    }

    dump_graph(pipeline.get(), src, "PLAYING");
    install_encoded_bytes_counter(pipeline.get(), context.encoded_bytes);
    install_flow_counters(pipeline.get(), context.flows);
    watch_app_sinks(pipeline.get(), context.sample_waiters);
    if (in_background) {
        try {
            std::thread(negotiate_in_background, common::WeakRef<GstElement>(pipeline.get()), src,
                        sinks, config, branches, delivery, context)
                .detach();
        } catch (const std::system_error& e) {
            gst_element_set_state(pipeline.get(), GST_STATE_NULL);
            return StreamError::whip(std::string("failed to create the asynchronous runtime: ") +
                                     e.what());
        }
    } else if (first_whip) {
        start_first_whip_stats(pipeline.get(), sinks, std::move(first_receiver), config, context);
    }
    return BuiltPipeline{std::move(pipeline), std::move(branches), std::move(delivery)};
}

} // namespace vv::stream
