// SPDX-License-Identifier: MIT
// Module initialisation: the log bridge first, then the classes in their fixed order, each
// name appended to __all__.
#include "py/registry.hpp"

namespace py = pybind11;
using namespace vv::bindings;

PYBIND11_MODULE(vantrel_video, m) {
    // Function signatures come from our own "name(args)\n--\n\n" docstrings.
    py::options options;
    options.disable_function_signatures();

    install_log_bridge(m);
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
    add(register_codec, "Codec");
    add(register_encoder_profile, "EncoderProfile");
    add(register_image_format, "ImageFormat");
    add(register_flip_mode, "FlipMode");
    add(register_src, "Src");
    add(register_sink, "Sink");
    add(register_h264_encoder, "h264_encoder");
    m.attr("__all__") = all;
}
