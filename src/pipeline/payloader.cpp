// SPDX-License-Identifier: MIT
// The RTP payloader per codec, with payload type 96 and the properties only some plugin
// versions have. Runs on the building thread.
#include "pipeline/convert.hpp"
#include "pipeline/element.hpp"

namespace vv::pipeline {

namespace {

const char* payloader_factory(args::Codec codec) {
    switch (codec) {
    case args::Codec::H264: return "rtph264pay";
    case args::Codec::H265: return "rtph265pay";
    case args::Codec::AV1: return "rtpav1pay";
    }
    return "rtph264pay";
}

} // namespace

Result<Ref<GstElement>> make_payloader(args::Codec codec) {
    std::vector<Prop> props{
        {"pt", 96u},
        // The capture-time extension is written by our own probe, not by the payloader.
        {"auto-header-extension", false, true},
    };
    // Parameter sets with every key frame, so receivers can join at any key frame. Not for
    // H.264: rtph264pay inserts them before every IDR *slice*, which splits the multi-slice
    // key frames of x264's sliced threads into two broken pictures on the receiver. Every
    // H.264 payloader here is fed by a parser that already re-sends them per key frame.
    if (codec != args::Codec::H264) props.push_back({"config-interval", -1, true});
    // Only H.264 bundles its parameter sets with the next picture.
    if (codec == args::Codec::H264)
        props.push_back({"aggregate-mode", Text{"zero-latency"}, true});
    return make_element(payloader_factory(codec), nullptr, props);
}

} // namespace vv::pipeline
