// SPDX-License-Identifier: MIT
// Module initialisation: refuse sub-interpreters, then the log bridge, then the classes in
// their fixed order, each name appended to __all__.
#include "py/registry.hpp"
#include "py/wrapped_export.hpp"
#include "webrtc/negotiate.hpp"

namespace py = pybind11;
using namespace vv::bindings;

// pybind11's entry point gets another name; ours below checks the interpreter first.
#define PyInit_vantrel_video vv_pybind11_init_vantrel_video

PYBIND11_MODULE(vantrel_video, m) {
    // Function signatures come from our own "name(args)\n--\n\n" docstrings.
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Live video between sources and sinks on GStreamer, with capture times in "
              "nanoseconds since the Unix epoch carried end to end.";

    install_log_bridge(m);
    install_export_release();
    // libcurl's global set-up is not thread-safe: do it now, before any of our threads run.
    vv::webrtc::global_init();
    register_coroutine_class(m);
    register_loop_waker_class(m);
    py::list all;
    auto add = [&](void (*reg)(py::module_&), const char* name) {
        reg(m);
        all.append(name);
    };
    add(register_encoded_frame, "EncodedFrame");
    add(register_frame, "Frame");
    add(register_crop, "Crop");
    add(register_stream_options, "StreamOptions");
    add(register_reconnect_options, "ReconnectOptions");
    add(register_stream, "Stream");
    add(register_frame_iterator, "FrameIterator");
    add(register_codec, "Codec");
    add(register_encoder_profile, "EncoderProfile");
    add(register_image_format, "ImageFormat");
    add(register_flip_mode, "FlipMode");
    add(register_src, "Src");
    add(register_ice_server, "IceServer");
    add(register_sink, "Sink");
    add(register_h264_encoder, "h264_encoder");
    register_errors(m, all);
    m.attr("__all__") = all;
    m.attr("__version__") = VV_VERSION;
}

#undef PyInit_vantrel_video

// The module keeps process-wide state (the log bridge and its dispatcher thread, GStreamer
// threads that call back into Python through PyGILState), which only works in the main
// interpreter: in a sub-interpreter the binding layer's own set-up would block for ever on the
// GIL the importing thread already holds. Refuse before any of it runs.
extern "C" PYBIND11_EXPORT PyObject* PyInit_vantrel_video() {
#if PY_VERSION_HEX >= 0x03090000
    PyInterpreterState* current = PyInterpreterState_Get();
#else
    PyInterpreterState* current = PyThreadState_Get()->interp;
#endif
    if (current != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "vantrel_video cannot be imported in a sub-interpreter; import it in the "
                        "main interpreter");
        return nullptr;
    }
    return vv_pybind11_init_vantrel_video();
}
