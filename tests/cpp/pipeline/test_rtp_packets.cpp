// SPDX-License-Identifier: MIT
// What our probes read from RTP payloads: whether a packet may end an access unit (the marker
// bit belongs only on the last packet of one), and the absolute capture time made from our own
// capture-time bytes.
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
    bool may_end;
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
    // Units that follow the picture may end the access unit: filler data (12), end of sequence
    // (10), end of stream (11), alone or aggregated; also an SEI aggregated with them.
    {"h264_filler", Codec::H264, {0x0C, 0xFF, 0xFF, 0x80}, true},
    {"h264_end_of_sequence", Codec::H264, {0x0A}, true},
    {"h264_end_of_stream", Codec::H264, {0x0B}, true},
    {"h264_stap_a_sei_and_filler", Codec::H264, {24, 0, 2, 0x06, 0x05, 0, 2, 0x0C, 0xFF}, true},
    {"h264_fu_a_filler", Codec::H264, {0x7C, 0x4C, 0xFF}, true},
    {"h264_aud", Codec::H264, {0x09, 0xF0}, false},
    // H.265: AP (48) of VPS (32), SPS (33), PPS (34); an IDR_W_RADL (19); an FU of a CRA (21).
    {"h265_ap_parameter_sets", Codec::H265, {96, 1, 0, 2, 64, 1, 0, 2, 66, 1, 0, 2, 68, 1}, false},
    {"h265_idr", Codec::H265, {38, 1, 0xAF}, true},
    {"h265_fu_cra", Codec::H265, {98, 1, 0x95}, true},
    {"h265_vps", Codec::H265, {64, 1, 0x0C}, false},
    {"h265_prefix_sei", Codec::H265, {78, 1, 0x05}, false},
    // Filler data (38), end of sequence (36), suffix SEI (40) follow the picture.
    {"h265_filler", Codec::H265, {76, 1, 0xFF}, true},
    {"h265_end_of_sequence", Codec::H265, {72, 1}, true},
    {"h265_suffix_sei", Codec::H265, {80, 1, 0x05}, true},
    {"av1_anything", Codec::AV1, {0x00}, true},
};

class Payloads : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(Payloads, MayEndAnAccessUnitOrNot) {
    const auto& c = GetParam();
    EXPECT_EQ(vv::pipeline::may_end_access_unit(c.codec, c.payload.data(), c.payload.size()),
              c.may_end);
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
