// SPDX-License-Identifier: MIT
// The buffers a pad probe sees: a lone buffer or every entry of a buffer list (payloaders push
// whole access units as lists), each made writable on demand. Streaming threads only.
#pragma once

#include <gst/gst.h>
#include <utility>

namespace vv::common {

// One buffer of a probe's data: the lone buffer, or one entry of a buffer list. writable()
// makes it writable on demand and stores the result back into the probe info, so GStreamer
// passes on the buffer we changed rather than the one it gave us.
class BufferSlot {
  public:
    BufferSlot(GstPadProbeInfo* info, guint index, bool in_list)
        : info_(info), index_(index), in_list_(in_list) {}

    GstBuffer* get() const {
        if (!in_list_) return GST_PAD_PROBE_INFO_BUFFER(info_);
        return gst_buffer_list_get(GST_PAD_PROBE_INFO_BUFFER_LIST(info_), index_);
    }

    GstBuffer* writable() {
        if (!in_list_) {
            GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info_));
            GST_PAD_PROBE_INFO_DATA(info_) = buffer;
            return buffer;
        }
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info_);
        if (!gst_buffer_list_is_writable(list)) {
            list = gst_buffer_list_make_writable(list);
            GST_PAD_PROBE_INFO_DATA(info_) = list;
        }
        return gst_buffer_list_get_writable(list, index_);
    }

  private:
    GstPadProbeInfo* info_;
    guint index_;
    bool in_list_;
};

inline bool is_list(GstPadProbeInfo* info) {
    return (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0;
}

inline guint buffer_count(GstPadProbeInfo* info) {
    return is_list(info) ? gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info)) : 1;
}

// Calls f(BufferSlot&) for every buffer of the probe's data, in order.
template <class F> void for_each_buffer(GstPadProbeInfo* info, F&& f) {
    const bool in_list = is_list(info);
    const guint n = buffer_count(info);
    for (guint i = 0; i < n; ++i) {
        BufferSlot slot(info, i, in_list);
        f(slot);
    }
}

} // namespace vv::common
