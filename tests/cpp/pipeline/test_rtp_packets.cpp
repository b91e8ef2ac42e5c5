// SPDX-License-Identifier: MIT
// What our probes read from RTP payloads: whether a packet carries a picture (the marker bit
// belongs only there), and the absolute capture time made from our own capture-time bytes.
#include "pipeline/rtp_marker.hpp"
#include "pipeline/timestamps/abs_capture_time.hpp"
#include "pipeline/timestamps/rtp_extension.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace {

using vv::args::Codec;

struct PayloadCase {
    const char* name;
    Codec codec;
    std::vector<std::uint8_t> payload;
    bool picture;
};

const PayloadCase kPayloads[] = {
    // H.264: STAP-A of SPS (7) and PPS (8) alone, as a payloader sends them on a key-frame
    // request; the same with an IDR slice (5); an FU-A fragment of an IDR; a lone SPS; a slice.
    {"h264_stap_a_parameter_sets", Codec::H264, {24, 0, 2, 0x67, 0x42, 0, 2, 0x68, 0xCE}, false},
    {"h264_stap_a_with_idr", Codec::H264, {24, 0, 2, 0x67, 0x42, 0, 2, 0x65, 0x88}, true},
    {"h264_fu_a_idr", Codec::H264, {0x7C, 0x85, 0x88}, true},
    {"h264_fu_a_sps", Codec::H264, {0x7C, 0x87, 0x42}, false},
    {"h264_sps", Codec::H264, {0x67, 0x42, 0x00}, false},
    {"h264_sei", Codec::H264, {0x06, 0x05}, false},
    {"h264_slice", Codec::H264, {0x41, 0x9A}, true},
    {"h264_truncated_stap_a", Codec::H264, {24, 0, 9, 0x67}, true}, // unreadable: left alone
    // H.265: AP (48) of VPS (32), SPS (33), PPS (34); an IDR_W_RADL (19); an FU of a CRA (21).
    {"h265_ap_parameter_sets", Codec::H265, {96, 1, 0, 2, 64, 1, 0, 2, 66, 1, 0, 2, 68, 1}, false},
    {"h265_idr", Codec::H265, {38, 1, 0xAF}, true},
    {"h265_fu_cra", Codec::H265, {98, 1, 0x95}, true},
    {"h265_vps", Codec::H265, {64, 1, 0x0C}, false},
    {"av1_anything", Codec::AV1, {0x00}, true},
};

class Payloads : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(Payloads, CarryAPictureOrNot) {
    const auto& c = GetParam();
    EXPECT_EQ(vv::pipeline::carries_picture(c.codec, c.payload.data(), c.payload.size()),
              c.picture);
}

INSTANTIATE_TEST_SUITE_P(Marker, Payloads, ::testing::ValuesIn(kPayloads),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AbsCaptureTime, TheSameInstantCountedFrom1900) {
    // 2023-11-14T22:13:20.5Z: Unix 1,700,000,000.5 s is NTP 3,908,988,800.5 s (0xE8FE_6F80).
    const auto ours = vv::pipeline::encode_capture_time(1'700'000'000'500'000'000ULL);
    const auto ntp = vv::pipeline::abs_capture_time_from_capture_time(ours.data());
    const std::array<std::uint8_t, 8> expected{0xE8, 0xFE, 0x6F, 0x80, 0x80, 0x00, 0x00, 0x00};
    EXPECT_EQ(ntp, expected);
}

} // namespace
