// SPDX-License-Identifier: MIT
// The module's exception classes: Error (a RuntimeError) and one subclass per kind of runtime
// error, chosen by the error's display text, which stays exactly as it is. Registered at
// import; the translator runs on the calling thread with the GIL held.
#include "py/registry.hpp"
#include "stream/stream.hpp"

#include <array>
#include <string_view>

namespace vv::bindings {

namespace {

struct ErrorClass {
    const char* name;
    const char* doc;
    // Display texts of this kind begin with this (the kinds' texts of the runtime's errors).
    std::string_view prefix;
};

constexpr std::array<ErrorClass, 7> kErrorClasses{{
    {"GstInitError", "GStreamer could not be initialised.", "GStreamer init failed: "},
    {"BuildError", "The pipeline could not be built.", "pipeline build failed: "},
    {"ConfigError", "The stream's configuration cannot work (the sink list, say).",
     "configuration error: "},
    {"PipelineError", "The running pipeline failed.", "pipeline error: "},
    {"WhipNegotiationError", "A WHIP sink could not negotiate its session.",
     "WHIP negotiation failed: "},
    {"NotPlayingError", "The pipeline did not reach (or leave) the playing state.",
     "pipeline failed to reach Playing state"},
    {"ClosedWhileOpeningError", "close() ended an open() that was still under way.",
     stream::kClosedWhileOpening},
}};

// Leaked on purpose: exception classes live as long as the process.
PyObject* g_error = nullptr;
std::array<PyObject*, kErrorClasses.size()> g_classes{};

PyObject* class_for(std::string_view text) {
    for (std::size_t i = 0; i < kErrorClasses.size(); ++i)
        if (text.starts_with(kErrorClasses[i].prefix)) return g_classes[i];
    return g_error;
}

} // namespace

void register_errors(py::module_& m, py::list& all) {
    g_error = PyErr_NewExceptionWithDoc(
        "vantrel_video.Error",
        "Base of the module's errors; a RuntimeError, so `except RuntimeError` catches it.",
        PyExc_RuntimeError, nullptr);
    if (!g_error) throw py::error_already_set();
    m.add_object("Error", py::reinterpret_borrow<py::object>(g_error));
    all.append("Error");
    for (std::size_t i = 0; i < kErrorClasses.size(); ++i) {
        const std::string qualified = std::string("vantrel_video.") + kErrorClasses[i].name;
        g_classes[i] =
            PyErr_NewExceptionWithDoc(qualified.c_str(), kErrorClasses[i].doc, g_error, nullptr);
        if (!g_classes[i]) throw py::error_already_set();
        m.add_object(kErrorClasses[i].name, py::reinterpret_borrow<py::object>(g_classes[i]));
        all.append(kErrorClasses[i].name);
    }
    // Every RuntimeError the module raises is one of these; the binding layer's own errors
    // (TypeError, ValueError, StopIteration, ...) keep their translation.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const py::builtin_exception&) {
            throw;
        } catch (const std::runtime_error& e) {
            PyErr_SetString(class_for(e.what()), e.what());
        }
    });
}

} // namespace vv::bindings
