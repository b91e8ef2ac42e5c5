// SPDX-License-Identifier: MIT
// The checks behind the input guards, on hand-made units: RTP payload types the depayloaders
// refuse, NAL framing the parsers end the stream over, whole and damaged PNG and JPEG images, and
// caps a decoder cannot be opened with. Pure functions, run on the test thread.
#include "common/gst_ref.hpp"
#include "pipeline/input_guard.hpp"

#include <cstdint>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace vv::pipeline {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Verdict = AnnexBCheck::Verdict;

Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

struct PayloadCase {
    const char* payload;
    args::Codec codec;
    bool usable;
};

TEST(RtpPayloadGuard, RefusesThePacketTypesADepayloaderEndsTheStreamOver) {
    using args::Codec;
    const PayloadCase cases[] = {
        {"", Codec::H264, true},        // empty: the depayloader skips it itself
        {"6588", Codec::H264, true},    // IDR slice
        {"7c85aa", Codec::H264, true},  // FU-A start
        {"7c", Codec::H264, false},     // FU-A without its FU header
        {"7d85", Codec::H264, true},    // FU-B
        {"780005", Codec::H264, true},  // STAP-A
        {"7a0102", Codec::H264, false}, // MTAP16
        {"7b0102", Codec::H264, false}, // MTAP24
        {"60aa", Codec::H264, false},   // type 0, undefined
        {"7eaa", Codec::H264, false},   // type 30, undefined
        {"ffaa", Codec::H264, false},   // type 31, undefined
        {"2601aa", Codec::H265, true},  // IDR_W_RADL
        {"26", Codec::H265, false},     // half a payload header
        {"6201", Codec::H265, false},   // FU without its FU header
        {"620193", Codec::H265, true},  // FU
        {"6001aa", Codec::H265, true},  // aggregation packet
        {"6401aa", Codec::H265, false}, // PACI
        {"7a0102", Codec::AV1, true},   // not NAL based: nothing to check
    };
    for (const auto& c : cases) {
        const Bytes p = hex(c.payload);
        EXPECT_EQ(rtp_payload_usable(p, c.codec), c.usable) << c.payload;
    }
}

// An RTP packet with payload type 96: `first` is its first byte (version, P, X, CSRC count),
// then `csrcs` CSRC words, then `rest` (extension block, payload, padding) as hex.
Bytes rtp(std::uint8_t first, int csrcs, std::string_view rest) {
    Bytes p = {first, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
    for (int i = 0; i < csrcs * 4; ++i) p.push_back(0xC5);
    const Bytes tail = hex(rest);
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
}

struct ExtensionCase {
    const char* name;
    Bytes packet;
    RtpExtensionShape shape;
};

TEST(RtpExtensionGuard, WalksTheBlockAndEveryElementOfBothForms) {
    using S = RtpExtensionShape;
    const ExtensionCase cases[] = {
        {"no extension", rtp(0x80, 0, "4188"), S::None},
        {"not RTP", Bytes{0x90, 96, 0}, S::None},
        {"version 1", rtp(0x50, 0, "bede00014100000041"), S::None},
        // One-byte form: ID 1 with 8 bytes (the capture time), padding, ID 15 ending the walk.
        {"one-byte capture time", rtp(0x90, 0, "bede00031700010203040506070000004188"), S::Sound},
        {"one-byte with CSRCs", rtp(0x92, 2, "bede0001100000004188"), S::Sound},
        {"one-byte padding only", rtp(0x90, 0, "bede0001000000004188"), S::Sound},
        {"one-byte ID 15 ends the walk", rtp(0x90, 0, "bede0001f0ffffff4188"), S::Sound},
        {"empty block", rtp(0x90, 0, "bede00004188"), S::Sound},
        {"other profile", rtp(0x90, 0, "abcd0001ffffffff4188"), S::Sound},
        {"two-byte form", rtp(0x90, 0, "10000002010400010203000041"), S::Sound},
        {"two-byte zero-length element", rtp(0x90, 0, "100f0001030000004188"), S::Sound},
        // An element that runs past its block (the hostile row), in each form.
        {"one-byte element past its block", rtp(0x90, 0, "bede00011f0102034188"), S::Malformed},
        {"one-byte element header last", rtp(0x90, 0, "bede0001000000314188"), S::Malformed},
        {"two-byte element past its block", rtp(0x90, 0, "100000010109aabb4188"), S::Malformed},
        {"two-byte header cut by the block", rtp(0x90, 0, "10000001000000014188"), S::Malformed},
        // A block that runs past the packet, or into its padding, or a header cut short.
        {"block past the packet", rtp(0x90, 0, "bedeffff0102030405"), S::Malformed},
        {"block header cut", rtp(0x90, 0, "bede"), S::Malformed},
        {"block past the CSRCs' end", rtp(0x9F, 0, "bede0000"), S::Malformed},
        {"block into the padding", rtp(0xB0, 0, "bede00010000000002"), S::Malformed},
        {"padding count zero", rtp(0xB0, 0, "bede0000418800"), S::Malformed},
        {"block before the padding", rtp(0xB0, 0, "bede000110000000418801"), S::Sound},
    };
    for (const auto& c : cases) EXPECT_EQ(rtp_extension_shape(c.packet), c.shape) << c.name;
}

// The guard on a real pad: sound extensions are stripped (payload and padding kept byte for
// byte, CSRCs kept, X bit cleared, timestamps kept), malformed ones dropped, plain packets kept.
TEST(RtpExtensionGuard, StripsSoundExtensionsAndDropsMalformedOnes) {
    gst_init(nullptr, nullptr);
    auto pipeline = common::Ref<GstElement>::sink(gst_parse_launch(
        "appsrc name=in caps=application/x-rtp format=time ! identity name=guarded ! "
        "appsink name=out sync=false",
        nullptr));
    ASSERT_TRUE(pipeline);
    auto bin = GST_BIN(pipeline.get());
    auto guarded = common::Ref<GstElement>::adopt(gst_bin_get_by_name(bin, "guarded"));
    auto in = common::Ref<GstElement>::adopt(gst_bin_get_by_name(bin, "in"));
    auto out = common::Ref<GstElement>::adopt(gst_bin_get_by_name(bin, "out"));
    add_rtp_payload_guard(guarded.get(), args::Codec::H264);
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    struct Case {
        const char* name;
        Bytes in;
        Bytes out; // empty: dropped
    };
    const Case cases[] = {
        {"plain", rtp(0x80, 0, "4188"), rtp(0x80, 0, "4188")},
        {"capture time", rtp(0x90, 0, "bede000317000102030405060700000041889a"),
         rtp(0x80, 0, "41889a")},
        {"CSRCs and padding", rtp(0xB2, 2, "10000001010100004188aa0002"),
         rtp(0xA2, 2, "4188aa0002")},
        {"element past its block", rtp(0x90, 0, "bede00011f01020341"), {}},
        {"unusable payload",
         rtp(0x90, 0,
             "bede000110000000"
             "7c"),
         {}},
    };
    for (const auto& c : cases) {
        GstBuffer* buffer = gst_buffer_new_memdup(c.in.data(), c.in.size());
        GST_BUFFER_PTS(buffer) = 42 * GST_MSECOND;
        ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(in.get()), buffer),
                  GST_FLOW_OK); // transfer full
        auto sample = common::Ref<GstSample>::adopt(
            gst_app_sink_try_pull_sample(GST_APP_SINK(out.get()), 200 * GST_MSECOND));
        if (c.out.empty()) {
            EXPECT_FALSE(sample) << c.name << ": should have been dropped";
            continue;
        }
        ASSERT_TRUE(sample) << c.name;
        GstBuffer* got = gst_sample_get_buffer(sample.get());
        Bytes bytes(gst_buffer_get_size(got));
        gst_buffer_extract(got, 0, bytes.data(), bytes.size());
        EXPECT_EQ(bytes, c.out) << c.name;
        EXPECT_EQ(GST_BUFFER_PTS(got), 42 * GST_MSECOND) << c.name;
    }
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
}

struct AnnexBCase {
    const char* data;
    args::Codec codec;
    Verdict verdict;
    const char* sound; // Trim only
};

TEST(AnnexBGuard, KeepsSoundStreamsAndTrimsOrDropsBrokenFraming) {
    using args::Codec;
    const AnnexBCase cases[] = {
        // Sound access units pass as they are, leading zeros and three-byte prefixes included.
        {"00000001674d0000000168ee00000165888400", Codec::H264, Verdict::Keep, ""},
        {"0000000001658884", Codec::H264, Verdict::Keep, ""},
        {"000001658884000000010a000000010b", Codec::H264, Verdict::Keep, ""},
        // End of sequence followed by bytes without a start code: cut to its header.
        {"00000001658884000000010aabab", Codec::H264, Verdict::Trim, "00000001658884000000010a"},
        // A prefix with nothing after it, a forbidden bit, a one-byte unit: left out.
        {"000000016588840000000001", Codec::H264, Verdict::Trim, "00000001658884"},
        {"00000001e58884000000016588", Codec::H264, Verdict::Trim, "000000016588"},
        {"00000001650000000141aa", Codec::H264, Verdict::Trim, "0000000141aa"},
        // Types with a three-byte header extension need all of it.
        {"000000014efd00000001658884", Codec::H264, Verdict::Trim, "00000001658884"},
        {"000000014e010203", Codec::H264, Verdict::Keep, ""},
        // Junk before the first start code goes.
        {"abcd00000001658884", Codec::H264, Verdict::Trim, "00000001658884"},
        // Nothing sound at all.
        {"", Codec::H264, Verdict::Drop, ""},
        {"0000", Codec::H264, Verdict::Drop, ""},
        {"c3a1ff7788", Codec::H264, Verdict::Drop, ""},
        {"00000001", Codec::H264, Verdict::Drop, ""},
        {"00000001ab43ae4e", Codec::H264, Verdict::Drop, ""},
        // H.265: two-byte headers; end of sequence and bitstream are exactly their header.
        {"000000014001aa000000012601bb", Codec::H265, Verdict::Keep, ""},
        {"000000012601aa00000001480100", Codec::H265, Verdict::Trim,
         "000000012601aa 0000000148 01"},
        {"000000014a01abab", Codec::H265, Verdict::Trim, "000000014a01"},
        {"0000000126", Codec::H265, Verdict::Drop, ""},
        {"000000012601", Codec::H265, Verdict::Drop, ""},
        {"00000001a601aa", Codec::H265, Verdict::Drop, ""},
        // AV1 is not a byte stream of NAL units: never touched.
        {"0000", Codec::AV1, Verdict::Keep, ""},
    };
    for (const auto& c : cases) {
        std::string want(c.sound);
        std::erase(want, ' ');
        const AnnexBCheck got = check_annexb(hex(c.data), c.codec);
        EXPECT_EQ(got.verdict, c.verdict) << c.data;
        EXPECT_EQ(got.sound, c.verdict == Verdict::Trim ? hex(want) : Bytes{}) << c.data;
    }
}

// 1x1 images made with zlib: gray, palette with and without its PLTE chunk, and damaged
// headers with correct CRCs (so that only the header rule can refuse them).
constexpr const char* kGray = "89504e470d0a1a0a0000000d49484452000000010000000108000000003a7e9b55"
                              "0000000a49444154789c636000000002000148afa471"
                              "0000000049454e44ae426082";
constexpr const char* kPalette =
    "89504e470d0a1a0a0000000d494844520000000100000001080300000028cb34bb"
    "00000003504c5445000000a77a3dda"
    "0000000a49444154789c636000000002000148afa471"
    "0000000049454e44ae426082";
constexpr const char* kPaletteWithoutPlte =
    "89504e470d0a1a0a0000000d494844520000000100000001080300000028cb34bb"
    "0000000a49444154789c636000000002000148afa4710000000049454e44ae426082";
constexpr const char* kZeroWidth =
    "89504e470d0a1a0a0000000d4948445200000000000000010800000000d5bcf06b"
    "0000000a49444154789c636000000002000148afa4710000000049454e44ae426082";
constexpr const char* kGrayDepth3 =
    "89504e470d0a1a0a0000000d49484452000000010000000103000000004daeaa44"
    "0000000a49444154789c636000000002000148afa4710000000049454e44ae426082";
constexpr const char* kNoImageData =
    "89504e470d0a1a0a0000000d49484452000000010000000108000000003a7e9b55"
    "0000000049454e44ae426082";

TEST(PngGuard, AcceptsWholeImagesOnly) {
    EXPECT_TRUE(png_complete(hex(kGray)));
    EXPECT_TRUE(png_complete(hex(kPalette)));
    Bytes trailing = hex(kGray);
    trailing.insert(trailing.end(), {'j', 'u', 'n', 'k'});
    EXPECT_TRUE(png_complete(trailing)); // nothing after IEND is read

    EXPECT_FALSE(png_complete(hex(kPaletteWithoutPlte)));
    EXPECT_FALSE(png_complete(hex(kZeroWidth)));
    EXPECT_FALSE(png_complete(hex(kGrayDepth3)));
    EXPECT_FALSE(png_complete(hex(kNoImageData)));
    EXPECT_FALSE(png_complete(Bytes{}));
    const std::string_view text = "this is not an image\n";
    EXPECT_FALSE(png_complete(Bytes(text.begin(), text.end())));
}

TEST(PngGuard, RefusesEveryTruncationAndEveryFlippedByte) {
    const Bytes whole = hex(kGray);
    for (std::size_t n = 0; n < whole.size(); ++n)
        EXPECT_FALSE(png_complete(std::span(whole).first(n))) << "cut at " << n;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        Bytes damaged = whole;
        damaged[i] ^= 0x10;
        EXPECT_FALSE(png_complete(damaged)) << "byte " << i;
    }
}

// An 8x8 image made by ffmpeg (JFIF, comment, tables, baseline frame of three components).
constexpr const char* kJpeg =
    "ffd8ffe000104a46494600010200000100010000fffe00104c61766335392e33372e31303000ffdb0043000804"
    "040404040505050505050606060606060606060606060607070708080807070706060707080808080909090808"
    "080809090a0a0a0c0c0b0b0e0e0e111114ffc4004a00010000000000000000000000000000000001010000000000"
    "0000000000000000000000100100000000000000000000000000000000110100000000000000000000000000000000"
    "ffc00011080008000803011200021200031200ffda000c03010002110311003f00000fffd9";

// Hand-made images around one baseline frame header: "{sof}" and "{head}" are replaced.
std::string jpeg_with(std::string_view head, std::string_view sof) {
    return "ffd8" + std::string(head) + std::string(sof) + "ffda000801010000 3f00" + "1234ff0056" +
           "ffd9";
}

TEST(JpegGuard, AcceptsWholeImagesOnly) {
    const std::string one_component = "ffc0000b08001000100101 1100";
    EXPECT_TRUE(jpeg_complete(hex(kJpeg)));
    Bytes trailing = hex(kJpeg);
    trailing.insert(trailing.end(), {0, 0, 'x'});
    EXPECT_TRUE(jpeg_complete(trailing)); // nothing after EOI is read
    struct Case {
        std::string image;
        bool complete;
        const char* what;
    };
    const Case cases[] = {
        {jpeg_with("", one_component), true, "one component"},
        // A thumbnail's EOI inside an APP1 segment ends nothing.
        {jpeg_with("ffe10006ffd9ffd9", one_component), true, "thumbnail"},
        {jpeg_with("", "ffc0000b08001000000101 1100"), false, "width 0"},
        {jpeg_with("", "ffc0001408001000100401110002110003110004 1100"), false, "four components"},
        {jpeg_with("", "ffc0000b08001000100101 0000"), false, "sampling factor 0"},
        {jpeg_with("", ""), false, "no frame header"},
        {jpeg_with("ffd9", one_component), false, "EOI before the scan"},
        {jpeg_with("ffe1ffff", one_component), false, "segment past the end"},
        {"ffd9ffd8", false, "EOI first"},
        {"", false, "empty"},
    };
    for (const auto& c : cases) {
        std::string text = c.image;
        std::erase(text, ' ');
        EXPECT_EQ(jpeg_complete(hex(text)), c.complete) << c.what;
    }
    const std::string_view words = "this is not an image\n";
    EXPECT_FALSE(jpeg_complete(Bytes(words.begin(), words.end())));
}

TEST(JpegGuard, RefusesEveryTruncation) {
    const Bytes whole = hex(kJpeg);
    for (std::size_t n = 0; n < whole.size(); ++n)
        EXPECT_FALSE(jpeg_complete(std::span(whole).first(n))) << "cut at " << n;
}

TEST(CapsGuard, TellsPlausiblePictureSizesAndRates) {
    struct Case {
        const char* caps;
        bool plausible;
    };
    const Case cases[] = {
        {"video/x-h264, width=(int)160, height=(int)120, framerate=(fraction)25/1", true},
        {"video/x-h264, stream-format=(string)byte-stream", true},
        {"video/x-h264, width=(int)12, height=(int)-2000", false},
        {"video/x-h264, width=(int)0, height=(int)120", false},
        {"video/x-h264, width=(int)20000, height=(int)120", false},
        {"video/x-h264, framerate=(fraction)-420073800/524675327", false},
        {"video/x-h265, width=(int)8192, height=(int)4320, framerate=(fraction)0/1", true},
    };
    for (const auto& c : cases) {
        GstCaps* caps = gst_caps_from_string(c.caps);
        ASSERT_NE(caps, nullptr) << c.caps;
        EXPECT_EQ(caps_plausible(caps), c.plausible) << c.caps;
        gst_caps_unref(caps);
    }
}

} // namespace
} // namespace vv::pipeline
