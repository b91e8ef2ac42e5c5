// SPDX-License-Identifier: MIT
// Argument conversion from Python objects to core values, with the module's messages.
// Runs on the calling Python thread with the GIL held.
#include "py/convert.hpp"

#include "py/value_classes.hpp"

#include <cstring>
#include <limits>

namespace vv::bindings {

namespace {

constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

std::string type_name(py::handle obj) {
    return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

std::string prefixed(const char* name, const std::string& reason) {
    return std::string("argument '") + name + "': " + reason;
}

// Re-raises the pending Python error; a TypeError gains the "argument '{name}': " prefix,
// anything else passes through unchanged.
[[noreturn]] void rethrow_pending(const char* name) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    py::error_already_set pending;
    throw py::type_error(prefixed(name, py::str(pending.value()).cast<std::string>()));
}

[[noreturn]] void raise_out_of_range() {
    py::set_error(PyExc_OverflowError, kOutOfRange);
    throw py::error_already_set();
}

// The exact integer value of obj as a Python int. With index_allowed, objects with __index__
// are accepted too (as Python's own integer parameters do).
py::object integer_of(py::handle obj, const char* name, bool index_allowed) {
    if (PyLong_Check(obj.ptr())) return py::reinterpret_borrow<py::object>(obj);
    if (!index_allowed)
        throw py::type_error(
            prefixed(name, "'" + type_name(obj) + "' object cannot be interpreted as an integer"));
    PyObject* index = PyNumber_Index(obj.ptr());
    if (index == nullptr) rethrow_pending(name);
    return py::reinterpret_steal<py::object>(index);
}

// Converts to an unsigned integer no larger than max; every value outside 0..max raises
// OverflowError with the same text, however far out it is.
std::uint64_t to_unsigned(py::handle obj, const char* name, bool index_allowed, std::uint64_t max) {
    py::object value = integer_of(obj, name, index_allowed);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred() != nullptr) rethrow_pending(name);
    if (overflow < 0 || (overflow == 0 && v < 0)) raise_out_of_range();
    if (overflow > 0) {
        // Above the signed range: only a full 64-bit target can still hold it.
        unsigned long long u = PyLong_AsUnsignedLongLong(value.ptr());
        if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
            PyErr_Clear();
            raise_out_of_range();
        }
        if (u > max) raise_out_of_range();
        return u;
    }
    if (static_cast<std::uint64_t>(v) > max) raise_out_of_range();
    return static_cast<std::uint64_t>(v);
}

// numpy's boolean scalar ("numpy.bool_" before numpy 2, "numpy.bool" since), recognised by
// its type name so that numpy stays optional.
bool is_numpy_bool(py::handle obj) {
    const char* name = Py_TYPE(obj.ptr())->tp_name;
    return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

} // namespace

void raise_cannot_convert(py::handle obj, const char* name, const char* target) {
    throw py::type_error(
        prefixed(name, "'" + type_name(obj) + "' object cannot be converted to '" + target + "'"));
}

std::uint32_t to_u32(py::handle obj, const char* name) {
    return static_cast<std::uint32_t>(
        to_unsigned(obj, name, true, std::numeric_limits<std::uint32_t>::max()));
}

std::uint16_t to_u16(py::handle obj, const char* name) {
    return static_cast<std::uint16_t>(
        to_unsigned(obj, name, true, std::numeric_limits<std::uint16_t>::max()));
}

std::uint64_t to_u64(py::handle obj, const char* name) {
    return to_unsigned(obj, name, false, std::numeric_limits<std::uint64_t>::max());
}

double to_f64(py::handle obj, const char* name) {
    // Takes float, int, __float__ and __index__ objects; others raise TypeError.
    double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred() != nullptr) rethrow_pending(name);
    return v;
}

std::string to_text(py::handle obj, const char* name) {
    if (!PyUnicode_Check(obj.ptr())) raise_cannot_convert(obj, name, "PyString");
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    // Lone surrogates cannot be encoded: the UnicodeEncodeError passes through.
    if (utf8 == nullptr) throw py::error_already_set();
    std::string text(utf8, static_cast<std::size_t>(size));
    // GStreamer, file names and HTTP headers take C strings: a NUL would silently cut the text.
    if (text.find('\0') != std::string::npos)
        throw py::value_error(prefixed(name, "embedded null character"));
    return text;
}

bool to_bool(py::handle obj, const char* name) {
    if (obj.ptr() == Py_True) return true;
    if (obj.ptr() == Py_False) return false;
    if (is_numpy_bool(obj)) {
        int truth = PyObject_IsTrue(obj.ptr());
        if (truth < 0) throw py::error_already_set();
        return truth != 0;
    }
    raise_cannot_convert(obj, name, "PyBool");
}

args::Src to_src(py::handle obj, const char* name) {
    if (!py::isinstance<PySrc>(obj)) raise_cannot_convert(obj, name, "Src");
    return obj.cast<const PySrc&>().value;
}

args::Sink to_sink(py::handle obj, const char* name) {
    if (!py::isinstance<PySink>(obj)) raise_cannot_convert(obj, name, "Sink");
    return obj.cast<const PySink&>().value;
}

args::StreamOptions to_stream_options(py::handle obj, const char* name) {
    if (!py::isinstance<PyStreamOptions>(obj)) raise_cannot_convert(obj, name, "StreamOptions");
    return obj.cast<const PyStreamOptions&>().value;
}

} // namespace vv::bindings
