// SPDX-License-Identifier: MIT
// Encoder choice and tuning, the per-codec element makers and the payloader, checked on the real
// plugins of this machine and on registry stand-ins for plugins it lacks (Media Foundation,
// VideoToolbox, rav1e, rtpav1pay, an old timeoverlay). Runs on the test thread.
#include "log_recorder.hpp"
#include "pipeline/codec.hpp"
#include "pipeline/convert.hpp"
#include "pipeline/element.hpp"
#include "pipeline/encoder.hpp"

#include <functional>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vv::pipeline {
namespace {

using args::Codec;
using args::EncoderProfile;
using common::Level;
using common::Target;

constexpr EncoderProfile kProfiles[] = {EncoderProfile::LowLatency, EncoderProfile::Balanced,
                                        EncoderProfile::HighQuality};

// ---- Environment and log helpers ------------------------------------------------------------

// Sets (or with nullopt unsets) VANTREL_H264_ENCODER for the scope and restores it afterwards.
class ScopedEncoderEnv {
  public:
    // g_getenv's result can be overwritten by later environment changes, so the old value is
    // copied into old_ before g_setenv or g_unsetenv runs; copying it afterwards would save the
    // new value instead.
    explicit ScopedEncoderEnv(std::optional<std::string> value) {
        if (const char* old = g_getenv(kVar)) old_ = old;
        if (value)
            g_setenv(kVar, value->c_str(), TRUE);
        else
            g_unsetenv(kVar);
    }
    // Each instance restores whatever was current when it was built, so instances nest. The
    // fixture's env_ unsets the variable first, a test's own instance sets it, and reverse
    // destruction order returns it to unset and then to the value the process started with.
    ~ScopedEncoderEnv() {
        if (old_)
            g_setenv(kVar, old_->c_str(), TRUE);
        else
            g_unsetenv(kVar);
    }
    // A copy would restore the saved value twice, and possibly after a later instance had already
    // changed it.
    ScopedEncoderEnv(const ScopedEncoderEnv&) = delete;
    ScopedEncoderEnv& operator=(const ScopedEncoderEnv&) = delete;

  private:
    static constexpr const char* kVar = "VANTREL_H264_ENCODER";
    // Empty when the variable was unset at construction; the destructor then unsets it instead of
    // setting it.
    std::optional<std::string> old_;
};

// One recorded log line reduced to level and text. The defaulted equality lets EXPECT_EQ compare
// whole vectors of lines in order.
struct Line {
    Level level;
    std::string text;
    bool operator==(const Line&) const = default;
};

// Warning and info lines of the pipeline target recorded since the last call.
std::vector<Line> take_pipeline_lines() {
    // Error and debug records are dropped, so a test asserting an empty result only rules out warn
    // and info lines of the Pipeline target.
    std::vector<Line> lines;
    // take_records consumes the records, so two calls in a row return disjoint sets; tests call it
    // to discard lines they do not check.
    for (auto& r : testing::take_records())
        if (r.target == Target::Pipeline && (r.level == Level::Warn || r.level == Level::Info))
            lines.push_back({r.level, r.text});
    return lines;
}

// GoogleTest finds this printer by argument-dependent lookup and uses it in failure messages;
// "other" is unreachable for lines produced by take_pipeline_lines, which keeps only Warn and
// Info.
void PrintTo(const Line& l, std::ostream* os) {
    *os << (l.level == Level::Warn   ? "warn: "
            : l.level == Level::Info ? "info: "
                                     : "other: ")
        << l.text;
}

// Counts GLib warnings and criticals (wrong property type, unknown property, invalid value)
// while alive. GLib allows one writer function per process, so it is installed once and only
// counts while a counter exists.
class GlibWarnings {
  public:
    // The static local runs its lambda once per process, installing the writer on the first
    // counter constructed. Each later counter only resets the shared count and turns counting on.
    GlibWarnings() {
        static const bool installed = [] {
            g_log_set_writer_func(writer, nullptr, nullptr);
            return true;
        }();
        (void)installed;
        // Resetting here means seen() reports only messages logged during this counter's lifetime.
        // Two live counters would share and reset the same count, so tests create one at a time,
        // inside each loop iteration.
        count() = 0;
        active() = true;
    }
    // The writer stays installed after this; it keeps forwarding every message but stops counting.
    ~GlibWarnings() { active() = false; }
    int seen() const { return count(); }

  private:
    // Process-wide state shared by the static writer function and every counter instance.
    static int& count() {
        static int n = 0;
        return n;
    }
    static bool& active() {
        static bool a = false;
        return a;
    }
    // Every message is forwarded to GLib's default writer, so output is unchanged; the writer only
    // adds a count while a counter is alive.
    static GLogWriterOutput writer(GLogLevelFlags level, const GLogField* fields, gsize n,
                                   gpointer data) noexcept {
        // The level is a flag set, so masking with both bits counts warnings and criticals but not
        // messages, info or debug.
        if (active() && (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL))) ++count();
        return g_log_writer_default(level, fields, n, data);
    }
};

// ---- Property read-back -------------------------------------------------------------------

std::string serialized(const GValue* v) {
    // gst_value_serialize returns a newly allocated string or null for a type it cannot serialize;
    // the GCharPtr frees it.
    common::GCharPtr text(gst_value_serialize(v));
    return text ? text.get() : "(unserializable)";
}

// The property equals `expected` as GStreamer reads that value text for the property's type
// (enumeration nicks, flags, numbers, booleans, strings).
::testing::AssertionResult has_value(GstElement* e, const char* name, const std::string& expected) {
    // An unknown property name becomes a failed assertion instead of a null dereference, so a
    // plugin lacking the property is reported by name.
    GParamSpec* p = g_object_class_find_property(G_OBJECT_GET_CLASS(e), name);
    if (!p) return ::testing::AssertionFailure() << "no property " << name;
    common::Value actual, want;
    // Both GValues take the property's own type, so comparing "cbr" to an enum or "true" to a
    // gboolean works through GStreamer's deserializers instead of comparing strings.
    g_value_init(actual.get(), p->value_type);
    g_object_get_property(G_OBJECT(e), name, actual.get());
    g_value_init(want.get(), p->value_type);
    // Expected text that cannot be parsed for the type is reported separately, so a typo in a test
    // table is not mistaken for a wrong value on the element.
    if (!gst_value_deserialize_with_pspec(want.get(), expected.c_str(), p))
        return ::testing::AssertionFailure() << "cannot read '" << expected << "' for " << name;
    // Comparison is by value: "3500" deserialized for a guint bitrate matches a stored 3500
    // whatever its textual form.
    if (gst_value_compare(actual.get(), want.get()) != GST_VALUE_EQUAL)
        return ::testing::AssertionFailure()
               << name << " is " << serialized(actual.get()) << ", expected " << expected;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult has_default(GstElement* e, const char* name) {
    // Passes when the current value equals the pspec default. It cannot tell "never set" from "set
    // to the default value"; for fake elements set_order covers that difference.
    GParamSpec* p = g_object_class_find_property(G_OBJECT_GET_CLASS(e), name);
    if (!p) return ::testing::AssertionFailure() << "no property " << name;
    common::Value actual;
    g_value_init(actual.get(), p->value_type);
    g_object_get_property(G_OBJECT(e), name, actual.get());
    // g_param_value_defaults returns TRUE when the value equals the default.
    if (!g_param_value_defaults(p, actual.get()))
        return ::testing::AssertionFailure()
               << name << " was changed to " << serialized(actual.get());
    return ::testing::AssertionSuccess();
}

// Factory name of the element, or an empty string for an element not created through a factory.
std::string factory_of(GstElement* e) {
    GstElementFactory* f = gst_element_get_factory(e);
    return f ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : "";
}

// The exact error text tests expect from the make_* functions when no factory of that name is in
// the registry.
std::string not_found(const char* factory) {
    return std::string("Failed to find element factory with name '") + factory +
           "' for creating element";
}

// ---- Registry stand-ins -------------------------------------------------------------------

GstRegistry* registry() { return gst_registry_get(); }

// Takes a factory out of the registry for the scope, as on a machine without that plugin.
class HiddenFactory {
  public:
    // gst_registry_find_feature returns a new reference, which the holder adopts. While the
    // feature is removed, looking up or creating by that name fails. If the name was never
    // registered, feature_ stays empty and both constructor and destructor do nothing.
    explicit HiddenFactory(const char* name)
        : feature_(Ref<GstPluginFeature>::adopt(
              gst_registry_find_feature(registry(), name, GST_TYPE_ELEMENT_FACTORY))) {
        if (feature_) gst_registry_remove_feature(registry(), feature_.get());
    }
    // Objects are destroyed in reverse order, so a FakeFactory declared later for the same name is
    // unregistered before the real factory is added back.
    ~HiddenFactory() {
        // The registry takes its own reference back; the holder drops ours.
        if (feature_) gst_registry_add_feature(registry(), feature_.get());
    }
    HiddenFactory(const HiddenFactory&) = delete;
    HiddenFactory& operator=(const HiddenFactory&) = delete;

  private:
    // Empty when no factory of the name existed at construction.
    Ref<GstPluginFeature> feature_;
};

// What a stand-in element records: the properties set on it, in order, and their values.
struct FakeState {
    // Every set call appends its name, so a property set twice appears twice; tests compare the
    // whole list to pin both the set of properties and their order.
    std::vector<std::string> order;
    // Only the last value set for each name is kept.
    std::map<std::string, common::Value> values;
};

// Interned once and used as the per-object qdata key holding a fake element's FakeState.
GQuark fake_quark() {
    static const GQuark q = g_quark_from_static_string("vv-test-fake-state");
    return q;
}

// The state is created on first use. The destroy notify passed to g_object_set_qdata_full deletes
// it when the object is finalized, so the state lives exactly as long as its element.
FakeState& fake_state(GObject* obj) {
    auto* s = static_cast<FakeState*>(g_object_get_qdata(obj, fake_quark()));
    if (!s) {
        s = new FakeState;
        g_object_set_qdata_full(obj, fake_quark(), s,
                                [](gpointer p) noexcept { delete static_cast<FakeState*>(p); });
    }
    return *s;
}

// Returns a copy. On an element whose type does not use fake_set_property, it attaches an empty
// state and returns an empty list.
std::vector<std::string> set_order(GstElement* e) { return fake_state(G_OBJECT(e)).order; }

// The property id is ignored; names key both the order list and the value map.
void fake_set_property(GObject* obj, guint, const GValue* value, GParamSpec* pspec) noexcept {
    auto& s = fake_state(obj);
    s.order.emplace_back(pspec->name);
    // operator[] inserts an empty slot on the first set of a name.
    common::Value& slot = s.values[pspec->name];
    // On a repeated set the slot already holds a value. It is unset first because g_value_init on
    // an initialized GValue is an error.
    if (G_IS_VALUE(slot.get())) g_value_unset(slot.get());
    // The incoming value already has the pspec's type, since GObject converts and validates before
    // calling set_property.
    g_value_init(slot.get(), G_VALUE_TYPE(value));
    g_value_copy(value, slot.get());
}

// Unset properties report the pspec default, so has_default and has_value also work on properties
// the code under test never touched.
void fake_get_property(GObject* obj, guint, GValue* value, GParamSpec* pspec) noexcept {
    auto& s = fake_state(obj);
    if (auto it = s.values.find(pspec->name); it != s.values.end())
        g_value_copy(it->second.get(), value);
    else
        g_param_value_set_default(pspec, value);
}

// Allocated once per fake type and handed to fake_class_init as class data.
struct FakeClassData {
    std::vector<GParamSpec*> specs;
};

// GObject dispatches a property to the class whose type installed its pspec, so these handlers see
// only the properties listed here. Properties inherited from identity keep identity's own
// handling.
void fake_class_init(gpointer klass, gpointer data) noexcept {
    auto* oc = G_OBJECT_CLASS(klass);
    oc->set_property = fake_set_property;
    oc->get_property = fake_get_property;
    // Property ids must be greater than zero, so numbering starts at 1.
    guint id = 1;
    for (GParamSpec* p : static_cast<FakeClassData*>(data)->specs)
        g_object_class_install_property(oc, id++, p);
}

// A factory's element type is known only once its plugin is loaded. gst_plugin_feature_load
// returns a reference to the loaded feature, which is used instead of the unloaded one. Either
// step failing yields G_TYPE_INVALID.
GType element_type_of(const char* factory) {
    auto f = Ref<GstElementFactory>::adopt(gst_element_factory_find(factory));
    if (!f) return G_TYPE_INVALID;
    auto loaded =
        Ref<GstPluginFeature>::adopt(gst_plugin_feature_load(GST_PLUGIN_FEATURE(f.get())));
    return loaded ? gst_element_factory_get_element_type(GST_ELEMENT_FACTORY(loaded.get()))
                  : G_TYPE_INVALID;
}

// A pass-through element type (an identity subclass, so it links anywhere) carrying the given
// properties. Types live for the process; a name is registered once.
GType fake_type(const char* type_name, const std::function<std::vector<GParamSpec*>()>& specs) {
    // Looking up by name first makes repeated calls from later tests and loop iterations reuse the
    // type. The specs callback then never runs again, so each pspec is created once.
    if (GType existing = g_type_from_name(type_name)) return existing;
    GType parent = element_type_of("identity");
    GTypeQuery q;
    // The subclass adds no fields, so class and instance sizes are copied from identity; GTypeInfo
    // stores them as guint16, hence the casts.
    g_type_query(parent, &q);
    GTypeInfo info{};
    info.class_size = static_cast<guint16>(q.class_size);
    info.instance_size = static_cast<guint16>(q.instance_size);
    info.class_init = fake_class_init;
    info.class_data = new FakeClassData{specs()}; // lives as long as the type
    // A static type is never unregistered, which is why the class data above is never freed.
    return g_type_register_static(parent, type_name, &info, static_cast<GTypeFlags>(0));
}

// Registers a stand-in factory under a real factory name for the scope.
class FakeFactory {
  public:
    // Registering with a null plugin adds the factory straight to the default registry. Rank NONE
    // keeps autoplugging from choosing it. EXPECT is used because a constructor cannot return from
    // the test on failure.
    FakeFactory(const char* name, GType type) : name_(name) {
        EXPECT_TRUE(gst_element_register(nullptr, name, GST_RANK_NONE, type));
    }
    // Removes whatever factory is registered under the name, found again by lookup because
    // registration hands back no reference.
    ~FakeFactory() {
        auto f = Ref<GstPluginFeature>::adopt(
            gst_registry_find_feature(registry(), name_.c_str(), GST_TYPE_ELEMENT_FACTORY));
        if (f) gst_registry_remove_feature(registry(), f.get());
    }
    FakeFactory(const FakeFactory&) = delete;
    FakeFactory& operator=(const FakeFactory&) = delete;

  private:
    std::string name_;
};

constexpr GParamFlags kRW = static_cast<GParamFlags>(G_PARAM_READWRITE);

// An enum name can be registered only once per process, so an existing type is reused. The values
// array must outlive the type, which is why every caller passes a static array.
GType enum_type(const char* name, const GEnumValue* values) {
    if (GType t = g_type_from_name(name)) return t;
    return g_enum_register_static(name, values);
}

// Stand-ins with the property types of the plugin documentation.
GType fake_mfh264enc() {
    // The array is kept by the registered type, so it is static and ends with a zeroed entry.
    static const GEnumValue rc[] = {{0, "Constant bitrate", "cbr"},
                                    {1, "Peak constrained variable bitrate", "pc-vbr"},
                                    {2, "Unconstrained variable bitrate", "uvbr"},
                                    {3, "Quality-based variable bitrate", "quality"},
                                    {0, nullptr, nullptr}};
    // gop-size is a gint with -1 as default, unlike the unsigned counts beside it; the MfH264Enc
    // test relies on that type.
    return fake_type("VvTestFakeMfH264Enc", [] {
        return std::vector<GParamSpec*>{
            g_param_spec_uint("bitrate", "", "", 1, G_MAXUINT, 2048, kRW),
            g_param_spec_enum("rc-mode", "", "", enum_type("VvTestMfRcMode", rc), 0, kRW),
            g_param_spec_uint("quality-vs-speed", "", "", 0, 100, 50, kRW),
            g_param_spec_boolean("low-latency", "", "", FALSE, kRW),
            g_param_spec_uint("bframes", "", "", 0, 2, 0, kRW),
            g_param_spec_uint("ref", "", "", 0, 16, 2, kRW),
            g_param_spec_int("gop-size", "", "", -1, G_MAXINT, -1, kRW),
        };
    });
}

// Properties shared by both vtenc_h264 fakes. A new vector of new pspecs is built per call, but
// fake_type calls it only once per type name.
std::vector<GParamSpec*> vtenc_common_specs() {
    return {g_param_spec_uint("bitrate", "", "", 0, G_MAXUINT, 0, kRW),
            g_param_spec_boolean("realtime", "", "", FALSE, kRW),
            g_param_spec_boolean("allow-frame-reordering", "", "", TRUE, kRW),
            g_param_spec_int("max-keyframe-interval", "", "", 0, G_MAXINT, 0, kRW)};
}

// Adds rate-control and data-rate-limits, which the fake older plugin lacks.
GType fake_vtenc_h264() {
    static const GEnumValue rc[] = {
        {0, "Average bitrate", "abr"}, {1, "Constant bitrate", "cbr"}, {0, nullptr, nullptr}};
    return fake_type("VvTestFakeVtEncH264", [] {
        auto specs = vtenc_common_specs();
        specs.push_back(
            g_param_spec_enum("rate-control", "", "", enum_type("VvTestVtRc", rc), 0, kRW));
        specs.push_back(g_param_spec_string("data-rate-limits", "", "", nullptr, kRW));
        return specs;
    });
}

// An applemedia plugin from before rate-control and data-rate-limits.
GType fake_old_vtenc_h264() { return fake_type("VvTestFakeOldVtEncH264", vtenc_common_specs); }

// The key-frame intervals are guint64 and the bitrate a gint, so the code under test must pass
// values of those exact types.
GType fake_rav1enc() {
    return fake_type("VvTestFakeRav1Enc", [] {
        return std::vector<GParamSpec*>{
            g_param_spec_uint("speed-preset", "", "", 0, 10, 6, kRW),
            g_param_spec_boolean("low-latency", "", "", FALSE, kRW),
            g_param_spec_uint64("min-key-frame-interval", "", "", 0, G_MAXUINT64, 12, kRW),
            g_param_spec_uint64("max-key-frame-interval", "", "", 0, G_MAXUINT64, 240, kRW),
            g_param_spec_int("bitrate", "", "", 0, G_MAXINT, 0, kRW),
            g_param_spec_uint("quantizer", "", "", 0, 255, 100, kRW),
            g_param_spec_uint("tiles", "", "", 0, G_MAXUINT, 0, kRW),
        };
    });
}

// Has aggregate-mode, so a test can show it stays at its default. It has no config-interval, so a
// test can show an absent property is skipped without a GLib warning.
GType fake_rtpav1pay() {
    static const GEnumValue modes[] = {
        {0, "none", "none"}, {1, "zero-latency", "zero-latency"}, {0, nullptr, nullptr}};
    return fake_type("VvTestFakeRtpAv1Pay", [] {
        return std::vector<GParamSpec*>{
            g_param_spec_uint("pt", "", "", 0, 127, 96, kRW),
            g_param_spec_boolean("auto-header-extension", "", "", TRUE, kRW),
            g_param_spec_enum("aggregate-mode", "", "", enum_type("VvTestAv1Aggregate", modes), 0,
                              kRW),
        };
    });
}

// A timeoverlay from before the reference-timestamp time mode.
GType fake_old_timeoverlay() {
    // The enum has no reference-timestamp nick, so only these four modes can be set on the fake
    // overlay.
    static const GEnumValue modes[] = {{0, "buffer-time", "buffer-time"},
                                       {1, "stream-time", "stream-time"},
                                       {2, "running-time", "running-time"},
                                       {3, "time-code", "time-code"},
                                       {0, nullptr, nullptr}};
    return fake_type("VvTestFakeOldTimeOverlay", [] {
        return std::vector<GParamSpec*>{
            g_param_spec_enum("time-mode", "", "", enum_type("VvTestOldTimeMode", modes), 0, kRW),
            g_param_spec_string("font-desc", "", "", "", kRW),
            g_param_spec_int("ypad", "", "", 0, G_MAXINT, 25, kRW),
        };
    });
}

using Expected = std::vector<std::pair<const char*, std::string>>;

// Each pair is its own EXPECT, so all mismatching properties are reported in one run instead of
// stopping at the first.
void expect_values(GstElement* e, const Expected& expected) {
    for (const auto& [name, value] : expected) EXPECT_TRUE(has_value(e, name, value));
}

// env_ is constructed before SetUp and unsets the variable, and SetUp drops log records left by
// earlier tests, so each case starts from the machine's own choice and an empty log.
class EncodersTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::clear_records(); }
    // Every case starts from the machine's own choice unless it sets the variable itself.
    ScopedEncoderEnv env_{std::nullopt};
};

// ---- choose_h264_encoder ------------------------------------------------------------------

TEST_F(EncodersTest, ChooseH264Encoder_FollowsEnvironmentExactly) {
    // The raw variable value is appended verbatim, including spaces, or nothing at all when it is
    // empty.
    const std::string unknown = "[H264] ignoring unknown VANTREL_H264_ENCODER=";
    struct Case {
        std::optional<std::string> env;
        std::string chosen;
        std::vector<Line> lines;
    };
    // Matching is exact and case-sensitive, and surrounding spaces are not trimmed. An empty value
    // counts as set and warns, unlike an unset variable. The unset case expects x264 because
    // x264enc is installed on this machine.
    const Case cases[] = {
        {std::nullopt, "x264", {}},
        {"x264", "x264", {}},
        // Forced choices are returned without checking the plugin exists.
        {"openh264", "openh264", {}},
        {"mfh264", "mfh264", {}},
        {"videotoolbox", "videotoolbox", {}},
        {"X264", "x264", {{Level::Warn, unknown + "X264"}}},
        {" x264", "x264", {{Level::Warn, unknown + " x264"}}},
        {"openh264 ", "x264", {{Level::Warn, unknown + "openh264 "}}},
        {"", "x264", {{Level::Warn, unknown}}},
        {"x265", "x264", {{Level::Warn, unknown + "x265"}}},
        // Not valid UTF-8: ignored silently.
        {"x264\xff", "x264", {}},
    };
    // Each iteration's ScopedEncoderEnv nests inside env_ and restores unset at the end of the
    // iteration, and take_pipeline_lines empties the log, so cases cannot see each other's state.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env ? "env '" + *c.env + "'" : "env unset");
        ScopedEncoderEnv env(c.env);
        EXPECT_EQ(choose_h264_encoder(), c.chosen);
        EXPECT_EQ(take_pipeline_lines(), c.lines);
    }
}

TEST_F(EncodersTest, ChooseH264Encoder_ProbesX264ThenMediaFoundationThenOpenH264) {
    const Line openh264_info{Level::Info, "[H264] x264enc not found, using openh264enc"};
    {
        HiddenFactory no_x264("x264enc");
        // Not cached: every call probes again and repeats its line.
        EXPECT_EQ(choose_h264_encoder(), "openh264");
        EXPECT_EQ(choose_h264_encoder(), "openh264");
        EXPECT_EQ(take_pipeline_lines(), (std::vector<Line>{openh264_info, openh264_info}));
        // codec_summary_name goes through the same probe and adds its own info line.
        EXPECT_EQ(codec_summary_name(Codec::H264), "openh264");
        EXPECT_EQ(take_pipeline_lines(), std::vector<Line>{openh264_info});

        auto encoder = make_encoder(Codec::H264, 4000, EncoderProfile::LowLatency);
        ASSERT_TRUE(encoder) << encoder.error();
        EXPECT_EQ(factory_of(encoder->get()), "openh264enc");
        // Drops lines from encoder creation so the next check sees only the Media Foundation line.
        take_pipeline_lines();

        // openh264enc is still registered here, so choosing mfh264 shows Media Foundation is
        // probed before openh264.
        FakeFactory mf("mfh264enc", fake_mfh264enc());
        EXPECT_EQ(choose_h264_encoder(), "mfh264");
        const Line mf_info{Level::Info,
                           "[H264] x264enc not found, using mfh264enc (Media Foundation)"};
        EXPECT_EQ(take_pipeline_lines(), std::vector<Line>{mf_info});
    }
    // Back to normal once the registry is restored.
    EXPECT_EQ(choose_h264_encoder(), "x264");
    EXPECT_TRUE(take_pipeline_lines().empty());
}

TEST_F(EncodersTest, ChooseH264Encoder_WithoutAnyEncoderWarnsAndEncoderCreationFails) {
    HiddenFactory no_x264("x264enc");
    HiddenFactory no_openh264("openh264enc");
    const Line warning{Level::Warn,
                       "[H264] no H.264 encoder available; pipeline construction will fail"};
    // With neither x264enc nor openh264enc available, the choice falls back to x264 and warns.
    EXPECT_EQ(choose_h264_encoder(), "x264");
    EXPECT_EQ(take_pipeline_lines(), std::vector<Line>{warning});

    // make_encoder chooses again, so the warning appears a second time and creation fails with the
    // x264enc factory error.
    auto encoder = make_encoder(Codec::H264, 4000, EncoderProfile::LowLatency);
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error(), not_found("x264enc"));
    EXPECT_EQ(take_pipeline_lines(), std::vector<Line>{warning});
}

// Any unrecognized short name maps to x264enc. For H.264 the summary gives the chosen short name,
// while H.265 and AV1 give factory names.
TEST_F(EncodersTest, ShortNamesMapToFactories) {
    EXPECT_STREQ(h264_factory_for("x264"), "x264enc");
    EXPECT_STREQ(h264_factory_for("openh264"), "openh264enc");
    EXPECT_STREQ(h264_factory_for("mfh264"), "mfh264enc");
    EXPECT_STREQ(h264_factory_for("videotoolbox"), "vtenc_h264");
    EXPECT_STREQ(h264_factory_for("anything else"), "x264enc");
    EXPECT_EQ(codec_summary_name(Codec::H264), "x264");
    EXPECT_EQ(codec_summary_name(Codec::H265), "x265enc");
    EXPECT_EQ(codec_summary_name(Codec::AV1), "rav1enc");
}

// ---- make_encoder on the real plugins -----------------------------------------------------

// What the tables do to the encoded stream (no B-frames, key-frame distance) is checked on the
// encoders' output in tests/python/test_encoder_settings.py.
TEST_F(EncodersTest, OpenH264Enc_BitrateInBitsPerSecondSaturates) {
    // kbps times 1000 must fit a guint: 4294967 gives 4294967000, below 4294967295, while 4294968
    // would give 4294968000, so it stops at 4294967295. Saturation logs nothing.
    ScopedEncoderEnv env(std::string("openh264"));
    // Bits per second in a guint: the product saturates instead of wrapping.
    const std::pair<std::uint32_t, const char*> rates[] = {
        {4294967u, "4294967000"}, {4294968u, "4294967295"}, {4294967295u, "4294967295"}};
    for (auto [kbps, bps] : rates) {
        auto encoder = make_encoder(Codec::H264, kbps, EncoderProfile::LowLatency);
        ASSERT_TRUE(encoder) << encoder.error();
        EXPECT_TRUE(has_value(encoder->get(), "bitrate", bps)) << kbps << " kbps";
    }
    EXPECT_TRUE(take_pipeline_lines().empty());
}

// An interval of 0 must leave key-int-max on x265enc and gop-size on openh264enc at their plugin
// defaults.
TEST_F(EncodersTest, KeyframeIntervalZeroKeepsTheEncodersOwnPlacement) {
    auto x265 = make_encoder(Codec::H265, 3000, EncoderProfile::LowLatency, 0);
    ASSERT_TRUE(x265) << x265.error();
    EXPECT_TRUE(has_default(x265->get(), "key-int-max"));
    ScopedEncoderEnv env(std::string("openh264"));
    auto openh264 = make_encoder(Codec::H264, 3000, EncoderProfile::LowLatency, 0);
    ASSERT_TRUE(openh264) << openh264.error();
    EXPECT_TRUE(has_default(openh264->get(), "gop-size"));
}

TEST_F(EncodersTest, OutOfRangeValuesAreClampedWithAWarning) {
    // x264enc takes 1..2048000 kbit/s, x265enc up to 102400: GObject would refuse the value
    // and leave the plugin default (2048) in place.
    struct Case {
        Codec codec;
        std::uint32_t kbps;
        const char* used;
        std::string line;
    };
    const Case cases[] = {
        {Codec::H264, 0, "1", "[encoder] x264enc bitrate=0 is out of range, using 1"},
        {Codec::H264, 3000000, "2048000",
         "[encoder] x264enc bitrate=3000000 is out of range, using 2048000"},
        {Codec::H265, 200000, "102400",
         "[encoder] x265enc bitrate=200000 is out of range, using 102400"},
    };
    for (const auto& c : cases) {
        // A zero count proves the clamped value was set, not an out-of-range one that GObject
        // rejected with a warning.
        GlibWarnings warnings;
        auto encoder = make_encoder(c.codec, c.kbps, EncoderProfile::LowLatency);
        ASSERT_TRUE(encoder) << encoder.error();
        EXPECT_TRUE(has_value(encoder->get(), "bitrate", c.used));
        EXPECT_EQ(take_pipeline_lines(), (std::vector<Line>{{Level::Warn, c.line}}));
        EXPECT_EQ(warnings.seen(), 0);
    }
}

// ---- make_encoder for plugins this machine lacks -------------------------------------------

TEST_F(EncodersTest, AbsentEncoders_FailWithTheFactoryError) {
    struct Case {
        Codec codec;
        std::optional<std::string> env;
        const char* factory;
    };
    const Case cases[] = {{Codec::H264, "mfh264", "mfh264enc"},
                          {Codec::H264, "videotoolbox", "vtenc_h264"},
                          {Codec::AV1, std::nullopt, "rav1enc"}};
    for (const auto& c : cases) {
        ScopedEncoderEnv env(c.env);
        for (auto profile : kProfiles) {
            auto encoder = make_encoder(c.codec, 4000, profile);
            ASSERT_FALSE(encoder) << c.factory;
            EXPECT_EQ(encoder.error(), not_found(c.factory));
        }
    }
}

// Each profile sets low-latency, quality-vs-speed and ref from a table. The other settings are the
// same for all profiles, and all are set in one fixed order.
TEST_F(EncodersTest, MfH264Enc_ProfileTableInOrder) {
    ScopedEncoderEnv env(std::string("mfh264"));
    FakeFactory mf("mfh264enc", fake_mfh264enc());
    const std::map<EncoderProfile, Expected> set = {
        {EncoderProfile::LowLatency,
         {{"low-latency", "true"}, {"quality-vs-speed", "0"}, {"ref", "1"}}},
        {EncoderProfile::Balanced,
         {{"low-latency", "false"}, {"quality-vs-speed", "50"}, {"ref", "2"}}},
        {EncoderProfile::HighQuality,
         {{"low-latency", "false"}, {"quality-vs-speed", "100"}, {"ref", "4"}}},
    };
    for (auto profile : kProfiles) {
        SCOPED_TRACE(args::member_name(profile));
        GlibWarnings warnings;
        // 25 must reach the gint gop-size. Bitrate stays in kbit/s here, 3500, unlike
        // openh264enc's bits per second.
        auto encoder = make_encoder(Codec::H264, 3500, profile, 25);
        ASSERT_TRUE(encoder) << encoder.error();
        EXPECT_EQ(element_name(encoder->get()), "encoder");
        EXPECT_EQ(set_order(encoder->get()),
                  (std::vector<std::string>{"bitrate", "low-latency", "bframes", "quality-vs-speed",
                                            "ref", "rc-mode", "gop-size"}));
        expect_values(encoder->get(), set.at(profile));
        // gop-size is a gint here, as in current plugins: set through its own type.
        expect_values(
            encoder->get(),
            {{"bitrate", "3500"}, {"bframes", "0"}, {"rc-mode", "cbr"}, {"gop-size", "25"}});
        EXPECT_EQ(warnings.seen(), 0);
    }
}

// HighQuality raises the first data-rate-limits figure to kbps*3/2: 4000 gives 6000, and 3001
// gives 4501 from 4501.5. 4294967295 gives 6442450942, which needs more than 32 bits. realtime is
// off only for HighQuality.
TEST_F(EncodersTest, VtEncH264_ProfileTableAndDataRateLimits) {
    ScopedEncoderEnv env(std::string("videotoolbox"));
    FakeFactory vt("vtenc_h264", fake_vtenc_h264());
    struct Case {
        EncoderProfile profile;
        std::uint32_t kbps;
        const char* realtime;
        const char* limits;
    };
    const Case cases[] = {
        {EncoderProfile::LowLatency, 4000, "true", "4000,1.0"},
        {EncoderProfile::Balanced, 4000, "true", "4000,2.0"},
        {EncoderProfile::HighQuality, 4000, "false", "6000,4.0"},
        // The half is rounded down.
        {EncoderProfile::HighQuality, 3001, "false", "4501,4.0"},
        // No separators, and no overflow of the 3/2 product.
        {EncoderProfile::HighQuality, 4294967295u, "false", "6442450942,4.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(args::member_name(c.profile)) + " " + std::to_string(c.kbps));
        GlibWarnings warnings;
        auto encoder = make_encoder(Codec::H264, c.kbps, c.profile, 90);
        ASSERT_TRUE(encoder) << encoder.error();
        EXPECT_EQ(element_name(encoder->get()), "encoder");
        EXPECT_EQ(set_order(encoder->get()),
                  (std::vector<std::string>{"bitrate", "realtime", "allow-frame-reordering",
                                            "rate-control", "data-rate-limits",
                                            "max-keyframe-interval"}));
        expect_values(encoder->get(), {{"bitrate", std::to_string(c.kbps)},
                                       {"realtime", c.realtime},
                                       {"allow-frame-reordering", "false"},
                                       {"rate-control", "cbr"},
                                       {"max-keyframe-interval", "90"}});
        // data-rate-limits is read as a string and compared as text; g_object_get returns a copy
        // that the GCharPtr frees.
        common::GCharPtr limits;
        g_object_get(encoder->get(), "data-rate-limits", limits.out(), nullptr);
        EXPECT_STREQ(limits.get(), c.limits);
        EXPECT_EQ(warnings.seen(), 0);
    }
}

// The test expects rate-control and data-rate-limits to be left out, with no GLib warnings and no
// log lines, when the plugin does not have them.
TEST_F(EncodersTest, VtEncH264_OlderPluginWithoutRateControlIsTunedWithoutWarnings) {
    ScopedEncoderEnv env(std::string("videotoolbox"));
    FakeFactory vt("vtenc_h264", fake_old_vtenc_h264());
    GlibWarnings warnings;
    auto encoder = make_encoder(Codec::H264, 4000, EncoderProfile::Balanced, 30);
    ASSERT_TRUE(encoder) << encoder.error();
    EXPECT_EQ(set_order(encoder->get()),
              (std::vector<std::string>{"bitrate", "realtime", "allow-frame-reordering",
                                        "max-keyframe-interval"}));
    EXPECT_EQ(warnings.seen(), 0);
    EXPECT_TRUE(take_pipeline_lines().empty());
}

// speed-preset 6, quantizer 100 and tiles 8 are expected for every bitrate and profile. bitrate
// and low-latency stay at their defaults, and only the interval argument, 120, varies what is set.
TEST_F(EncodersTest, Rav1Enc_FixedSettingsWhateverBitrateAndProfile) {
    FakeFactory rav1e("rav1enc", fake_rav1enc());
    for (auto profile : kProfiles) {
        for (std::uint32_t kbps : {500u, 4000u, 20000u}) {
            GlibWarnings warnings;
            auto encoder = make_encoder(Codec::AV1, kbps, profile, 120);
            ASSERT_TRUE(encoder) << encoder.error();
            EXPECT_EQ(element_name(encoder->get()), "encoder");
            EXPECT_EQ(set_order(encoder->get()),
                      (std::vector<std::string>{"speed-preset", "quantizer", "tiles",
                                                "max-key-frame-interval"}));
            expect_values(encoder->get(), {{"speed-preset", "6"},
                                           {"quantizer", "100"},
                                           {"tiles", "8"},
                                           {"max-key-frame-interval", "120"}});
            EXPECT_TRUE(has_default(encoder->get(), "bitrate"));
            EXPECT_TRUE(has_default(encoder->get(), "low-latency"));
            EXPECT_EQ(warnings.seen(), 0);
        }
    }
}

// ---- Decoders, parsers, depayloaders, payloaders -------------------------------------------

TEST_F(EncodersTest, DecoderParserDepayloader_PerCodec) {
    struct Case {
        Codec codec;
        const char* decoder;
        const char* parser;
        const char* depayloader;
    };
    const Case cases[] = {{Codec::H264, "avdec_h264", "h264parse", "rtph264depay"},
                          {Codec::H265, "avdec_h265", "h265parse", "rtph265depay"},
                          {Codec::AV1, "av1dec", "av1parse", "rtpav1depay"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(args::member_name(c.codec));
        GlibWarnings warnings;
        auto decoder = make_decoder(c.codec);
        ASSERT_TRUE(decoder) << decoder.error();
        EXPECT_EQ(factory_of(decoder->get()), c.decoder);
        // Only encoders are named "encoder"; a decoder taking that name would clash with the
        // encoder in one pipeline.
        EXPECT_NE(element_name(decoder->get()), "encoder");

        auto parser = make_codec_parser(c.codec);
        ASSERT_TRUE(parser) << parser.error();
        EXPECT_EQ(factory_of(parser->get()), c.parser);
        // av1parse has no config-interval, so the AV1 parser must not try to set it; the H.264 and
        // H.265 parsers get -1.
        if (c.codec == Codec::AV1) {
            EXPECT_EQ(
                g_object_class_find_property(G_OBJECT_GET_CLASS(parser->get()), "config-interval"),
                nullptr);
        } else {
            EXPECT_TRUE(has_value(parser->get(), "config-interval", "-1"));
        }

        auto depayloader = make_depayloader(c.codec);
        if (c.codec == Codec::AV1) {
            ASSERT_FALSE(depayloader);
            EXPECT_EQ(depayloader.error(), not_found("rtpav1depay"));
        } else {
            ASSERT_TRUE(depayloader) << depayloader.error();
            EXPECT_EQ(factory_of(depayloader->get()), c.depayloader);
            EXPECT_TRUE(has_value(depayloader->get(), "auto-header-extension", "false"));
        }
        EXPECT_EQ(warnings.seen(), 0);
    }
}

// Each payloader gets pt 96 and auto-header-extension off. Only H.264 gets aggregate-mode, and
// only H.265 gets config-interval.
TEST_F(EncodersTest, Payloader_GuardedPropertiesPerCodec) {
    GlibWarnings warnings;
    auto h264 = make_payloader(Codec::H264);
    ASSERT_TRUE(h264) << h264.error();
    EXPECT_EQ(factory_of(h264->get()), "rtph264pay");
    expect_values(
        h264->get(),
        {{"pt", "96"}, {"auto-header-extension", "false"}, {"aggregate-mode", "zero-latency"}});
    // Parameter sets come from the parser in front: rtph264pay would repeat them per IDR slice.
    EXPECT_TRUE(has_default(h264->get(), "config-interval"));

    // rtph265pay has an aggregate-mode too; only H.264 gets it.
    auto h265 = make_payloader(Codec::H265);
    ASSERT_TRUE(h265) << h265.error();
    EXPECT_EQ(factory_of(h265->get()), "rtph265pay");
    expect_values(h265->get(),
                  {{"pt", "96"}, {"auto-header-extension", "false"}, {"config-interval", "-1"}});
    EXPECT_TRUE(has_default(h265->get(), "aggregate-mode"));
    EXPECT_EQ(warnings.seen(), 0);

    // No rtpav1pay on this machine, so the AV1 payloader fails with the factory error.
    auto av1 = make_payloader(Codec::AV1);
    ASSERT_FALSE(av1);
    EXPECT_EQ(av1.error(), not_found("rtpav1pay"));
}

// With a fake rtpav1pay registered, set_order shows exactly which properties are set and in what
// order.
TEST_F(EncodersTest, Payloader_Av1NeverGetsAggregateMode) {
    FakeFactory pay("rtpav1pay", fake_rtpav1pay());
    GlibWarnings warnings;
    auto av1 = make_payloader(Codec::AV1);
    ASSERT_TRUE(av1) << av1.error();
    // config-interval is absent on this payloader and skipped; aggregate-mode is never set.
    EXPECT_EQ(set_order(av1->get()), (std::vector<std::string>{"pt", "auto-header-extension"}));
    expect_values(av1->get(), {{"pt", "96"}, {"auto-header-extension", "false"}});
    EXPECT_TRUE(has_default(av1->get(), "aggregate-mode"));
    EXPECT_EQ(warnings.seen(), 0);
}

// ---- Convert bin on a timeoverlay without the reference-timestamp mode -----------------------

std::vector<GstElement*> children_of_factory(GstElement* bin, const char* factory) {
    // Only direct children are examined; elements inside nested bins are not found.
    std::vector<GstElement*> out;
    for (GList* l = GST_BIN_CHILDREN(GST_BIN(bin)); l; l = l->next) {
        auto* e = static_cast<GstElement*>(l->data);
        if (factory_of(e) == factory) out.push_back(e);
    }
    return out;
}

// The real timeoverlay is hidden first and the fake is then registered under its name. Destruction
// in reverse order removes the fake before the real factory returns.
TEST_F(EncodersTest, ConvertBin_OldTimeOverlayFallsBackToRunningTimeOncePerBin) {
    HiddenFactory no_overlay("timeoverlay");
    FakeFactory old_overlay("timeoverlay", fake_old_timeoverlay());
    PipelineConfig config;
    config.overlay = true;
    const Line fallback{Level::Warn,
                        "overlay: GStreamer too old for reference-timestamp mode, using "
                        "running-time"};
    // Both a Raw-to-Raw and a Raw-to-Encoded bin must contain exactly one overlay. Each build logs
    // the fallback warning once, so the warning is per bin, not per process.
    for (auto [from, to] : {std::pair{StreamLevel::Raw, StreamLevel::Raw},
                            std::pair{StreamLevel::Raw, StreamLevel::Encoded}}) {
        GlibWarnings warnings;
        auto bin = build_convert_bin(from, to, config, true);
        ASSERT_TRUE(bin) << bin.error();
        auto overlays = children_of_factory(bin->get(), "timeoverlay");
        ASSERT_EQ(overlays.size(), 1u);
        EXPECT_EQ(set_order(overlays[0]),
                  (std::vector<std::string>{"time-mode", "font-desc", "ypad"}));
        // time-mode falls back to running-time, and font and padding are still set after it, as
        // set_order shows.
        expect_values(
            overlays[0],
            {{"time-mode", "running-time"}, {"font-desc", "Sans Bold 18"}, {"ypad", "10"}});
        EXPECT_EQ(take_pipeline_lines(), std::vector<Line>{fallback});
        EXPECT_EQ(warnings.seen(), 0);
    }
}

} // namespace
} // namespace vv::pipeline
