// SPDX-License-Identifier: MIT
// NTP-era to Unix-epoch conversion of reference timestamp metas, at the entry of the RTSP
// source bin. The probe runs on the streaming thread that delivers the session's packets.
#include "pipeline/timestamps/ntp_epoch.hpp"

namespace vv::pipeline {

namespace {

bool is_ntp_reference(const GstReferenceTimestampMeta* meta) {
    return meta->reference != nullptr && gst_caps_get_size(meta->reference) > 0 &&
           gst_structure_has_name(gst_caps_get_structure(meta->reference, 0), "timestamp/x-ntp");
}

bool needs_conversion(const GstReferenceTimestampMeta* meta) {
    return is_ntp_reference(meta) && ntp_era_to_unix_ns(meta->timestamp) != meta->timestamp;
}

// Visits the buffer's reference timestamp metas; stops when the visitor returns true.
template <class F> bool any_reference_meta(GstBuffer* buffer, F&& visit) {
    gpointer state = nullptr;
    while (GstMeta* meta = gst_buffer_iterate_meta_filtered(
               buffer, &state, GST_REFERENCE_TIMESTAMP_META_API_TYPE)) {
        if (visit(reinterpret_cast<GstReferenceTimestampMeta*>(meta))) return true;
    }
    return false;
}

// The buffer must be writable.
void rewrite_in_place(GstBuffer* buffer) {
    any_reference_meta(buffer, [](GstReferenceTimestampMeta* meta) {
        if (is_ntp_reference(meta)) meta->timestamp = ntp_era_to_unix_ns(meta->timestamp);
        return false;
    });
}

} // namespace

std::uint64_t ntp_era_to_unix_ns(std::uint64_t timestamp) {
    if (timestamp == GST_CLOCK_TIME_NONE || timestamp < kNtpToUnixOffsetNs) return timestamp;
    return timestamp - kNtpToUnixOffsetNs;
}

GstBuffer* convert_ntp_reference_timestamps(GstBuffer* buffer) {
    // Most packets need no change (none before the first sender report): read-only check first.
    if (!any_reference_meta(buffer, needs_conversion)) return buffer;
    buffer = gst_buffer_make_writable(buffer);
    rewrite_in_place(buffer);
    return buffer;
}

void add_ntp_epoch_probe(GstPad* pad) {
    gst_pad_add_probe(
        pad,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo* info, gpointer) noexcept -> GstPadProbeReturn {
            if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
                GST_PAD_PROBE_INFO_DATA(info) =
                    convert_ntp_reference_timestamps(GST_PAD_PROBE_INFO_BUFFER(info));
                return GST_PAD_PROBE_OK;
            }
            GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
            const guint n = gst_buffer_list_length(list);
            bool any = false;
            for (guint i = 0; i < n && !any; ++i)
                any = any_reference_meta(gst_buffer_list_get(list, i), needs_conversion);
            if (!any) return GST_PAD_PROBE_OK;
            list = gst_buffer_list_make_writable(list);
            // (transfer none) writable views of the list's own buffers.
            for (guint i = 0; i < n; ++i) rewrite_in_place(gst_buffer_list_get_writable(list, i));
            GST_PAD_PROBE_INFO_DATA(info) = list;
            return GST_PAD_PROBE_OK;
        },
        nullptr, nullptr);
}

} // namespace vv::pipeline
