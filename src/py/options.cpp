// SPDX-License-Identifier: MIT
// The option classes Crop, ReconnectOptions and StreamOptions: constructors and read/write
// attributes that convert with the field's rule and hand out copies of nested values.
// Registered at import; used on Python threads with the GIL held.
#include "py/registry.hpp"
#include "py/value_classes.hpp"

#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace vv::bindings {

namespace {

// How a stored field type crosses to and from Python: out() makes a new Python object,
// in() converts an argument named `name` or raises the conversion error.
template <class T> struct Field;

template <> struct Field<std::uint32_t> {
    static py::object out(std::uint32_t v) { return py::int_(v); }
    static std::uint32_t in(py::handle h, const char* name) { return to_u32(h, name); }
};
template <> struct Field<double> {
    static py::object out(double v) { return py::float_(v); }
    static double in(py::handle h, const char* name) { return to_f64(h, name); }
};
template <> struct Field<bool> {
    static py::object out(bool v) { return py::bool_(v); }
    static bool in(py::handle h, const char* name) { return to_bool(h, name); }
};
template <> struct Field<std::string> {
    static py::object out(const std::string& v) { return py::str(v); }
    static std::string in(py::handle h, const char* name) { return to_text(h, name); }
};
template <class E>
    requires std::is_enum_v<E>
struct Field<E> {
    static py::object out(E v) { return enum_to_py(v); }
    static E in(py::handle h, const char* name) { return enum_from_py<E>(h, name); }
};
// Nested values: reading gives a new object holding a copy, writing stores a copy.
template <class V, class W> struct NestedField {
    static py::object out(const V& v) { return py::cast(W{v}); }
    static V in(py::handle h, const char* name, const char* class_name) {
        if (!py::isinstance<W>(h)) raise_cannot_convert(h, name, class_name);
        return h.cast<const W&>().value;
    }
};
template <> struct Field<args::Crop> : NestedField<args::Crop, PyCrop> {
    static args::Crop in(py::handle h, const char* name) {
        return NestedField::in(h, name, "Crop");
    }
};
template <>
struct Field<args::ReconnectOptions> : NestedField<args::ReconnectOptions, PyReconnectOptions> {
    static args::ReconnectOptions in(py::handle h, const char* name) {
        return NestedField::in(h, name, "ReconnectOptions");
    }
};
template <class T> struct Field<std::optional<T>> {
    static py::object out(const std::optional<T>& v) { return v ? Field<T>::out(*v) : py::none(); }
    static std::optional<T> in(py::handle h, const char* name) {
        if (h.is_none()) return std::nullopt;
        return Field<T>::in(h, name);
    }
};

// Converts argument `name` into the field it initialises.
template <class T> void init_from(T& field, py::handle h, const char* name) {
    field = Field<T>::in(h, name);
}

// Adds `name` as a Python property. Deleting a property without a deleter reads "property
// ... has no deleter" on recent Pythons, so an explicit deleter keeps the one message.
void add_attribute(py::handle cls, const char* name, const py::cpp_function& getter,
                   const py::cpp_function& setter, const char* doc) {
    py::cpp_function deleter(
        [](py::handle) { throw py::attribute_error("can't delete attribute"); },
        py::is_method(cls));
    py::object property = py::module_::import("builtins").attr("property");
    cls.attr(name) = property(getter, setter, deleter, doc);
}

// A read/write attribute for one field of the wrapped value; a failed conversion leaves the
// stored value unchanged.
template <class W, class Owner, class T>
void add_field(py::class_<W>& cls, const char* name, T Owner::*field, const char* doc) {
    static_assert(std::is_same_v<decltype(W::value), Owner>);
    add_attribute(
        cls, name,
        py::cpp_function([field](const W& self) { return Field<T>::out(self.value.*field); },
                         py::is_method(cls)),
        py::cpp_function(
            [field, name](W& self, py::handle v) { self.value.*field = Field<T>::in(v, name); },
            py::is_method(cls)),
        doc);
}

// Pickling (and so copy.deepcopy and multiprocessing): the state is plain Python values, each
// converted back with its field's rule, so that a state from elsewhere is checked as an
// argument would be.
py::tuple crop_state(const args::Crop& c) {
    return py::make_tuple(c.top, c.bottom, c.left, c.right);
}

args::Crop crop_from(py::handle state) {
    auto t = state.cast<py::tuple>();
    if (t.size() != 4) throw py::value_error("Crop: invalid state");
    args::Crop c;
    init_from(c.top, t[0], "top");
    init_from(c.bottom, t[1], "bottom");
    init_from(c.left, t[2], "left");
    init_from(c.right, t[3], "right");
    return c;
}

py::tuple reconnect_state(const args::ReconnectOptions& r) {
    return py::make_tuple(r.retry_delay_s, Field<std::optional<std::uint32_t>>::out(r.max_retries),
                          r.disconnect_grace_s);
}

args::ReconnectOptions reconnect_from(py::handle state) {
    auto t = state.cast<py::tuple>();
    if (t.size() != 3) throw py::value_error("ReconnectOptions: invalid state");
    args::ReconnectOptions r;
    init_from(r.retry_delay_s, t[0], "retry_delay_s");
    init_from(r.max_retries, t[1], "max_retries");
    init_from(r.disconnect_grace_s, t[2], "disconnect_grace_s");
    return r;
}

// An enumeration member from its integer value in a state.
template <class E> E enum_from_int(py::handle h, int last) {
    const int v = h.cast<int>();
    if (v < 0 || v > last) throw py::value_error("invalid enumeration value in state");
    return static_cast<E>(v);
}

py::tuple options_state(const args::StreamOptions& o) {
    auto opt = [](const auto& v, auto f) { return v ? f(*v) : py::object(py::none()); };
    return py::make_tuple(
        static_cast<int>(o.codec), o.bitrate, Field<std::optional<std::string>>::out(o.resolution),
        o.overlay, Field<std::optional<std::uint32_t>>::out(o.fps), o.keyframe_interval,
        opt(o.flip, [](args::FlipMode f) { return py::object(py::int_(static_cast<int>(f))); }),
        opt(o.crop, [](const args::Crop& c) { return py::object(crop_state(c)); }),
        opt(o.reconnect,
            [](const args::ReconnectOptions& r) { return py::object(reconnect_state(r)); }),
        o.transcode, o.congestion_control, static_cast<int>(o.encoder_profile));
}

args::StreamOptions options_from(py::handle state) {
    auto t = state.cast<py::tuple>();
    if (t.size() != 12) throw py::value_error("StreamOptions: invalid state");
    args::StreamOptions o;
    o.codec = enum_from_int<args::Codec>(t[0], 2);
    init_from(o.bitrate, t[1], "bitrate");
    init_from(o.resolution, t[2], "resolution");
    init_from(o.overlay, t[3], "overlay");
    init_from(o.fps, t[4], "fps");
    init_from(o.keyframe_interval, t[5], "keyframe_interval");
    if (!t[6].is_none()) o.flip = enum_from_int<args::FlipMode>(t[6], 4);
    if (!t[7].is_none()) o.crop = crop_from(t[7]);
    if (!t[8].is_none()) o.reconnect = reconnect_from(t[8]);
    init_from(o.transcode, t[9], "transcode");
    init_from(o.congestion_control, t[10], "congestion_control");
    o.encoder_profile = enum_from_int<args::EncoderProfile>(t[11], 2);
    return o;
}

} // namespace

void register_crop(py::module_& m) {
    py::class_<PyCrop> cls(m, "Crop",
                           "Crop(top=0, bottom=0, left=0, right=0)\n--\n\n"
                           "Pixels removed from each edge of the video.\n\n"
                           "Every field is a read/write attribute; assigning converts the "
                           "value as the constructor does (TypeError or OverflowError on a bad "
                           "value) and deleting raises AttributeError.");
    cls.def(py::init([](py::handle top, py::handle bottom, py::handle left, py::handle right) {
                auto c = std::make_unique<PyCrop>();
                init_from(c->value.top, top, "top");
                init_from(c->value.bottom, bottom, "bottom");
                init_from(c->value.left, left, "left");
                init_from(c->value.right, right, "right");
                return c;
            }),
            py::arg("top") = 0, py::arg("bottom") = 0, py::arg("left") = 0, py::arg("right") = 0,
            "__init__(self, top=0, bottom=0, left=0, right=0)\n--\n\n"
            "Pixels removed from each edge of the video. Raises TypeError or OverflowError for "
            "values that are not integers from 0 to 2**32-1.");
    add_field(cls, "top", &args::Crop::top, "Pixels removed from the top edge.");
    add_field(cls, "bottom", &args::Crop::bottom, "Pixels removed from the bottom edge.");
    add_field(cls, "left", &args::Crop::left, "Pixels removed from the left edge.");
    add_field(cls, "right", &args::Crop::right, "Pixels removed from the right edge.");
    cls.def(py::pickle([](const PyCrop& c) { return crop_state(c.value); },
                       [](py::tuple t) { return std::make_unique<PyCrop>(PyCrop{crop_from(t)}); }));
}

void register_reconnect_options(py::module_& m) {
    py::class_<PyReconnectOptions> cls(
        m, "ReconnectOptions",
        "ReconnectOptions(retry_delay_s=2.0, max_retries=None, disconnect_grace_s=2.0)\n--\n\n"
        "How a stream recovers from failures (delays in seconds).\n\n"
        "Every field is a read/write attribute; assigning converts the value as the "
        "constructor does (TypeError or OverflowError on a bad value) and deleting raises "
        "AttributeError.");
    cls.def(py::init([](py::handle retry_delay_s, py::handle max_retries,
                        py::handle disconnect_grace_s) {
                auto r = std::make_unique<PyReconnectOptions>();
                init_from(r->value.retry_delay_s, retry_delay_s, "retry_delay_s");
                init_from(r->value.max_retries, max_retries, "max_retries");
                init_from(r->value.disconnect_grace_s, disconnect_grace_s, "disconnect_grace_s");
                return r;
            }),
            py::arg("retry_delay_s") = 2.0, py::arg("max_retries") = py::none(),
            py::arg("disconnect_grace_s") = 2.0,
            "__init__(self, retry_delay_s=2.0, max_retries=None, disconnect_grace_s=2.0)\n--\n\n"
            "How a stream recovers from failures (delays in seconds). Raises TypeError for a "
            "delay that is not a number, TypeError or OverflowError for a bad max_retries; "
            "open() raises ValueError for a negative or non-finite delay.");
    add_field(cls, "retry_delay_s", &args::ReconnectOptions::retry_delay_s,
              "Seconds (float) to wait before rebuilding after a failure.");
    add_field(cls, "max_retries", &args::ReconnectOptions::max_retries,
              "Attempts before giving up; None retries without limit.");
    add_field(cls, "disconnect_grace_s", &args::ReconnectOptions::disconnect_grace_s,
              "Seconds (float) a WHIP peer may stay disconnected before its branch is rebuilt.");
    cls.def(py::pickle([](const PyReconnectOptions& r) { return reconnect_state(r.value); },
                       [](py::tuple t) {
                           return std::make_unique<PyReconnectOptions>(
                               PyReconnectOptions{reconnect_from(t)});
                       }));
}

void register_stream_options(py::module_& m) {
    using O = args::StreamOptions;
    py::class_<PyStreamOptions> cls(
        m, "StreamOptions",
        "StreamOptions(codec=None, bitrate=4000, resolution=None, overlay=False, fps=None, "
        "keyframe_interval=30, flip=None, crop=None, reconnect=None, transcode=False, "
        "congestion_control=True, encoder_profile=None)\n--\n\n"
        "Processing and encoding options of a stream.\n\n"
        "Every field is a read/write attribute; assigning converts the value as the "
        "constructor does (TypeError or OverflowError on a bad value) and deleting raises "
        "AttributeError.");
    cls.def(
        py::init([](py::handle codec, py::handle bitrate, py::handle resolution, py::handle overlay,
                    py::handle fps, py::handle keyframe_interval, py::handle flip, py::handle crop,
                    py::handle reconnect, py::handle transcode, py::handle congestion_control,
                    py::handle encoder_profile) {
            auto o = std::make_unique<PyStreamOptions>();
            O& v = o->value;
            // None keeps the default for the two enumerations (assignment refuses it).
            if (!codec.is_none()) init_from(v.codec, codec, "codec");
            init_from(v.bitrate, bitrate, "bitrate");
            init_from(v.resolution, resolution, "resolution");
            init_from(v.overlay, overlay, "overlay");
            init_from(v.fps, fps, "fps");
            init_from(v.keyframe_interval, keyframe_interval, "keyframe_interval");
            init_from(v.flip, flip, "flip");
            init_from(v.crop, crop, "crop");
            init_from(v.reconnect, reconnect, "reconnect");
            init_from(v.transcode, transcode, "transcode");
            init_from(v.congestion_control, congestion_control, "congestion_control");
            if (!encoder_profile.is_none())
                init_from(v.encoder_profile, encoder_profile, "encoder_profile");
            return o;
        }),
        py::arg("codec") = py::none(), py::arg("bitrate") = 4000,
        py::arg("resolution") = py::none(), py::arg("overlay") = false, py::arg("fps") = py::none(),
        py::arg("keyframe_interval") = 30, py::arg("flip") = py::none(),
        py::arg("crop") = py::none(), py::arg("reconnect") = py::none(),
        py::arg("transcode") = false, py::arg("congestion_control") = true,
        py::arg("encoder_profile") = py::none(),
        "__init__(self, codec=None, bitrate=4000, resolution=None, overlay=False, fps=None, "
        "keyframe_interval=30, flip=None, crop=None, reconnect=None, transcode=False, "
        "congestion_control=True, encoder_profile=None)\n--\n\n"
        "Processing and encoding options of a stream (bitrate in kbit/s, fps in frames per "
        "second, resolution as WIDTHxHEIGHT pixels). Raises TypeError or OverflowError for "
        "values of the wrong type or range.");
    add_field(cls, "codec", &O::codec,
              "Codec of the encoded stream (a Codec); assigning None raises TypeError.");
    add_field(cls, "bitrate", &O::bitrate, "Encoder bitrate in kbit/s.");
    add_field(cls, "resolution", &O::resolution,
              "Output size in pixels as the text WIDTHxHEIGHT, checked when the stream opens "
              "(RuntimeError then); None keeps the size.");
    add_field(cls, "overlay", &O::overlay, "Whether a time overlay is drawn (bool).");
    add_field(cls, "fps", &O::fps,
              "Output frame rate in frames per second; None keeps the source's rate.");
    add_field(cls, "keyframe_interval", &O::keyframe_interval,
              "Frames between key frames; the encoders apply it.");
    add_field(cls, "flip", &O::flip, "Mirroring or rotation; None leaves the video as it is.");
    add_field(cls, "crop", &O::crop,
              "Pixels removed from each edge (a Crop); reading gives a copy.");
    add_field(cls, "reconnect", &O::reconnect,
              "Recovery policy; None disables reconnection. Reading gives a copy.");
    add_field(cls, "transcode", &O::transcode,
              "Whether an encoded source is decoded and encoded again (bool).");
    add_field(cls, "congestion_control", &O::congestion_control,
              "Whether the encoder bitrate follows the first WHIP sink's receiver reports (bool).");
    add_field(cls, "encoder_profile", &O::encoder_profile,
              "Encoder settings profile (an EncoderProfile); assigning None raises TypeError.");
    cls.def(py::pickle([](const PyStreamOptions& o) { return options_state(o.value); },
                       [](py::tuple t) {
                           return std::make_unique<PyStreamOptions>(
                               PyStreamOptions{options_from(t)});
                       }));
}

} // namespace vv::bindings
