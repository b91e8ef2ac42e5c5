// SPDX-License-Identifier: MIT
// Plain values describing a stream: sources, sinks, options and enumerations.
// No GStreamer here; src/py converts Python objects into these.
#pragma once

#include "args/ice_server.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vv::args {

enum class Codec : std::uint8_t { H264 = 0, H265 = 1, AV1 = 2 };
enum class FlipMode : std::uint8_t {
    Horizontal = 0,
    Vertical = 1,
    Rotate90 = 2,
    Rotate180 = 3,
    Rotate270 = 4
};
enum class ImageFormat : std::uint8_t { Jpeg = 0, Png = 1 };
enum class EncoderProfile : std::uint8_t { LowLatency = 0, Balanced = 1, HighQuality = 2 };

// Bare member names ("H264", "Rotate90", "LowLatency").
const char* member_name(Codec c);
const char* member_name(FlipMode f);
const char* member_name(ImageFormat f);
const char* member_name(EncoderProfile p);

struct Resolution {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Resolution&) const = default;
};

struct Crop {
    std::uint32_t top = 0, bottom = 0, left = 0, right = 0;
    bool operator==(const Crop&) const = default;
};

struct ReconnectOptions {
    double retry_delay_s = 2.0;
    std::optional<std::uint32_t> max_retries;
    double disconnect_grace_s = 2.0;
};

struct StreamOptions {
    Codec codec = Codec::H264;
    std::uint32_t bitrate = 4000;
    std::optional<std::string> resolution;
    bool overlay = false;
    std::optional<std::uint32_t> fps;
    std::uint32_t keyframe_interval = 30;
    std::optional<FlipMode> flip;
    std::optional<Crop> crop;
    std::optional<ReconnectOptions> reconnect;
    bool transcode = false;
    bool congestion_control = true;
    EncoderProfile encoder_profile = EncoderProfile::LowLatency;
};

// One end of a WebRTC session signalled over HTTP (WHIP or WHEP): the endpoint, its bearer token
// and the ICE configuration used to reach it.
struct WebRtcEndpoint {
    std::string endpoint;
    std::optional<std::string> token;
    std::optional<std::string> stun_server;
    std::vector<IceServer> ice_servers; // checked when given (parse_ice_server)
    bool relay_only = false;            // gather relay candidates only
};

namespace src {
struct Test {};
struct Camera {
    std::uint32_t device_index = 0;
    std::optional<Resolution> resolution;
};
struct Rtsp {
    std::string url;
};
struct UdpRtp {
    std::uint16_t port = 0;
};
struct UdpMpegTs {
    std::uint16_t port = 0;
};
struct Custom {
    std::string description;
};
struct App {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string format = "RGB";
    bool auto_timestamp = true;
};
struct AppEncoded {
    Codec codec = Codec::H264;
};
struct AppImage {
    ImageFormat format = ImageFormat::Jpeg;
};
struct File {
    std::string location;
    std::optional<std::uint64_t> start_ns;
};
struct Images {
    std::string path;
    std::uint32_t fps = 0;
    std::optional<std::uint64_t> start_ns;
};
struct Display {
    std::uint32_t monitor_index = 0;
};
// Video received over WebRTC from a WHEP endpoint.
struct Whep : WebRtcEndpoint {};
} // namespace src

// Declaration order matters: it is the variant order of the Python API.
using Src = std::variant<src::Test, src::Camera, src::Rtsp, src::UdpRtp, src::UdpMpegTs,
                         src::Custom, src::App, src::AppEncoded, src::AppImage, src::File,
                         src::Images, src::Display, src::Whep>;

namespace sink {
using Whip = WebRtcEndpoint;
struct UdpRtp {
    std::string host;
    std::uint16_t port = 0;
};
struct UdpMpegTs {
    std::string host;
    std::uint16_t port = 0;
};
struct File {
    std::string location;
};
struct Fake {};
struct Display {};
struct App {
    std::string format = "RGB";
};
struct AppEncoded {};
} // namespace sink

using Sink = std::variant<sink::Whip, sink::UdpRtp, sink::UdpMpegTs, sink::File, sink::Fake,
                          sink::Display, sink::App, sink::AppEncoded>;

// A `Stream`'s sink argument: one sink, or a list (never of length one once stored).
using SinkSpec = std::variant<Sink, std::vector<Sink>>;

// Decoded video leaves the source (test, camera, app, app image, file, images, display).
bool is_raw_source(const Src& s);
// Every source but a file or an image directory.
bool is_live(const Src& s);
// Frames come from Python: raw, encoded or image application source.
bool is_app_source(const Src& s);

template <class T, class V> bool holds(const V& v) { return std::holds_alternative<T>(v); }

} // namespace vv::args
