// SPDX-License-Identifier: MIT
// The C++ objects behind the Python value classes, and helpers shared by their registrations.
// Used only with the GIL held (registration at import, conversions inside bound calls).
#pragma once

#include "args/types.hpp"
#include "py/convert.hpp"

#include <pybind11/pybind11.h>
#include <string>

namespace vv::bindings {

namespace py = pybind11;

// Each Python class wraps one core value; the core never sees these wrappers.
struct PySrc {
    args::Src value;
};
struct PySink {
    args::Sink value;
};
struct PyIceServer {
    args::IceServer value; // checked when made
};
struct PyCrop {
    args::Crop value;
};
struct PyReconnectOptions {
    args::ReconnectOptions value;
};
struct PyStreamOptions {
    args::StreamOptions value;
};
// A member of one of the four enumerations. Members are made afresh on every read, so
// nothing but the value is kept.
template <class E> struct EnumMember {
    E value;
};

// Python class names of the enumerations, also the target named in conversion messages.
constexpr const char* enum_class_name(args::Codec) { return "Codec"; }
constexpr const char* enum_class_name(args::FlipMode) { return "FlipMode"; }
constexpr const char* enum_class_name(args::ImageFormat) { return "ImageFormat"; }
constexpr const char* enum_class_name(args::EncoderProfile) { return "EncoderProfile"; }

// A new Python member object for v (its class must be registered).
template <class E> py::object enum_to_py(E v) { return py::cast(EnumMember<E>{v}); }

// The value of a member of E's class; anything else (None included) raises TypeError
// "argument '{name}': '{type}' object cannot be converted to '{class}'".
template <class E> E enum_from_py(py::handle obj, const char* name) {
    if (!py::isinstance<EnumMember<E>>(obj)) raise_cannot_convert(obj, name, enum_class_name(E{}));
    return obj.cast<const EnumMember<E>&>().value;
}

// Makes calling the class raise TypeError "No constructor defined for {name}".
template <class T> void refuse_construction(py::class_<T>& cls, const char* name) {
    std::string message = std::string("No constructor defined for ") + name;
    cls.def(py::init(
        [message](const py::args&, const py::kwargs&) -> T* { throw py::type_error(message); }));
}

} // namespace vv::bindings
