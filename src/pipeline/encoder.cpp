// SPDX-License-Identifier: MIT
// Chooses the H.264 encoder plugin and builds tuned encoders; the other per-codec elements are
// made in codec.cpp. Runs on the building thread (choose_h264_encoder() also on the Python
// caller's thread through h264_encoder(), without the GIL).
#include "pipeline/encoder.hpp"

#include "common/log.hpp"
#include "pipeline/codec.hpp"
#include "pipeline/element.hpp"

#include <algorithm>
#include <array>
#include <glib.h>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace vv::pipeline {

using common::Level;
using common::Target;

namespace {

constexpr const char* kEncoderName = "encoder";
constexpr const char* kEnvVar = "VANTREL_H264_ENCODER";
constexpr std::array<const char*, 4> kH264Choices = {"x264", "openh264", "mfh264", "videotoolbox"};

// A registry lookup only: no plugin is loaded and no element is created.
bool factory_registered(const char* factory) {
    auto feature = Ref<GstPluginFeature>::adopt(
        gst_registry_find_feature(gst_registry_get(), factory, GST_TYPE_ELEMENT_FACTORY));
    return static_cast<bool>(feature);
}

// `value` fitted into [min, max] of the property's own integer type.
template <class T> T clamp_to(std::uint64_t value, T min, T max) {
    if constexpr (std::is_signed_v<T>) {
        if (max < 0) return max;
        if (value > static_cast<std::uint64_t>(max)) return max;
        const T v = static_cast<T>(value);
        return v < min ? min : v;
    } else {
        if (value > static_cast<std::uint64_t>(max)) return max;
        const T v = static_cast<T>(value);
        return v < min ? min : v;
    }
}

// Stores `value` clamped to the range of a property (described by a ParamType such as
// GParamSpecInt, holding values of type T) into
// `v`; returns the value used, as a count.
template <class T, class ParamType>
std::uint64_t store_clamped(GValue* v, GParamSpec* pspec, std::uint64_t value,
                            void (*set)(GValue*, T)) {
    const auto* p = reinterpret_cast<const ParamType*>(pspec);
    const T x = clamp_to<T>(value, p->minimum, p->maximum);
    g_value_init(v, G_TYPE_FUNDAMENTAL(G_PARAM_SPEC_VALUE_TYPE(pspec)));
    set(v, x);
    if constexpr (std::is_signed_v<T>) {
        if (x < 0) return 0;
    }
    return static_cast<std::uint64_t>(x);
}

// Sets a non-negative count through the property's real numeric type (the plugins disagree:
// key-frame distances are guint on x264enc, gint on x265enc, guint64 on rav1enc), clamped to
// the property's range. An out-of-range value would otherwise be refused by GObject with a
// stderr warning and the plugin default would silently stay in place.
void set_count(GstElement* element, const char* factory, GParamSpec* pspec, std::uint64_t value) {
    common::Value v;
    std::uint64_t used = value;
    switch (G_TYPE_FUNDAMENTAL(G_PARAM_SPEC_VALUE_TYPE(pspec))) {
    case G_TYPE_INT:
        used = store_clamped<gint, GParamSpecInt>(v.get(), pspec, value, g_value_set_int);
        break;
    case G_TYPE_UINT:
        used = store_clamped<guint, GParamSpecUInt>(v.get(), pspec, value, g_value_set_uint);
        break;
    case G_TYPE_LONG:
        used = store_clamped<glong, GParamSpecLong>(v.get(), pspec, value, g_value_set_long);
        break;
    case G_TYPE_ULONG:
        used = store_clamped<gulong, GParamSpecULong>(v.get(), pspec, value, g_value_set_ulong);
        break;
    case G_TYPE_INT64:
        used = store_clamped<gint64, GParamSpecInt64>(v.get(), pspec, value, g_value_set_int64);
        break;
    case G_TYPE_UINT64:
        used = store_clamped<guint64, GParamSpecUInt64>(v.get(), pspec, value, g_value_set_uint64);
        break;
    default:
        // Not an integer property (a float or an enumeration): let its text form decide.
        gst_util_set_object_arg(G_OBJECT(element), pspec->name, std::to_string(value).c_str());
        return;
    }
    if (used != value)
        VV_LOG(Target::Pipeline, Level::Warn, "[encoder] {} {}={} is out of range, using {}",
               factory, pspec->name, value, used);
    g_object_set_property(G_OBJECT(element), pspec->name, v.get());
}

// One tuning property of an encoder table.
struct Tuning {
    const char* name;
    std::variant<std::uint64_t, bool, Text, Str> value;
    bool only_if_present = false;
};

// Sets one table entry through the element's real property type.
void apply(GstElement* element, const char* factory, const Tuning& t) {
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), t.name);
    if (!pspec) {
        if (t.only_if_present) return;
        VV_LOG(Target::Pipeline, Level::Warn, "[encoder] {} has no property {}", factory, t.name);
        return;
    }
    if (const auto* n = std::get_if<std::uint64_t>(&t.value)) {
        set_count(element, factory, pspec, *n);
    } else if (const auto* b = std::get_if<bool>(&t.value)) {
        set_property(element, Prop{t.name, *b});
    } else if (const auto* text = std::get_if<Text>(&t.value)) {
        set_property(element, Prop{t.name, *text});
    } else if (const auto* s = std::get_if<Str>(&t.value)) {
        // A string property takes the string as is; any other type its text form.
        if (G_PARAM_SPEC_VALUE_TYPE(pspec) == G_TYPE_STRING)
            set_property(element, Prop{t.name, *s});
        else
            set_property(element, Prop{t.name, Text{s->text}});
    }
}

struct EncoderPlan {
    const char* factory;
    std::vector<Tuning> tuning;
    // The element's own distance between key frames, set after the tuning table.
    const char* keyframe_property;
};

unsigned profile_number(args::EncoderProfile p) { return static_cast<unsigned>(p); }

EncoderPlan x264_plan(std::uint64_t kbps, args::EncoderProfile profile) {
    using P = args::EncoderProfile;
    switch (profile) {
    case P::LowLatency:
        return {"x264enc",
                {{"bitrate", kbps},
                 {"speed-preset", Text{"ultrafast"}},
                 {"tune", Text{"zerolatency"}},
                 {"me", Text{"dia"}},
                 {"subme", std::uint64_t{1}},
                 {"bframes", std::uint64_t{0}},
                 {"rc-lookahead", std::uint64_t{0}},
                 {"sync-lookahead", std::uint64_t{0}},
                 {"sliced-threads", true}},
                "key-int-max"};
    case P::Balanced:
    case P::HighQuality: {
        const bool hq = profile == P::HighQuality;
        return {"x264enc",
                {{"bitrate", kbps},
                 {"speed-preset", Text{hq ? "slow" : "medium"}},
                 {"me", Text{"umh"}},
                 {"analyse", Text{hq ? "i4x4+i8x8+p8x8+p4x4" : "i4x4+i8x8+p8x8"}},
                 {"subme", std::uint64_t{hq ? 10u : 8u}},
                 {"dct8x8", true},
                 {"bframes", std::uint64_t{0}},
                 {"rc-lookahead", std::uint64_t{hq ? 40u : 20u}}},
                "key-int-max"};
    }
    }
    return x264_plan(kbps, P::LowLatency);
}

EncoderPlan openh264_plan(std::uint64_t kbps, args::EncoderProfile profile) {
    using P = args::EncoderProfile;
    // openh264enc counts bits per second; the property is a guint, so saturate.
    const std::uint64_t bps =
        std::min<std::uint64_t>(kbps * 1000u, std::numeric_limits<std::uint32_t>::max());
    const bool low = profile == P::LowLatency;
    const char* complexity = low ? "low" : profile == P::Balanced ? "medium" : "high";
    return {"openh264enc",
            {{"bitrate", bps},
             {"complexity", Text{complexity}},
             {"rate-control", Text{"bitrate"}},
             {"deblocking", Text{low ? "off" : "on"}},
             {"enable-frame-skip", low},
             {"multi-thread", std::uint64_t{0}}},
            "gop-size"};
}

EncoderPlan mfh264_plan(std::uint64_t kbps, args::EncoderProfile profile) {
    using P = args::EncoderProfile;
    const unsigned refs = profile == P::LowLatency ? 1u : profile == P::Balanced ? 2u : 4u;
    return {"mfh264enc",
            {{"bitrate", kbps},
             {"low-latency", profile == P::LowLatency},
             {"bframes", std::uint64_t{0}},
             {"quality-vs-speed", std::uint64_t{profile_number(profile) * 50u}},
             {"ref", std::uint64_t{refs}},
             {"rc-mode", Text{"cbr"}}},
            "gop-size"};
}

EncoderPlan vtenc_plan(std::uint64_t kbps, args::EncoderProfile profile) {
    using P = args::EncoderProfile;
    std::string limits;
    switch (profile) {
    case P::LowLatency: limits = std::to_string(kbps) + ",1.0"; break;
    case P::Balanced: limits = std::to_string(kbps) + ",2.0"; break;
    case P::HighQuality: limits = std::to_string(kbps * 3 / 2) + ",4.0"; break;
    }
    // rate-control and data-rate-limits are missing from older applemedia plugins.
    return {"vtenc_h264",
            {{"bitrate", kbps},
             {"realtime", profile != P::HighQuality},
             {"allow-frame-reordering", false},
             {"rate-control", Text{"cbr"}, true},
             {"data-rate-limits", Str{limits}, true}},
            "max-keyframe-interval"};
}

EncoderPlan x265_plan(std::uint64_t kbps) {
    return {codec_elements(args::Codec::H265).encoder,
            {{"speed-preset", Text{"ultrafast"}}, {"bitrate", kbps}, {"tune", Text{"zerolatency"}}},
            "key-int-max"};
}

EncoderPlan rav1e_plan() {
    // Fixed quality settings: no rate is set at construction.
    return {codec_elements(args::Codec::AV1).encoder,
            {{"speed-preset", std::uint64_t{6}},
             {"quantizer", std::uint64_t{100}},
             {"tiles", std::uint64_t{8}}},
            "max-key-frame-interval"};
}

EncoderPlan plan_for(args::Codec codec, std::uint32_t bitrate_kbps, args::EncoderProfile profile) {
    switch (codec) {
    case args::Codec::H264: {
        const std::string factory = h264_factory_for(choose_h264_encoder());
        if (factory == "openh264enc") return openh264_plan(bitrate_kbps, profile);
        if (factory == "mfh264enc") return mfh264_plan(bitrate_kbps, profile);
        if (factory == "vtenc_h264") return vtenc_plan(bitrate_kbps, profile);
        return x264_plan(bitrate_kbps, profile);
    }
    case args::Codec::H265: return x265_plan(bitrate_kbps);
    case args::Codec::AV1: return rav1e_plan();
    }
    return x264_plan(bitrate_kbps, profile);
}

} // namespace

std::string choose_h264_encoder() {
    // Valid before any stream was opened; a failed init just makes every probe below miss.
    if (!gst_is_initialized()) {
        GError* raw = nullptr;
        gst_init_check(nullptr, nullptr, &raw);
        common::GErrorPtr error(raw);
    }

    if (const char* forced = g_getenv(kEnvVar); forced && g_utf8_validate(forced, -1, nullptr)) {
        const std::string_view value(forced);
        for (const char* name : kH264Choices)
            if (value == name) return name;
        VV_LOG(Target::Pipeline, Level::Warn, "[H264] ignoring unknown VANTREL_H264_ENCODER={}",
               value);
    }

    if (factory_registered("x264enc")) return "x264";
    if (factory_registered("mfh264enc")) {
        VV_LOG(Target::Pipeline, Level::Info,
               "[H264] x264enc not found, using mfh264enc (Media Foundation)");
        return "mfh264";
    }
    if (factory_registered("openh264enc")) {
        VV_LOG(Target::Pipeline, Level::Info, "[H264] x264enc not found, using openh264enc");
        return "openh264";
    }
    VV_LOG(Target::Pipeline, Level::Warn,
           "[H264] no H.264 encoder available; pipeline construction will fail");
    return "x264";
}

const char* h264_factory_for(const std::string& short_name) {
    if (short_name == "openh264") return "openh264enc";
    if (short_name == "mfh264") return "mfh264enc";
    if (short_name == "videotoolbox") return "vtenc_h264";
    return "x264enc";
}

std::string codec_summary_name(args::Codec codec) {
    switch (codec) {
    case args::Codec::H264: return choose_h264_encoder();
    case args::Codec::H265:
    case args::Codec::AV1: return codec_elements(codec).encoder;
    }
    return "";
}

Result<Ref<GstElement>> make_encoder(args::Codec codec, std::uint32_t bitrate_kbps,
                                     args::EncoderProfile profile,
                                     std::uint32_t keyframe_interval) {
    const EncoderPlan plan = plan_for(codec, bitrate_kbps, profile);
    auto encoder = make_element(plan.factory, kEncoderName);
    if (!encoder) return encoder;
    for (const auto& t : plan.tuning) apply(encoder->get(), plan.factory, t);
    // 0 keeps the encoder's own automatic placement of key frames.
    if (keyframe_interval > 0) {
        if (GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(encoder->get()),
                                                             plan.keyframe_property))
            set_count(encoder->get(), plan.factory, pspec, keyframe_interval);
    }
    return encoder;
}

} // namespace vv::pipeline
