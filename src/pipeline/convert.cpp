// SPDX-License-Identifier: MIT
// The convert bin: one self-contained bin taking video from one stream level to another, with
// the raw processing chain (crop, scale, rate, flip, time overlay), encoder, parser, decoder or
// payloader as the pair of levels needs. Runs on the building thread.
#include "pipeline/convert.hpp"

#include "common/log.hpp"
#include "pipeline/codec.hpp"
#include "pipeline/element_chain.hpp"
#include "pipeline/element_names.hpp"
#include "pipeline/encoder.hpp"
#include "pipeline/gint_size.hpp"
#include "pipeline/input_guard.hpp"
#include "pipeline/rtp_marker.hpp"
#include "pipeline/timestamps/probes.hpp"

#include <glib.h>
#include <memory>
#include <string_view>
#include <vector>

namespace vv::pipeline {

using common::Level;
using common::Target;

namespace {

using L = StreamLevel;

constexpr std::string_view kOverlayTooOld =
    "overlay: GStreamer too old for reference-timestamp mode, using running-time";
constexpr std::string_view kIgnoredForEncodedRtp =
    "{} not supported for encoded → RTP (no decode step) — ignoring";
constexpr const char* kReferenceTimestampNick = "reference-timestamp";

const char* flip_method(args::FlipMode mode) {
    switch (mode) {
    case args::FlipMode::Horizontal: return "horizontal-flip";
    case args::FlipMode::Vertical: return "vertical-flip";
    case args::FlipMode::Rotate90: return "clockwise";
    case args::FlipMode::Rotate180: return "rotate-180";
    case args::FlipMode::Rotate270: return "counterclockwise";
    }
    return "horizontal-flip";
}

// Appends a new element with the reference-timestamp relay installed, so the capture time
// survives elements that do not copy metadata.
GstElement* add_relayed(ElementChain& chain, Result<Ref<GstElement>> made) {
    GstElement* element = chain.add(std::move(made));
    if (element) add_depayloader_relay(element);
    return element;
}

Result<Ref<GstElement>> make_caps_filter(const char* name, GstCaps* caps) {
    return make_element("capsfilter", name, {{"caps", caps}});
}

// video/x-raw limited to the formats every encoder takes.
Ref<GstCaps> encoder_formats_caps() {
    auto caps = simple_caps("video/x-raw");
    common::Value list;
    g_value_init(list.get(), GST_TYPE_LIST);
    for (const char* format : {"I420", "NV12"}) {
        common::Value item;
        g_value_init(item.get(), G_TYPE_STRING);
        g_value_set_string(item.get(), format);
        gst_value_list_append_value(list.get(), item.get());
    }
    gst_caps_set_value(caps.get(), "format", list.get());
    return caps;
}

// The installed timeoverlay can show each frame's reference timestamp: it has "time-mode", that
// property is an enumeration, and the enumeration knows the nick "reference-timestamp".
bool supports_reference_timestamp(GstElement* overlay) {
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(overlay), "time-mode");
    if (!pspec || !G_IS_PARAM_SPEC_ENUM(pspec)) return false;
    GEnumClass* enum_class = G_PARAM_SPEC_ENUM(pspec)->enum_class;
    return g_enum_get_value_by_nick(enum_class, kReferenceTimestampNick) != nullptr;
}

void configure_overlay(GstElement* overlay) {
    if (supports_reference_timestamp(overlay)) {
        set_property(overlay, {"time-mode", Text{kReferenceTimestampNick}});
        set_property(overlay, {"reference-timestamp-caps", reference_caps()});
        set_property(overlay, {"show-times-as-dates", true});
        set_property(overlay, {"datetime-format", Str{"source ts: %H:%M:%S.%f"}});
        // Reference timestamps count from the Unix epoch, so the dates do too.
        common::DateTimePtr epoch(g_date_time_new_from_unix_utc(0));
        g_object_set(G_OBJECT(overlay), "datetime-epoch", epoch.get(), nullptr);
    } else {
        VV_LOG(Target::Pipeline, Level::Warn, "{}", kOverlayTooOld);
        set_property(overlay, {"time-mode", Text{"running-time"}});
    }
    set_property(overlay, {"font-desc", Str{"Sans Bold 18"}});
    set_property(overlay, {"ypad", 10});
}

// Crop, scale, rate, flip and overlay, each only when its option is set, always in this order.
void append_processing(ElementChain& chain, const PipelineConfig& config,
                       const char* scale_filter_name) {
    if (config.crop) {
        const auto& c = *config.crop;
        // Saturated, never wrapped: a crop of -1 would switch videocrop to auto-cropping.
        add_relayed(chain, make_element("videocrop", nullptr,
                                        {{"top", saturate_gint(c.top)},
                                         {"bottom", saturate_gint(c.bottom)},
                                         {"left", saturate_gint(c.left)},
                                         {"right", saturate_gint(c.right)}}));
    }
    if (config.resolution) {
        add_relayed(chain, make_element("videoscale", nullptr));
        auto caps = simple_caps("video/x-raw");
        gst_caps_set_simple(caps.get(), "width", G_TYPE_INT,
                            saturate_gint(config.resolution->width), "height", G_TYPE_INT,
                            saturate_gint(config.resolution->height), nullptr);
        chain.add(make_caps_filter(scale_filter_name, caps.get()));
    }
    if (config.fps) {
        add_relayed(chain, make_element("videorate", nullptr, {{"skip-to-first", Text{"true"}}}));
        auto caps = simple_caps("video/x-raw");
        gst_caps_set_simple(caps.get(), "framerate", GST_TYPE_FRACTION, saturate_gint(*config.fps),
                            1, nullptr);
        chain.add(make_caps_filter(nullptr, caps.get()));
    }
    if (config.flip)
        add_relayed(chain, make_element("videoflip", nullptr,
                                        {{"method", Text{flip_method(*config.flip)}}}));
    if (config.overlay)
        if (GstElement* overlay = add_relayed(chain, make_element("timeoverlay", nullptr)))
            configure_overlay(overlay);
}

// Encoded → Raw: H.264/H.265 reach the decoder as a byte stream, parameter sets in band. Given
// them as codec data instead (how a depayloader hands them over), a decoder refuses caps
// carrying a damaged parameter set and the stream ends not-negotiated; in band, the damaged set
// costs a few pictures. The caps guard keeps the sizes a parser reads from such a set away.
void append_decoding(ElementChain& chain, args::Codec codec) {
    if (codec != args::Codec::AV1) {
        auto caps = simple_caps(caps_name(codec));
        gst_caps_set_simple(caps.get(), "stream-format", G_TYPE_STRING, "byte-stream", nullptr);
        chain.add(make_caps_filter(nullptr, caps.get()));
    }
    if (GstElement* decoder = add_relayed(chain, make_decoder(codec))) add_caps_guard(decoder);
}

// Raw → Encoded, the common head of Raw → Rtp.
void append_encoding(ElementChain& chain, const PipelineConfig& config) {
    add_relayed(chain, make_element("videoconvert", nullptr, {{"n-threads", 2u}}));
    auto formats = encoder_formats_caps();
    chain.add(make_caps_filter(nullptr, formats.get()));
    append_processing(chain, config, names::kRawVideoFilter);
    add_relayed(chain, make_encoder(config.codec, config.bitrate, config.encoder_profile,
                                    config.keyframe_interval));
    add_relayed(chain, make_codec_parser(config.codec));
}

void append_payloader(ElementChain& chain, args::Codec codec, bool rewrite_pts) {
    if (GstElement* payloader = chain.add(make_payloader(codec))) {
        add_rtp_extension_writer(payloader, rewrite_pts);
        add_picture_marker_fix(payloader, codec);
    }
}

// Without a decode step nothing can be processed: say so once per ignored option.
void warn_ignored_for_encoded_rtp(const PipelineConfig& config) {
    auto warn = [](const char* option) {
        VV_LOG(Target::Pipeline, Level::Warn, kIgnoredForEncodedRtp, option);
    };
    if (config.overlay) warn("overlay");
    if (config.resolution) warn("resolution");
    if (config.fps) warn("fps");
    if (config.flip) warn("flip");
    if (config.crop) warn("crop");
}

} // namespace

const char* level_name(StreamLevel l) {
    switch (l) {
    case StreamLevel::Raw: return "Raw";
    case StreamLevel::Encoded: return "Encoded";
    case StreamLevel::Rtp: return "Rtp";
    }
    return "";
}

Result<Ref<GstElement>> build_convert_bin(StreamLevel from, StreamLevel to,
                                          const PipelineConfig& config, bool live) {
    ElementChain chain;
    if (from == L::Raw && to == L::Raw) {
        add_relayed(chain, make_element("videoconvert", nullptr));
        append_processing(chain, config, nullptr);
    } else if (from == L::Raw && to == L::Encoded) {
        append_encoding(chain, config);
    } else if (from == L::Raw && to == L::Rtp) {
        append_encoding(chain, config);
        // Live sources get their payloader timestamps rewritten to capture time.
        append_payloader(chain, config.codec, live);
    } else if (from == L::Encoded && to == L::Raw) {
        append_decoding(chain, config.codec);
        add_relayed(chain, make_element("videoconvert", nullptr));
        append_processing(chain, config, nullptr);
    } else if (from == L::Encoded && to == L::Rtp) {
        warn_ignored_for_encoded_rtp(config);
        append_payloader(chain, config.codec, false);
    } else {
        return common::err("Unsupported level conversion: " + std::string(level_name(from)) +
                           " → " + level_name(to));
    }
    return chain.build(nullptr, {.sink = true, .src = true});
}

} // namespace vv::pipeline
