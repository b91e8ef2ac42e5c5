// SPDX-License-Identifier: MIT
// The enumerations Codec, EncoderProfile, ImageFormat and FlipMode as Python classes: members
// as class attributes, "Class.Member" texts, int(), equality with members and ints, no hash.
// Registered at import; used on Python threads with the GIL held.
#include "py/registry.hpp"
#include "py/value_classes.hpp"

#include <initializer_list>
#include <string>

namespace vv::bindings {

namespace {

py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

// == and != by value with a member of the same class or with an int; NotImplemented otherwise,
// so Python falls back to its defaults (identity for ==, TypeError for ordering).
template <class E> py::object compare(const EnumMember<E>& self, py::handle other, int op) {
    const auto value = static_cast<int>(self.value);
    if (py::isinstance<EnumMember<E>>(other)) {
        const bool equal = other.cast<const EnumMember<E>&>().value == self.value;
        return py::bool_(op == Py_EQ ? equal : !equal);
    }
    if (PyLong_Check(other.ptr())) {
        PyObject* result = PyObject_RichCompare(py::int_(value).ptr(), other.ptr(), op);
        if (result == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(result);
    }
    return not_implemented();
}

// One member and what it means, listed in the class docstring (the members are class
// attributes, which carry no docstring of their own).
template <class E> struct MemberDoc {
    E value;
    const char* doc;
};

template <class E>
void register_enum(py::module_& m, const char* class_name,
                   std::initializer_list<MemberDoc<E>> members, const char* doc) {
    using Member = EnumMember<E>;
    std::string class_doc = std::string(doc) + "\n\nMembers:";
    for (const auto& [e, member_doc] : members)
        class_doc += std::string("\n    ") + args::member_name(e) + " (" +
                     std::to_string(static_cast<int>(e)) + "): " + member_doc;
    class_doc += "\n\nMembers are class attributes; int(member) gives its value, == and != "
                 "compare with members and ints, members are unordered and unhashable, and "
                 "calling the class raises TypeError.";
    py::class_<Member> cls(m, class_name, class_doc.c_str());
    refuse_construction(cls, class_name);
    for (const auto& member : members) {
        // A static property: every read hands out a new member object.
        const E e = member.value;
        cls.def_property_readonly_static(args::member_name(e),
                                         [e](const py::object&) { return enum_to_py(e); });
    }
    auto text = [class_name](const Member& self) {
        return std::string(class_name) + "." + args::member_name(self.value);
    };
    cls.def("__repr__", text, "__repr__(self)\n--\n\n\"Class.Member\", e.g. \"Codec.H264\".");
    cls.def("__str__", text, "__str__(self)\n--\n\n\"Class.Member\", as repr().");
    cls.def(
        "__int__", [](const Member& self) { return static_cast<int>(self.value); },
        "__int__(self)\n--\n\nThe member's integer value.");
    cls.def(
        "__eq__", [](const Member& self, py::handle o) { return compare(self, o, Py_EQ); },
        "__eq__(self, other)\n--\n\nEqual by value to a member of the same class or an int.");
    cls.def(
        "__ne__", [](const Member& self, py::handle o) { return compare(self, o, Py_NE); },
        "__ne__(self, other)\n--\n\nThe negation of ==.");
    // Members have no order.
    for (const char* op : {"__lt__", "__le__", "__gt__", "__ge__"})
        cls.def(
            op, [](const Member&, py::handle) { return not_implemented(); },
            (std::string(op) + "(self, other)\n--\n\nMembers have no order: NotImplemented.")
                .c_str());
    // Equality without a hash: members cannot be set elements or dict keys.
    cls.attr("__hash__") = py::none();
}

} // namespace

void register_codec(py::module_& m) {
    using args::Codec;
    register_enum<Codec>(
        m, "Codec",
        {{Codec::H264, "H.264 (AVC)."}, {Codec::H265, "H.265 (HEVC)."}, {Codec::AV1, "AV1."}},
        "Video codec of the encoded stream.");
}

void register_encoder_profile(py::module_& m) {
    using args::EncoderProfile;
    register_enum<EncoderProfile>(
        m, "EncoderProfile",
        {{EncoderProfile::LowLatency, "Lowest delay, for live and interactive use."},
         {EncoderProfile::Balanced, "Between delay and quality."},
         {EncoderProfile::HighQuality, "Best quality for the bitrate, at more delay."}},
        "Trade-off between latency and quality of the encoder settings.");
}

void register_image_format(py::module_& m) {
    using args::ImageFormat;
    register_enum<ImageFormat>(
        m, "ImageFormat", {{ImageFormat::Jpeg, "JPEG images."}, {ImageFormat::Png, "PNG images."}},
        "Format of the images pushed into an app image source.");
}

void register_flip_mode(py::module_& m) {
    using args::FlipMode;
    register_enum<FlipMode>(m, "FlipMode",
                            {{FlipMode::Horizontal, "Mirror left to right."},
                             {FlipMode::Vertical, "Mirror top to bottom."},
                             {FlipMode::Rotate90, "Rotate 90 degrees clockwise."},
                             {FlipMode::Rotate180, "Rotate 180 degrees."},
                             {FlipMode::Rotate270, "Rotate 90 degrees counter-clockwise."}},
                            "Mirroring or rotation applied to the video.");
}

} // namespace vv::bindings
