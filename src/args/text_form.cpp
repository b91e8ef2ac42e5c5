// SPDX-License-Identifier: MIT
// Text forms of sources and sinks for the startup summary and log lines.
#include "args/text_form.hpp"

#include "args/url_redact.hpp"
#include "common/overloaded.hpp"

#include <cstdio>
#include <type_traits>

namespace vv::args {

namespace {

using common::Overloaded;

// Characters shown as \u{..}: controls and invisible format characters.
bool needs_unicode_escape(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
           c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

std::string hex_escape(char32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    return buf;
}

std::string opt_u64(const std::optional<std::uint64_t>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

} // namespace

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        auto b0 = static_cast<unsigned char>(s[i]);
        char32_t c = b0;
        std::size_t len = 1;
        if (b0 >= 0xC0) {
            len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
            if (i + len > s.size()) len = 1;
            // Only continuation bytes belong to the sequence: a quote, backslash or control
            // after a stray lead byte is escaped like any other (texts from peers can be any
            // bytes).
            for (std::size_t k = 1; k < len; ++k)
                if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) len = 1;
            if (len > 1) {
                c = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
                for (std::size_t k = 1; k < len; ++k)
                    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
            }
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (needs_unicode_escape(c))
                out += hex_escape(c);
            else
                out.append(s.substr(i, len));
        }
        i += len;
    }
    return out + "\"";
}

const char* src_variant_name(const Src& s) {
    static constexpr const char* kNames[] = {
        "Test",       "Camera",   "RTSP", "UdpRtp", "UdpMpegTs", "Custom", "App",
        "AppEncoded", "AppImage", "File", "Images", "Display",   "Whep"};
    return kNames[s.index()];
}

std::string src_text_form(const Src& s) {
    std::string fields = std::visit(
        Overloaded{
            [](const src::Test&) { return std::string(); },
            [](const src::Camera& c) {
                std::string r =
                    c.resolution
                        ? "Some(Resolution { width: " + std::to_string(c.resolution->width) +
                              ", height: " + std::to_string(c.resolution->height) + " })"
                        : "None";
                return "device_index: " + std::to_string(c.device_index) + ", resolution: " + r;
            },
            [](const src::Rtsp& r) { return "url: " + quoted(r.url); },
            [](const src::UdpRtp& u) { return "port: " + std::to_string(u.port); },
            [](const src::UdpMpegTs& u) { return "port: " + std::to_string(u.port); },
            [](const src::Custom& c) { return "description: " + quoted(c.description); },
            [](const src::App& a) {
                return "width: " + std::to_string(a.width) +
                       ", height: " + std::to_string(a.height) + ", format: " + quoted(a.format) +
                       ", auto_timestamp: " + (a.auto_timestamp ? "true" : "false");
            },
            [](const src::AppEncoded& a) { return std::string("codec: ") + member_name(a.codec); },
            [](const src::AppImage& a) { return std::string("format: ") + member_name(a.format); },
            [](const src::File& f) {
                return "location: " + quoted(f.location) + ", start_ns: " + opt_u64(f.start_ns);
            },
            [](const src::Images& i) {
                return "path: " + quoted(i.path) + ", fps: " + std::to_string(i.fps) +
                       ", start_ns: " + opt_u64(i.start_ns);
            },
            [](const src::Display& d) {
                return "monitor_index: " + std::to_string(d.monitor_index);
            },
            // The token and the TURN credentials never show; the URL's own credentials neither.
            [](const src::Whep& w) { return "endpoint: " + quoted(redact_url(w.endpoint)); },
        },
        s);
    std::string name = src_variant_name(s);
    return fields.empty() ? name : name + " { " + fields + " }";
}

const char* src_short_kind(const Src& s) {
    return std::visit(Overloaded{
                          [](const src::Test&) { return "Test"; },
                          [](const src::Camera&) { return "Camera"; },
                          [](const src::Rtsp&) { return "RTSP"; },
                          [](const src::UdpRtp&) { return "UDP"; },
                          [](const src::UdpMpegTs&) { return "UDP"; },
                          [](const src::Custom&) { return "Source"; },
                          [](const src::App&) { return "App"; },
                          [](const src::AppEncoded&) { return "App"; },
                          [](const src::AppImage&) { return "App"; },
                          [](const src::File&) { return "File"; },
                          [](const src::Images&) { return "Images"; },
                          [](const src::Display&) { return "Display"; },
                          [](const src::Whep&) { return "WHEP"; },
                      },
                      s);
}

const char* sink_kind_name(const Sink& s) {
    return std::visit(Overloaded{
                          [](const sink::Whip&) -> const char* { return nullptr; },
                          [](const sink::UdpRtp&) -> const char* { return "udp-rtp"; },
                          [](const sink::UdpMpegTs&) -> const char* { return "udp-mpegts"; },
                          [](const sink::File&) -> const char* { return nullptr; },
                          [](const sink::Fake&) -> const char* { return "fake"; },
                          [](const sink::Display&) -> const char* { return "display"; },
                          [](const sink::App&) -> const char* { return "app"; },
                          [](const sink::AppEncoded&) -> const char* { return "app-encoded"; },
                      },
                      s);
}

std::string sink_description(const Sink& s) {
    // Shown in the startup line: credentials in the URL are as secret as the token.
    if (auto* w = std::get_if<sink::Whip>(&s)) return redact_url(w->endpoint);
    if (auto* f = std::get_if<sink::File>(&s)) return f->location;
    return sink_kind_name(s);
}

} // namespace vv::args
