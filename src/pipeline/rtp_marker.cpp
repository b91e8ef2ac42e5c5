// SPDX-License-Identifier: MIT
// Marker bits on the last packet of each access unit only (RFC 6184 and RFC 7798), whatever that
// packet carries. Runs on the payloader's streaming thread.
#include "pipeline/rtp_marker.hpp"

#include "common/gst_ref.hpp"
#include "common/pad_probe.hpp"
#include "common/probe_buffers.hpp"

#include <gst/rtp/gstrtpbuffer.h>

namespace vv::pipeline {

namespace {

// NAL unit types that may only come before an access unit's first picture NAL (H.264 7.4.1.2.3:
// delimiter, SEI, parameter sets, prefix and subset SPS, and the reserved 16-18). A packet holding
// only such units can never be the last one of an access unit. Everything else may be: pictures,
// and the units that follow a picture (end of sequence, end of stream, filler data, ...).
bool h264_leading(std::uint8_t type) {
    return (type >= 6 && type <= 9) || (type >= 13 && type <= 18);
}
// H.265 7.4.2.4.4: VPS, SPS, PPS, delimiter, prefix SEI, reserved 41-44 and 48-55 (here only the
// types that can appear inside a packet) precede the first picture NAL.
bool h265_leading(std::uint8_t type) {
    return (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44);
}

// Aggregation packets: 16-bit sizes, each followed by one NAL unit, after `skip` header bytes.
// True when every unit is a leading one; unreadable packets count as possible ends.
template <class IsLeading, class TypeOf>
bool aggregate_all_leading(const std::uint8_t* p, std::size_t size, std::size_t skip,
                           IsLeading is_leading, TypeOf type_of) {
    std::size_t at = skip;
    bool any = false;
    while (at + 2 < size) {
        const std::size_t length = (std::size_t{p[at]} << 8) | p[at + 1];
        at += 2;
        if (length == 0 || at + length > size) return false;
        if (!is_leading(type_of(p[at]))) return false;
        any = true;
        at += length;
    }
    return any;
}

bool h264_may_end(const std::uint8_t* p, std::size_t size) {
    const auto type_of = [](std::uint8_t b) { return static_cast<std::uint8_t>(b & 0x1F); };
    const std::uint8_t type = type_of(p[0]);
    if (type == 24) return !aggregate_all_leading(p, size, 1, h264_leading, type_of); // STAP-A
    if (type == 28 || type == 29) return size < 2 || !h264_leading(type_of(p[1]));    // FU-A, FU-B
    if (type >= 25) return true; // STAP-B, MTAP: not produced here, left alone
    return !h264_leading(type);
}

bool h265_may_end(const std::uint8_t* p, std::size_t size) {
    if (size < 2) return true;
    const auto type_of = [](std::uint8_t b) { return static_cast<std::uint8_t>((b >> 1) & 0x3F); };
    const std::uint8_t type = type_of(p[0]);
    if (type == 48) return !aggregate_all_leading(p, size, 2, h265_leading, type_of);         // AP
    if (type == 49) return size < 3 || !h265_leading(static_cast<std::uint8_t>(p[2] & 0x3F)); // FU
    if (type > 47) return true;
    return !h265_leading(type);
}

} // namespace

bool may_end_access_unit(args::Codec codec, const std::uint8_t* payload, std::size_t size) {
    if (!payload || size == 0) return true;
    switch (codec) {
    case args::Codec::H264: return h264_may_end(payload, size);
    case args::Codec::H265: return h265_may_end(payload, size);
    case args::Codec::AV1: return true;
    }
    return true;
}

void add_picture_marker_fix(GstElement* payloader, args::Codec codec) {
    if (codec == args::Codec::AV1) return;
    auto pad = common::Ref<GstPad>::adopt(gst_element_get_static_pad(payloader, "src"));
    if (!pad) return;
    common::add_pad_probe(pad.get(), common::kBufferOrListProbe, [codec](GstPadProbeInfo* info) {
        if (GST_PAD_PROBE_INFO_DATA(info) == nullptr) return GST_PAD_PROBE_OK;
        common::for_each_buffer(info, [codec](common::BufferSlot& slot) {
            GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
            if (!gst_rtp_buffer_map(slot.get(), GST_MAP_READ, &rtp)) return;
            const bool clear =
                gst_rtp_buffer_get_marker(&rtp) &&
                !may_end_access_unit(
                    codec, static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp)),
                    gst_rtp_buffer_get_payload_len(&rtp));
            gst_rtp_buffer_unmap(&rtp);
            if (!clear) return;
            GstRTPBuffer out = GST_RTP_BUFFER_INIT;
            if (!gst_rtp_buffer_map(slot.writable(), GST_MAP_READWRITE, &out)) return;
            gst_rtp_buffer_set_marker(&out, FALSE);
            gst_rtp_buffer_unmap(&out);
        });
        return GST_PAD_PROBE_OK;
    });
}

} // namespace vv::pipeline
