// SPDX-License-Identifier: MIT
// The absolute-capture-time writer. Runs on the streaming thread of the pad it watches; its
// state (the last RTP timestamp seen) belongs to the probe.
#include "pipeline/timestamps/abs_capture_time.hpp"

#include "common/pad_probe.hpp"
#include "common/probe_buffers.hpp"
#include "pipeline/timestamps/rtp_extension.hpp"

#include <gst/rtp/gstrtpbuffer.h>
#include <optional>

namespace vv::pipeline {

// Adds kNtpUnixOffset to the four seconds bytes only, wrapping modulo 2^32. The four fraction
// bytes are copied unchanged.
std::array<std::uint8_t, 8> abs_capture_time_from_capture_time(const std::uint8_t* ours) {
    return shift_capture_time_seconds(ours, kNtpUnixOffset);
}

// `id` never changes. `last_rtp_time` starts empty, so the very first RTP packet always counts as
// the first of its frame.
void add_whip_header_extensions(GstPad* pad, std::optional<std::uint8_t> abs_capture_time_id) {
    struct State {
        std::optional<std::uint8_t> id;
        std::optional<guint32> last_rtp_time;
    };
    common::add_pad_probe(
        pad, common::kBufferOrListProbe,
        [state = State{abs_capture_time_id, std::nullopt}](GstPadProbeInfo* info) mutable {
            // A probe call without data has no packet to rewrite.
            if (GST_PAD_PROBE_INFO_DATA(info) == nullptr) return GST_PAD_PROBE_OK;
            common::for_each_buffer(info, [&state](common::BufferSlot& slot) {
                GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
                // A buffer that does not map as RTP passes untouched and leaves `last_rtp_time` as
                // it was.
                if (!gst_rtp_buffer_map(slot.get(), GST_MAP_READ, &rtp)) return;
                const guint32 rtp_time = gst_rtp_buffer_get_timestamp(&rtp);
                // Packets of one frame share an RTP timestamp. With timestamps 9000, 9000, 12000,
                // the first and third packets count as first of frame.
                const bool first_of_frame = state.last_rtp_time != rtp_time;
                const bool has_extension = gst_rtp_buffer_get_extension(&rtp);
                gpointer data = nullptr;
                guint size = 0;
                std::optional<std::array<std::uint8_t, 8>> bytes;
                // The conversion needs an accepted ID, a first-of-frame packet and at least 8
                // bytes of our element. Otherwise `bytes` stays empty and that frame's packets get
                // no abs-capture-time.
                if (state.id && first_of_frame &&
                    gst_rtp_buffer_get_extension_onebyte_header(&rtp, kCaptureTimeExtensionId, 0,
                                                                &data, &size) &&
                    size >= 8)
                    bytes = abs_capture_time_from_capture_time(static_cast<guint8*>(data));
                // The read mapping is released before the buffer is made writable. `last_rtp_time`
                // advances even when nothing is written afterwards.
                gst_rtp_buffer_unmap(&rtp);
                state.last_rtp_time = rtp_time;
                // With no extension to strip and nothing to add, the packet passes without being
                // made writable.
                if (!has_extension && !bytes) return;
                GstRTPBuffer out = GST_RTP_BUFFER_INIT;
                // The packet is mapped again, read-write, through the slot's writable buffer. If
                // that map fails, the packet goes on unchanged.
                if (!gst_rtp_buffer_map(slot.writable(), GST_MAP_READWRITE, &out)) return;
                // Everything before webrtcbin is ours (the capture-time element): none of it was
                // offered, so none of it stays.
                if (has_extension) gst_rtp_buffer_remove_extension_data(&out);
                // Removal has already happened, so the packet leaves with at most this one
                // extension element.
                if (bytes)
                    gst_rtp_buffer_add_extension_onebyte_header(&out, *state.id, bytes->data(),
                                                                static_cast<guint>(bytes->size()));
                gst_rtp_buffer_unmap(&out);
            });
            return GST_PAD_PROBE_OK;
        });
}

} // namespace vv::pipeline
