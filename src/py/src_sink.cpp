// SPDX-License-Identifier: MIT
// The classes Src and Sink: no constructor, one static method per variant, each converting its
// arguments into the core's variant. Registered at import; used with the GIL held.
#include "args/resolution.hpp"
#include "pipeline/source/app.hpp"
#include "py/registry.hpp"
#include "py/value_classes.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace vv::bindings {

namespace {

// A factory's docstring followed by what every factory with arguments raises.
std::string args_doc(const char* text) {
    return std::string(text) +
           "Raises TypeError or OverflowError for arguments of the wrong type or range, and "
           "ValueError for a text containing a NUL character.";
}

std::optional<std::string> to_opt_text(py::handle h, const char* name) {
    if (h.is_none()) return std::nullopt;
    return to_text(h, name);
}

std::optional<std::uint64_t> to_opt_u64(py::handle h, const char* name) {
    if (h.is_none()) return std::nullopt;
    return to_u64(h, name);
}

// A raw video format name for the application source and sink: ValueError otherwise.
void check_raw_format(const std::string& format) {
    if (!pipeline::is_raw_video_format(format))
        throw py::value_error("argument 'format': '" + format +
                              "' is not a raw video format GStreamer knows (e.g. \"RGB\", "
                              "\"I420\", \"NV12\")");
}

PySrc camera(py::handle device_index, py::handle resolution) {
    args::src::Camera c;
    c.device_index = to_u32(device_index, "device_index");
    if (auto text = to_opt_text(resolution, "resolution")) {
        auto parsed = args::parse_resolution(*text);
        // The parse message is the whole text of the error.
        if (!parsed) throw std::runtime_error(parsed.error());
        c.resolution = *parsed;
    }
    return {c};
}

PySrc app(py::handle width, py::handle height, py::handle format, py::handle auto_timestamp) {
    args::src::App a;
    a.width = to_u32(width, "width");
    a.height = to_u32(height, "height");
    a.format = to_text(format, "format");
    // Refused here rather than when the stream can never negotiate them.
    for (auto [value, name] : {std::pair{a.width, "width"}, std::pair{a.height, "height"}})
        if (value == 0)
            throw py::value_error(std::string("argument '") + name + "': must be at least 1");
    check_raw_format(a.format);
    a.auto_timestamp = to_bool(auto_timestamp, "auto_timestamp");
    return {a};
}

PySrc file(py::handle location, py::handle start_ns) {
    args::src::File f;
    f.location = to_text(location, "location");
    f.start_ns = to_opt_u64(start_ns, "start_ns");
    return {f};
}

PySrc images(py::handle path, py::handle fps, py::handle start_ns) {
    args::src::Images i;
    i.path = to_text(path, "path");
    i.fps = to_u32(fps, "fps");
    i.start_ns = to_opt_u64(start_ns, "start_ns");
    return {i};
}

// The arguments of a WebRTC endpoint, shared by the WHIP sink and the WHEP source.
void fill_endpoint(args::WebRtcEndpoint& w, py::handle endpoint, py::handle token,
                   py::handle stun_server, py::handle ice_servers, py::handle relay_only) {
    w.endpoint = to_text(endpoint, "endpoint");
    w.token = to_opt_text(token, "token");
    w.stun_server = to_opt_text(stun_server, "stun_server");
    if (!ice_servers.is_none()) {
        if (!py::isinstance<py::list>(ice_servers) && !py::isinstance<py::tuple>(ice_servers))
            raise_cannot_convert(ice_servers, "ice_servers", "list of IceServer");
        for (auto item : ice_servers) w.ice_servers.push_back(to_ice_server(item, "ice_servers"));
    }
    w.relay_only = to_bool(relay_only, "relay_only");
}

PySink whip(py::handle endpoint, py::handle token, py::handle stun_server, py::handle ice_servers,
            py::handle relay_only) {
    args::sink::Whip w;
    fill_endpoint(w, endpoint, token, stun_server, ice_servers, relay_only);
    return {w};
}

PySrc whep(py::handle endpoint, py::handle token, py::handle stun_server, py::handle ice_servers,
           py::handle relay_only) {
    args::src::Whep w;
    fill_endpoint(w, endpoint, token, stun_server, ice_servers, relay_only);
    return {w};
}

// The (host, port) sinks share one shape.
template <class S> PySink host_port(py::handle host, py::handle port) {
    S s;
    s.host = to_text(host, "host");
    s.port = to_u16(port, "port");
    return {s};
}

} // namespace

void register_src(py::module_& m) {
    using namespace args::src;
    py::class_<PySrc> cls(m, "Src",
                          "Where the video of a stream comes from; made only by the static "
                          "methods (calling Src raises TypeError).");
    refuse_construction(cls, "Src");
    cls.def_static(
        "test", [] { return PySrc{Test{}}; },
        "test()\n--\n\nA generated test pattern (GStreamer's videotestsrc).");
    cls.def_static("camera", &camera, py::arg("device_index") = 0,
                   py::arg("resolution") = py::none(),
                   args_doc("camera(device_index=0, resolution=None)\n--\n\n"
                            "A camera by index, optionally at a WIDTHxHEIGHT resolution in "
                            "pixels.\nRaises RuntimeError for a resolution that cannot be "
                            "parsed. ")
                       .c_str());
    cls.def_static(
        "rtsp", [](py::handle url) { return PySrc{Rtsp{to_text(url, "url")}}; }, py::arg("url"),
        args_doc("rtsp(url)\n--\n\nAn RTSP stream at url.\n").c_str());
    cls.def_static(
        "udp_rtp", [](py::handle port) { return PySrc{UdpRtp{to_u16(port, "port")}}; },
        py::arg("port"),
        args_doc("udp_rtp(port)\n--\n\nRTP packets received on a UDP port, and the sender's "
                 "RTCP reports on port + 1 when that port is free.\n")
            .c_str());
    cls.def_static(
        "udp_mpegts", [](py::handle port) { return PySrc{UdpMpegTs{to_u16(port, "port")}}; },
        py::arg("port"),
        args_doc("udp_mpegts(port)\n--\n\nMPEG-TS received on a UDP port.\n").c_str());
    cls.def_static(
        "custom",
        [](py::handle description) { return PySrc{Custom{to_text(description, "description")}}; },
        py::arg("description"),
        args_doc("custom(description)\n--\n\n"
                 "A GStreamer launch description producing encoded video.\n")
            .c_str());
    cls.def_static("app", &app, py::arg("width"), py::arg("height"), py::arg("format") = "RGB",
                   py::arg("auto_timestamp") = true,
                   args_doc("app(width, height, format=\"RGB\", auto_timestamp=True)\n--\n\n"
                            "Raw frames of width x height pixels in a GStreamer format, pushed "
                            "from Python with Stream.send_frame or Stream.send_buffer; "
                            "auto_timestamp lets GStreamer stamp frames sent without "
                            "timestamp_ns.\nRaises ValueError for a width or height of 0 or a "
                            "format that is not a raw video format GStreamer knows. ")
                       .c_str());
    cls.def_static(
        "app_encoded",
        [](py::handle codec) {
            // None asks for the default codec.
            AppEncoded a;
            if (!codec.is_none()) a.codec = enum_from_py<args::Codec>(codec, "codec");
            return PySrc{a};
        },
        py::arg("codec") = py::none(),
        args_doc("app_encoded(codec=None)\n--\n\n"
                 "Encoded frames pushed from Python with Stream.send_encoded; None means "
                 "H.264.\n")
            .c_str());
    cls.def_static(
        "app_image",
        [](py::handle format) {
            return PySrc{AppImage{enum_from_py<args::ImageFormat>(format, "format")}};
        },
        py::arg("format"),
        args_doc("app_image(format)\n--\n\n"
                 "Single encoded images (an ImageFormat) pushed from Python with "
                 "Stream.send_frame.\n")
            .c_str());
    cls.def_static("file", &file, py::arg("location"), py::arg("start_ns") = py::none(),
                   args_doc("file(location, start_ns=None)\n--\n\n"
                            "A media file; start_ns sets the capture time of its first frame "
                            "in ns since the Unix epoch.\n")
                       .c_str());
    cls.def_static("images", &images, py::arg("path"), py::arg("fps"),
                   py::arg("start_ns") = py::none(),
                   args_doc("images(path, fps, start_ns=None)\n--\n\n"
                            "A directory of still images played at fps frames per second; "
                            "start_ns sets the capture time of the first in ns since the Unix "
                            "epoch.\n")
                       .c_str());
    cls.def_static(
        "display",
        [](py::handle monitor_index) {
            return PySrc{Display{to_u32(monitor_index, "monitor_index")}};
        },
        py::arg("monitor_index") = 0,
        args_doc("display(monitor_index=0)\n--\n\nScreen capture of a monitor by index.\n")
            .c_str());
    cls.def_static("whep", &whep, py::arg("endpoint"), py::arg("token") = py::none(),
                   py::arg("stun_server") = py::none(), py::arg("ice_servers") = py::none(),
                   py::arg("relay_only") = false,
                   args_doc("whep(endpoint, token=None, stun_server=None, ice_servers=None, "
                            "relay_only=False)\n--\n\n"
                            "WebRTC video (H.264) received from a WHEP endpoint URL, with an "
                            "optional bearer token, STUN server (\"stun://host:port\") and list "
                            "of IceServer; relay_only gathers relay (TURN) candidates only. "
                            "open() sets up the session; close() ends it.\n")
                       .c_str());
}

void register_sink(py::module_& m) {
    using namespace args::sink;
    py::class_<PySink> cls(m, "Sink",
                           "Where the video of a stream goes; made only by the static methods "
                           "(calling Sink raises TypeError).");
    refuse_construction(cls, "Sink");
    cls.def_static("whip", &whip, py::arg("endpoint"), py::arg("token") = py::none(),
                   py::arg("stun_server") = py::none(), py::arg("ice_servers") = py::none(),
                   py::arg("relay_only") = false,
                   args_doc("whip(endpoint, token=None, stun_server=None, ice_servers=None, "
                            "relay_only=False)\n--\n\n"
                            "WebRTC publishing to a WHIP endpoint URL, with an optional bearer "
                            "token, STUN server (\"stun://host:port\") and list of IceServer; "
                            "relay_only gathers relay (TURN) candidates only. TURN servers the "
                            "endpoint names in Link headers are used as well.\n")
                       .c_str());
    cls.def_static("udp_rtp", &host_port<UdpRtp>, py::arg("host"), py::arg("port"),
                   args_doc("udp_rtp(host, port)\n--\n\n"
                            "RTP over UDP to host:port (RTCP on port + 1 for live sources).\n")
                       .c_str());
    cls.def_static(
        "udp_mpegts", &host_port<UdpMpegTs>, py::arg("host"), py::arg("port"),
        args_doc("udp_mpegts(host, port)\n--\n\nMPEG-TS over UDP to host:port.\n").c_str());
    cls.def_static(
        "file", [](py::handle location) { return PySink{File{to_text(location, "location")}}; },
        py::arg("location"),
        args_doc("file(location)\n--\n\n"
                 "A QuickTime file at location, finished when the stream closes.\n")
            .c_str());
    cls.def_static("fake", [] { return PySink{Fake{}}; }, "fake()\n--\n\nDiscards the video.");
    cls.def_static(
        "display", [] { return PySink{Display{}}; },
        "display()\n--\n\nShows the video in an on-screen window.");
    cls.def_static(
        "app", [](py::handle format) { return PySink{App{to_text(format, "format")}}; },
        py::arg("format") = "RGB",
        args_doc("app(format=\"RGB\")\n--\n\n"
                 "Raw frames in a GStreamer format, pulled from Python with Stream.recv_frame "
                 "(the newest frame; older ones are dropped).\n")
            .c_str());
    cls.def_static(
        "app_encoded", [] { return PySink{AppEncoded{}}; },
        "app_encoded()\n--\n\nEncoded access units pulled from Python with "
        "Stream.recv_encoded, in order and without dropping.");
}

} // namespace vv::bindings
