// SPDX-License-Identifier: MIT
// Sink branches: queue, optional parser and convert bin, sink bin; attachment to a tee; the
// RTP caps filter and the first-buffer log probe shared by the sink bins.
#include "pipeline/branch.hpp"

#include "common/log.hpp"
#include "pipeline/codec.hpp"
#include "pipeline/element_chain.hpp"
#include "pipeline/element_names.hpp"
#include "pipeline/pipeline_config.hpp"
#include "pipeline/sink/sink_bin.hpp"
#include "pipeline/timestamps/probes.hpp"

#include <memory>
#include <string_view>

namespace vv::pipeline {

using common::err;

std::optional<StreamLevel> sink_level(const args::Sink& sink) {
    using namespace args::sink;
    // WHIP and UDP RTP take RTP packets; the checks run in this order and the first match wins.
    if (args::holds<Whip>(sink) || args::holds<UdpRtp>(sink)) return StreamLevel::Rtp;
    if (args::holds<UdpMpegTs>(sink) || args::holds<File>(sink) || args::holds<AppEncoded>(sink))
        return StreamLevel::Encoded;
    if (args::holds<Display>(sink) || args::holds<App>(sink)) return StreamLevel::Raw;
    return std::nullopt; // fake: any level
}

// The fallback name is returned without checking it exists, so if neither tee is present the
// caller's lookup reports the missing tee.
const char* choose_tee(GstElement* pipeline, const args::Sink& sink) {
    using namespace args::sink;
    const bool raw_kind =
        args::holds<Display>(sink) || args::holds<App>(sink) || args::holds<Fake>(sink);
    const char* first = raw_kind ? names::kTeeRaw : names::kTeeEnc;
    const char* second = raw_kind ? names::kTeeEnc : names::kTeeRaw;
    return find_element(pipeline, first) ? first : second;
}

StreamLevel tee_level(const char* tee_name) {
    // Any name other than tee_raw counts as Encoded.
    return std::string_view(tee_name) == names::kTeeRaw ? StreamLevel::Raw : StreamLevel::Encoded;
}

common::Result<common::Ref<GstElement>> build_branch(const args::Sink& sink, std::size_t index,
                                                     StreamLevel input_level, args::Codec codec,
                                                     bool live) {
    std::vector<Prop> queue_props;
    // Live branches keep one buffer and drop old ones, so a slow sink only loses frames and does
    // not block the tee; otherwise up to five buffers block.
    if (live)
        queue_props = {{"leaky", Text{"2"}}, {"max-size-buffers", 1u}};
    else
        queue_props = {{"max-size-buffers", 5u}};
    // The sink bin first: its failure (no display, a missing element) is the one to report.
    auto sink_bin = build_sink_bin(sink, codec, live, index);
    // Returned before the chain is started, so a sink failure leaves nothing else built.
    if (!sink_bin) return sink_bin;

    auto needs = sink_level(sink);
    // A parser only goes on encoded input into an encoded or fake sink: tee_enc into a file gets
    // one, while tee_enc into WHIP gets none, since its convert bin carries the payloader.
    const bool want_parser =
        input_level == StreamLevel::Encoded && (!needs || *needs == StreamLevel::Encoded);
    // A fake sink never gets a convert bin; tee_raw into a file gets Raw→Encoded.
    const bool want_convert = needs && *needs != input_level;

    ElementChain chain;
    chain.add("queue", nullptr, queue_props);
    if (want_parser)
        if (GstElement* parser = chain.add(make_codec_parser(codec))) add_depayloader_relay(parser);
    if (want_convert)
        chain.add(
            build_convert_bin(input_level, *needs, PipelineConfig::branch_defaults(codec), live));
    chain.add(std::move(sink_bin));
    // Named after the sink index, with a "sink" pad exposed so link_tee_branch can find it.
    return chain.build(names::branch_name(index).c_str(), {.sink = true});
}

// Each failure after the request releases the tee pad again, so the tee keeps no unlinked request
// pad. On success the local reference is dropped but the pad stays on the tee.
common::Result<void> link_tee_branch(GstElement* tee, GstElement* branch) {
    auto tee_pad = Ref<GstPad>::adopt(gst_element_request_pad_simple(tee, "src_%u"));
    if (!tee_pad) return err(std::string("Failed to request src pad from tee"));
    auto sink_pad = Ref<GstPad>::adopt(gst_element_get_static_pad(branch, "sink"));
    if (!sink_pad) {
        gst_element_release_request_pad(tee, tee_pad.get());
        return err(std::string("Branch has no sink pad"));
    }
    if (GST_PAD_LINK_FAILED(gst_pad_link(tee_pad.get(), sink_pad.get()))) {
        gst_element_release_request_pad(tee, tee_pad.get());
        return err(std::string("Failed to link tee to branch"));
    }
    return {};
}

} // namespace vv::pipeline
