// SPDX-License-Identifier: MIT
// Text forms of sources and sinks as the startup summary prints them: every source variant,
// Some/None, quoting and escapes, sink kind names and descriptions.
#include "args/text_form.hpp"
#include "args/url_redact.hpp"

#include <gtest/gtest.h>
#include <string>

namespace vv::args {
namespace {

using namespace std::string_literals;

struct SrcCase {
    Src src;
    std::string text;
};

TEST(SrcTextForm, PrintsVariantAndFieldsInOrder_ForEveryVariant) {
    const SrcCase cases[] = {
        {src::Test{}, "Test"},
        {src::Camera{0, std::nullopt}, "Camera { device_index: 0, resolution: None }"},
        {src::Camera{2, Resolution{1280, 720}},
         "Camera { device_index: 2, resolution: Some(Resolution { width: 1280, height: 720 }) }"},
        {src::Rtsp{"rtsp://127.0.0.1:8554/cam"}, "RTSP { url: \"rtsp://127.0.0.1:8554/cam\" }"},
        {src::UdpRtp{5000}, "UdpRtp { port: 5000 }"},
        {src::UdpMpegTs{65535}, "UdpMpegTs { port: 65535 }"},
        {src::Custom{"videotestsrc ! x264enc"},
         "Custom { description: \"videotestsrc ! x264enc\" }"},
        {src::App{640, 480, "RGB", true},
         "App { width: 640, height: 480, format: \"RGB\", auto_timestamp: true }"},
        {src::App{1, 2, "", false},
         "App { width: 1, height: 2, format: \"\", auto_timestamp: false }"},
        {src::AppEncoded{Codec::H264}, "AppEncoded { codec: H264 }"},
        {src::AppEncoded{Codec::AV1}, "AppEncoded { codec: AV1 }"},
        {src::AppImage{ImageFormat::Png}, "AppImage { format: Png }"},
        {src::AppImage{ImageFormat::Jpeg}, "AppImage { format: Jpeg }"},
        {src::File{"/tmp/in.mp4", std::nullopt},
         "File { location: \"/tmp/in.mp4\", start_ns: None }"},
        {src::File{"a", 18446744073709551615ull},
         "File { location: \"a\", start_ns: Some(18446744073709551615) }"},
        {src::Images{"/srv/frames", 30, 5},
         "Images { path: \"/srv/frames\", fps: 30, start_ns: Some(5) }"},
        {src::Images{"d", 0, std::nullopt}, "Images { path: \"d\", fps: 0, start_ns: None }"},
        {src::Display{0}, "Display { monitor_index: 0 }"},
        {src::Display{4294967295u}, "Display { monitor_index: 4294967295 }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(src_text_form(c.src), c.text);
    }
}

TEST(SrcTextForm, NamesEveryVariantAsDeclared) {
    const Src sources[] = {src::Test{},      src::Camera{}, src::Rtsp{},   src::UdpRtp{},
                           src::UdpMpegTs{}, src::Custom{}, src::App{},    src::AppEncoded{},
                           src::AppImage{},  src::File{},   src::Images{}, src::Display{}};
    const char* names[] = {"Test", "Camera",     "RTSP",     "UdpRtp", "UdpMpegTs", "Custom",
                           "App",  "AppEncoded", "AppImage", "File",   "Images",    "Display"};
    for (std::size_t i = 0; i < std::size(sources); ++i) {
        EXPECT_STREQ(src_variant_name(sources[i]), names[i]);
        EXPECT_EQ(src_text_form(sources[i]).rfind(names[i], 0), 0u) << names[i];
    }
}

struct QuoteCase {
    std::string input;
    std::string quoted;
};

TEST(Quoted, EscapesQuoteBackslashAndControls_KeepsPrintableUnicode) {
    const QuoteCase cases[] = {
        {"", "\"\""},
        {"plain text", "\"plain text\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\frames\\", "\"C:\\\\frames\\\\\""},
        {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
        {"nul\0end"s, "\"nul\\0end\""},
        {"it's", "\"it's\""},
        {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
        {"\u0085", "\"\\u{85}\""},                      // C1 control
        {"a\u200bb\ufeff", "\"a\\u{200b}b\\u{feff}\""}, // invisible format characters
        {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
        // Stray lead bytes stand alone: what follows them is escaped as ever.
        {"\xC3\"", "\"\xC3\\\"\""},
        {"\xE2\n\x01", "\"\xE2\\n\\u{1}\""},
        {"\xFF\0\0\0"s, "\"\xFF\\0\\0\\0\""},
        {"\xF0\x9F\x98\"", "\"\xF0\\u{9f}\\u{98}\\\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quoted);
        // Qualified: with a std::string argument, ADL would also find std::quoted.
        EXPECT_EQ(args::quoted(c.input), c.quoted);
    }
}

TEST(SrcTextForm, QuotesAndEscapesTextFields) {
    EXPECT_EQ(src_text_form(src::Custom{"a \"b\"\n"}),
              "Custom { description: \"a \\\"b\\\"\\n\" }");
    EXPECT_EQ(src_text_form(src::Images{"x\\y\t", 1, std::nullopt}),
              "Images { path: \"x\\\\y\\t\", fps: 1, start_ns: None }");
}

struct SinkCase {
    Sink sink;
    const char* kind; // nullptr: no kind name
    std::string description;
};

TEST(SinkText, KindNamesAndDescriptions_ForEveryVariant) {
    const SinkCase cases[] = {
        {sink::Whip{"http://127.0.0.1:8080/whip", "tok", std::nullopt, {}, false}, nullptr,
         "http://127.0.0.1:8080/whip"},
        {sink::UdpRtp{"127.0.0.1", 5000}, "udp-rtp", "udp-rtp"},
        {sink::UdpMpegTs{"127.0.0.1", 5001}, "udp-mpegts", "udp-mpegts"},
        {sink::File{"/tmp/out.mov"}, nullptr, "/tmp/out.mov"},
        {sink::Fake{}, "fake", "fake"},
        {sink::Display{}, "display", "display"},
        {sink::App{"GRAY8"}, "app", "app"},
        {sink::AppEncoded{}, "app-encoded", "app-encoded"},
        // Credentials in the endpoint URL are shown as the token would be: not at all.
        {sink::Whip{"https://user:pw@example.test/whip?access_token=s3cr3t&room=1#x",
                    std::nullopt,
                    std::nullopt,
                    {},
                    false},
         nullptr, "https://[redacted]@example.test/whip?access_token=[redacted]&room=[redacted]#x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        if (c.kind == nullptr)
            EXPECT_EQ(sink_kind_name(c.sink), nullptr);
        else
            EXPECT_STREQ(sink_kind_name(c.sink), c.kind);
        EXPECT_EQ(sink_description(c.sink), c.description);
    }
}

struct RedactUrlCase {
    const char* url;
    const char* shown;
};

TEST(RedactUrl, CredentialsAndQueryValuesAreHidden) {
    const RedactUrlCase cases[] = {
        {"http://127.0.0.1:8080/whip", "http://127.0.0.1:8080/whip"},
        {"http://u:p@host:1/x", "http://[redacted]@host:1/x"},
        {"http://u@host", "http://[redacted]@host"},
        {"https://host/whip?token", "https://host/whip?[redacted]"},
        {"https://host/whip?a=1&&b=", "https://host/whip?a=[redacted]&&b=[redacted]"},
        // An '@' after the authority is no user information.
        {"https://host/p@th?x=@", "https://host/p@th?x=[redacted]"},
        {"https://host?k=v", "https://host?k=[redacted]"},
        {"not a url", "not a url"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.shown) << c.url;
}

} // namespace
} // namespace vv::args
