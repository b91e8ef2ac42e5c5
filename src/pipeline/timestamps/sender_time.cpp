// SPDX-License-Identifier: MIT
// The sender-time reader: one probe per pad, on its streaming thread. Caps events and packets
// reach it in order on that thread, so its state needs no lock.
#include "pipeline/timestamps/sender_time.hpp"

#include "common/clock.hpp"
#include "common/pad_probe.hpp"
#include "common/probe_buffers.hpp"
#include "pipeline/element.hpp"
#include "pipeline/timestamps/ntp_epoch.hpp"
#include "pipeline/timestamps/reference_meta.hpp"
#include "pipeline/timestamps/rtp_extension.hpp"

#include <cstdlib>
#include <cstring>
#include <gst/rtp/gstrtpbuffer.h>
#include <map>
#include <memory>
#include <string>

namespace vv::pipeline {

namespace {

constexpr std::uint32_t kVideoClockRate = 90000;
constexpr std::size_t kCaptureTimeBytes = 8;

struct Anchor {
    std::uint32_t ssrc;
    std::uint32_t rtp;
    std::uint64_t ns;
};

struct ReaderState {
    std::optional<std::uint8_t> given_abs_id;
    std::optional<std::uint8_t> abs_id;
    bool own_id = true; // ID 1 is ours unless the caps name it
    std::uint32_t clock_rate = kVideoClockRate;
    std::optional<Anchor> anchor; // the latest packet that carried a capture time
};

// "extmap-N" values: the URI as a string, or (direction, URI, attributes) as an array.
const char* extmap_uri(const GValue* value) {
    if (G_VALUE_HOLDS_STRING(value)) return g_value_get_string(value);
    if (GST_VALUE_HOLDS_ARRAY(value) && gst_value_array_get_size(value) >= 2) {
        const GValue* uri = gst_value_array_get_value(value, 1);
        if (G_VALUE_HOLDS_STRING(uri)) return g_value_get_string(uri);
    }
    return nullptr;
}

// The extension IDs the caps declare, with their URIs ("" when unreadable).
std::map<int, std::string> declared_extensions(const GstStructure* s) {
    std::map<int, std::string> out;
    gst_structure_foreach(
        s,
        [](GQuark field, const GValue* value, gpointer data) -> gboolean {
            const char* name = g_quark_to_string(field);
            constexpr std::string_view kPrefix = "extmap-";
            if (std::strncmp(name, kPrefix.data(), kPrefix.size()) != 0) return TRUE;
            const int id = std::atoi(name + kPrefix.size());
            const char* uri = extmap_uri(value);
            (*static_cast<std::map<int, std::string>*>(data))[id] = uri ? uri : "";
            return TRUE;
        },
        &out);
    return out;
}

void read_caps(GstCaps* caps, ReaderState& state) {
    state.abs_id = state.given_abs_id;
    state.own_id = true;
    if (caps == nullptr || gst_caps_get_size(caps) == 0) return;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    int rate = 0;
    if (gst_structure_get_int(s, "clock-rate", &rate) && rate > 0)
        state.clock_rate = static_cast<std::uint32_t>(rate);
    const auto declared = declared_extensions(s);
    if (state.abs_id && declared.contains(*state.abs_id)) state.abs_id.reset(); // taken
    for (const auto& [id, uri] : declared) {
        if (uri == kAbsCaptureTimeUri && id > 0 && id < 256)
            state.abs_id = static_cast<std::uint8_t>(id);
    }
    state.own_id = !declared.contains(kCaptureTimeExtensionId);
}

struct Packet {
    std::uint32_t ssrc;
    std::uint32_t rtp;
    std::optional<std::uint64_t> capture; // carried by this packet
};

// The first element `id` with at least 8 bytes, in the one-byte or the two-byte form.
const std::uint8_t* extension_data(GstRTPBuffer* rtp, std::uint8_t id, bool two_byte_too) {
    gpointer data = nullptr;
    guint size = 0;
    if (gst_rtp_buffer_get_extension_onebyte_header(rtp, id, 0, &data, &size) &&
        size >= kCaptureTimeBytes)
        return static_cast<const std::uint8_t*>(data);
    guint8 bits = 0;
    if (two_byte_too &&
        gst_rtp_buffer_get_extension_twobytes_header(rtp, &bits, id, 0, &data, &size) &&
        size >= kCaptureTimeBytes)
        return static_cast<const std::uint8_t*>(data);
    return nullptr;
}

std::optional<Packet> read_packet(GstBuffer* buffer, const ReaderState& state) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return std::nullopt;
    Packet packet{gst_rtp_buffer_get_ssrc(&rtp), gst_rtp_buffer_get_timestamp(&rtp), std::nullopt};
    if (state.own_id) {
        if (const auto* ours = extension_data(&rtp, kCaptureTimeExtensionId, false))
            packet.capture = decode_capture_time(ours);
    }
    if (!packet.capture && state.abs_id) {
        if (const auto* abs = extension_data(&rtp, *state.abs_id, true))
            packet.capture = unix_ns_from_abs_capture_time(abs);
    }
    gst_rtp_buffer_unmap(&rtp);
    return packet;
}

std::optional<std::uint64_t> capture_time(GstBuffer* buffer, ReaderState& state) {
    const auto packet = read_packet(buffer, state);
    if (!packet) return std::nullopt;
    if (packet->capture) {
        state.anchor = Anchor{packet->ssrc, packet->rtp, *packet->capture};
        return packet->capture;
    }
    // A new sender (SSRC) starts without a capture time until it stamps one.
    if (!state.anchor || state.anchor->ssrc != packet->ssrc) return std::nullopt;
    return interpolate_capture_time(state.anchor->ns, state.anchor->rtp, packet->rtp,
                                    state.clock_rate);
}

void stamp(common::BufferSlot& slot, ReaderState& state) {
    if (auto t = capture_time(slot.get(), state)) {
        replace_reference_timestamp(slot.writable(), *t, TimestampSource::Capture);
        return;
    }
    // The session manager's metas say nothing of their clock: they come from sender reports.
    const auto existing = reference_stamp(slot.get());
    if (existing && existing->source) return; // stamped by one of ours already
    if (existing && GST_CLOCK_TIME_IS_VALID(existing->ns)) {
        replace_reference_timestamp(slot.writable(), ntp_era_to_unix_ns(existing->ns),
                                    TimestampSource::SenderReport);
        return;
    }
    replace_reference_timestamp(slot.writable(), common::wall_clock_ns(), TimestampSource::Arrival);
}

} // namespace

void enable_sender_report_times(GstElement* manager) {
    if (manager != nullptr && has_property(manager, "add-reference-timestamp-meta"))
        g_object_set(manager, "add-reference-timestamp-meta", TRUE, nullptr);
}

void add_sender_time_reader(GstPad* rtp_pad, std::optional<std::uint8_t> abs_capture_time_id) {
    if (rtp_pad == nullptr) return;
    auto state = std::make_unique<ReaderState>();
    state->given_abs_id = abs_capture_time_id;
    state->abs_id = abs_capture_time_id;
    // A pad linked already may have its caps: the sticky event would not pass the probe again.
    if (auto caps = common::Ref<GstCaps>::adopt(gst_pad_get_current_caps(rtp_pad)))
        read_caps(caps.get(), *state);
    const auto mask = static_cast<GstPadProbeType>(common::kBufferOrListProbe |
                                                   GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
    common::add_pad_probe(rtp_pad, mask, [state = std::move(state)](GstPadProbeInfo* info) {
        if (GST_PAD_PROBE_INFO_DATA(info) == nullptr) return GST_PAD_PROBE_OK;
        if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
            GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
            if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
                GstCaps* caps = nullptr;
                gst_event_parse_caps(event, &caps);
                read_caps(caps, *state);
            }
            return GST_PAD_PROBE_OK;
        }
        common::for_each_buffer(info, [&state](common::BufferSlot& slot) { stamp(slot, *state); });
        return GST_PAD_PROBE_OK;
    });
}

} // namespace vv::pipeline
