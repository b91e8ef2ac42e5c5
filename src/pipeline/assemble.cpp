// SPDX-License-Identifier: MIT
// Pipeline assembly: summary line, wall-clock pipeline, single- and multi-sink topologies.
// Runs on the building thread; touches only the pipeline it creates.
#include "pipeline/assemble.hpp"

#include "args/text_form.hpp"
#include "common/log.hpp"
#include "common/pad_probe.hpp"
#include "pipeline/branch.hpp"
#include "pipeline/codec.hpp"
#include "pipeline/convert.hpp"
#include "pipeline/element_chain.hpp"
#include "pipeline/element_names.hpp"
#include "pipeline/encoder.hpp"
#include "pipeline/sink/sink_bin.hpp"
#include "pipeline/source/src_bin.hpp"

#include <string>

namespace vv::pipeline {

using common::err;
using common::Level;
using common::StreamError;
using common::Target;

namespace {

using BuildResult = common::Result<void, StreamError>;

// Wraps the text as a build-kind StreamError, so each assembly step can return its failure in one
// expression.
BuildResult build_error(std::string text) { return err(StreamError::build(std::move(text))); }

// Returns before any string work when Stream info logging is off; otherwise the sink descriptions
// are joined with ", " (two sinks give "A, B") into one line with the codec, profile and bitrate
// in kbps.
void log_summary(const args::Src& src, const std::vector<args::Sink>& sinks,
                 const PipelineConfig& config) {
    if (!common::log_enabled(Target::Stream, Level::Info)) return;
    std::string sink_text;
    for (const auto& s : sinks) {
        if (!sink_text.empty()) sink_text += ", ";
        sink_text += args::sink_description(s);
    }
    common::log_write(Target::Stream, Level::Info,
                      common::format("[vantrel-video] src={} sink={} codec={} profile={} "
                                     "bitrate={}kbps",
                                     args::src_text_form(src), sink_text,
                                     codec_summary_name(config.codec),
                                     args::member_name(config.encoder_profile), config.bitrate));
}

// One warning per processing option that an encoded source cannot honour without transcode.
void warn_untranscoded_options(const PipelineConfig& c) {
    // Each option name is paired with whether it is set, and only the set ones warn: a config with
    // fps and crop gives exactly two warnings.
    const std::pair<const char*, bool> options[] = {{"overlay", c.overlay},
                                                    {"resolution", c.resolution.has_value()},
                                                    {"fps", c.fps.has_value()},
                                                    {"flip", c.flip.has_value()},
                                                    {"crop", c.crop.has_value()}};
    for (auto [name, set] : options)
        if (set)
            VV_LOG(Target::Pipeline, Level::Warn,
                   "{} requested for {} source — set transcode=true to enable", name,
                   level_name(StreamLevel::Encoded));
}

// Adds the chain's elements to the pipeline and links them.
BuildResult build_into(ElementChain& chain, GstElement* pipeline) {
    // Adds and links in one step, turning the chain's plain error text into a build StreamError.
    if (auto r = chain.build_into(GST_BIN(pipeline)); !r) return build_error(r.error());
    return {};
}

// Application and file sources are not watched during assembly.
bool needs_no_watchdog(const args::Src& src) {
    namespace s = args::src;
    return args::holds<s::App>(src) || args::holds<s::AppEncoded>(src) ||
           args::holds<s::AppImage>(src) || args::holds<s::File>(src) ||
           // watched once its session is up
           args::holds<s::Whep>(src);
}

// A tee whose last branch was removed must keep accepting data: otherwise the queue in front
// of it stops on "not linked" and a rebuilt branch would never receive anything.
std::vector<Prop> tee_props() { return {{"allow-not-linked", true}}; }

// One convert bin to insert between two levels; encoder_only is set on a stage that follows one
// which already ran the processing chain.
struct Stage {
    StreamLevel from, to;
    bool encoder_only = false; // the encoder-only config instead of the stream's
};

// Appends the stages' convert bins in order.
void add_stages(ElementChain& chain, const std::vector<Stage>& stages, const PipelineConfig& config,
                bool live) {
    // Each stage becomes exactly one convert bin, added in list order between whatever the chain
    // already holds and what comes next.
    for (const auto& st : stages)
        chain.add(build_convert_bin(st.from, st.to,
                                    st.encoder_only ? config.encoder_only() : config, live));
}

// Decides the convert bins between the one source and the one sink. For example, an encoded source
// into a display gives one Encoded→Raw stage, and a raw source into WHIP gives one Raw→Rtp stage.
std::vector<Stage> single_sink_stages(const args::Sink& sink, bool raw_source,
                                      const PipelineConfig& config) {
    using L = StreamLevel;
    auto needs = sink_level(sink);
    if (!needs) return {}; // fake: direct link
    const bool processing = config.has_processing();
    switch (*needs) {
    case L::Raw:
        // A raw source into a raw sink links directly, unless processing is set; then one Raw→Raw
        // bin runs the processing chain.
        if (raw_source)
            return processing ? std::vector<Stage>{{L::Raw, L::Raw}} : std::vector<Stage>{};
        return {{L::Encoded, L::Raw}};
    case L::Encoded:
        if (raw_source) return {{L::Raw, L::Encoded}};
        // Already encoded and nothing to process: the source links straight to the sink.
        if (!processing) return {};
        // Processing an encoded stream needs a decode and re-encode. Without transcode, each set
        // option gets one warning and the stream passes through untouched.
        if (!config.transcode) {
            warn_untranscoded_options(config);
            return {};
        }
        return {{L::Encoded, L::Raw}, {L::Raw, L::Encoded}};
    case L::Rtp:
        if (raw_source) return {{L::Raw, L::Rtp}};
        // With transcode an RTP sink always decodes and re-encodes, even with no option set;
        // without it the encoded stream is only payloaded.
        if (config.transcode) return {{L::Encoded, L::Raw}, {L::Raw, L::Rtp}};
        return {{L::Encoded, L::Rtp}};
    }
    // Only reached if the level holds a value outside the switch.
    return {};
}

BuildResult assemble_single(Assembled& out, const args::Src& src, const args::Sink& sink,
                            const PipelineConfig& config, bool live) {
    // Source, then sink, then the stages between them: the first failure is the one reported.
    auto src_bin = build_src_bin(src, config.codec);
    if (!src_bin) return build_error(src_bin.error());
    // A second reference is taken before the Result is moved into the chain, so out.src_bin still
    // points at the bin for the pad probe and the watchdog.
    out.src_bin = src_bin->clone();
    // The single sink is built as index 0.
    auto sink_bin = build_sink_bin(sink, config.codec, live, 0);
    if (!sink_bin) return build_error(sink_bin.error());

    ElementChain chain;
    chain.add(std::move(src_bin));
    add_stages(chain, single_sink_stages(sink, args::is_raw_source(src), config), config, live);
    chain.add(std::move(sink_bin));
    // On failure the partly filled pipeline stays in out, and the caller drops it.
    if (auto r = build_into(chain, out.pipeline.get()); !r) return r;

    // The static pad comes with a new reference, which Ref releases. A bin without a "src" pad
    // only loses the first-buffer log.
    auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(out.src_bin.get(), "src"));
    if (pad) add_first_src_buffer_log(pad.get(), src);
    // A WHIP sink never starts the watchdog here, nor does any source listed in needs_no_watchdog.
    out.start_watchdog = !args::holds<args::sink::Whip>(sink) && !needs_no_watchdog(src);
    return {};
}

// Builds the branch for sink `index`, hangs it from the tee chosen for its kind and records it.
BuildResult attach_branch(Assembled& out, const args::Sink& sink, std::size_t index,
                          args::Codec codec, bool live) {
    GstElement* pipeline = out.pipeline.get();
    // choose_tee may fall back to the other tee. With sinks file and fake, only tee_enc exists
    // (fake is not a raw sink), so the fake branch hangs from tee_enc.
    const char* tee_name = choose_tee(pipeline, sink);
    auto tee = find_element(pipeline, tee_name);
    if (!tee) return build_error(common::format("tee '{}' not found in pipeline", tee_name));
    // The input level follows the tee actually chosen, so build_branch adds a decode or parse step
    // for that tee and not for the sink's preferred one.
    auto branch = build_branch(sink, index, tee_level(tee_name), codec, live);
    if (!branch) return build_error(branch.error());
    // The bin is added to the pipeline before linking, so the tee pad and the branch pad share one
    // parent hierarchy.
    if (!gst_bin_add(GST_BIN(pipeline), branch->get()))
        return build_error(std::string(kFailedToAddElement));
    if (auto r = link_tee_branch(tee.get(), branch->get()); !r) return build_error(r.error());
    // Stored at its sink index, in the slot sized by assemble_multi.
    out.branches[index] = std::move(*branch);
    return {};
}

BuildResult assemble_multi(Assembled& out, const args::Src& src,
                           const std::vector<args::Sink>& sinks, const PipelineConfig& config,
                           bool live) {
    using L = StreamLevel;
    using namespace args::sink;
    GstElement* pipeline = out.pipeline.get();
    auto src_bin = build_src_bin(src, config.codec);
    if (!src_bin) return build_error(src_bin.error());
    out.src_bin = src_bin->clone();

    bool has_raw_sink = false, has_enc_sink = false, has_whip = false;
    for (const auto& s : sinks) {
        // Fake sinks count as neither raw nor encoded, so they never choose the tee level.
        has_raw_sink |= args::holds<Display>(s) || args::holds<App>(s);
        has_enc_sink |= args::holds<Whip>(s) || args::holds<UdpRtp>(s) ||
                        args::holds<UdpMpegTs>(s) || args::holds<File>(s) ||
                        args::holds<AppEncoded>(s);
        has_whip |= args::holds<Whip>(s);
    }
    // One raw sink is enough to put the main tee at Raw; encoded sinks then take a second tee fed
    // by a single shared encoder.
    const L level_at_tee = has_raw_sink ? L::Raw : L::Encoded;
    const L src_level = args::is_raw_source(src) ? L::Raw : L::Encoded;
    const bool mixed = has_raw_sink && has_enc_sink;

    std::vector<Stage> front;
    // For example, an encoded source with only file sinks and no processing links the source
    // straight into tee_enc.
    if (src_level == level_at_tee && !config.has_processing()) {
    } else if (src_level == L::Encoded && level_at_tee == L::Encoded && config.has_processing() &&
               config.transcode) {
        // Encoded sinks only, with processing and transcode: decode and process, then re-encode
        // once before the tee with the encoder-only config.
        front = {{L::Encoded, L::Raw}, {L::Raw, L::Encoded, true}};
    } else {
        // Any other case gives one stage. A raw source with only file sinks gives Raw→Encoded; an
        // encoded source with a display gives Encoded→Raw.
        front = {{src_level, level_at_tee}};
    }
    ElementChain chain;
    chain.add(std::move(src_bin));
    add_stages(chain, front, config, live);
    GstElement* tee =
        chain.add("tee", level_at_tee == L::Raw ? names::kTeeRaw : names::kTeeEnc, tee_props());
    // Mixed sinks: a queue hung off tee_raw feeds one encoder into tee_enc, and every encoded sink
    // then shares that encoder.
    if (mixed) {
        std::vector<Prop> qprops;
        // When live, a leaky-downstream queue holding one buffer drops old frames, so a slow
        // encoder cannot hold up the raw sinks. Otherwise it blocks at five buffers.
        if (live)
            qprops = {{"leaky", Text{"2"}}, {"max-size-buffers", 1u}};
        else
            qprops = {{"max-size-buffers", 5u}};
        chain.cut(); // the encoding run hangs from the raw tee
        GstElement* queue = chain.add("queue", names::kEncodeQueue, qprops);
        chain.add(build_convert_bin(L::Raw, L::Encoded, config.encoder_only(), live));
        chain.add("tee", names::kTeeEnc, tee_props());
        // The cut leaves the queue unlinked from the raw tee, so that link is registered to run
        // with the chain's build; the captured pointers are the chain's own elements.
        chain.then([=] { return link_tee_branch(tee, queue); });
    }
    if (auto r = build_into(chain, pipeline); !r) return r;

    // Every sink in list order, each from the tee that carries its level.
    out.branches.resize(sinks.size());
    for (std::size_t i = 0; i < sinks.size(); ++i)
        if (auto r = attach_branch(out, sinks[i], i, config.codec, live); !r) return r;

    auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(out.src_bin.get(), "src"));
    if (pad) add_first_src_buffer_log(pad.get(), src);
    // A single WHIP sink anywhere suppresses the watchdog for the whole pipeline.
    out.start_watchdog = !has_whip && !needs_no_watchdog(src);
    return {};
}

} // namespace

// Ref::sink takes over the new pipeline's floating reference.
Ref<GstElement> make_pipeline(bool live) {
    auto pipeline = Ref<GstElement>::sink(gst_pipeline_new(names::kPipeline));
    if (live) {
        auto clock = Ref<GstClock>::adopt(gst_system_clock_obtain());
        // Realtime clock type: running time then equals Unix-epoch time (global for the process).
        g_object_set(clock.get(), "clock-type", GST_CLOCK_TYPE_REALTIME, nullptr);
        gst_pipeline_use_clock(GST_PIPELINE(pipeline.get()), clock.get());
        // Base time 0 makes running time equal the realtime clock's reading.
        gst_element_set_base_time(pipeline.get(), 0);
        // A start time of NONE stops the pipeline from choosing a new base time on each state
        // change, so the 0 set above holds.
        gst_element_set_start_time(pipeline.get(), GST_CLOCK_TIME_NONE);
    }
    return pipeline;
}

// The text is built once, when the probe is attached. The probe removes itself on the first buffer
// or buffer list, so the line is logged only once per pad.
void add_first_src_buffer_log(GstPad* pad, const args::Src& src) {
    common::add_pad_probe(pad, common::kBufferOrListProbe,
                          [line = std::string("[") + args::src_short_kind(src) +
                                  " src] Streaming"](GstPadProbeInfo*) {
                              VV_LOG(Target::Pipeline, Level::Info, "{}", line);
                              return GST_PAD_PROBE_REMOVE;
                          });
}

// Whether the pipeline runs live follows the source alone. Exactly one sink takes the tee-less
// topology; any other count, zero included, builds tees, and with zero sinks tee_enc gets no
// branches.
common::Result<Assembled, StreamError> assemble_pipeline(const args::Src& src,
                                                         const std::vector<args::Sink>& sinks,
                                                         const PipelineConfig& config) {
    log_summary(src, sinks, config);
    const bool live = args::is_live(src);
    Assembled out;
    out.pipeline = make_pipeline(live);
    auto r = sinks.size() == 1 ? assemble_single(out, src, sinks[0], config, live)
                               : assemble_multi(out, src, sinks, config, live);
    if (!r) return r.error(); // holders release the partial pipeline
    return out;
}

} // namespace vv::pipeline
