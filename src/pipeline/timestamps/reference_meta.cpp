// SPDX-License-Identifier: MIT
// The reference timestamp meta and the clock it names. Any thread: the caps are made once.
#include "pipeline/timestamps/reference_meta.hpp"

#include <array>
#include <cstring>

namespace vv::pipeline {

namespace {

// This caps field names the clock; make_source_caps writes it and source_of reads it.
constexpr const char* kSourceField = "source";
// Lists every TimestampSource for the pointer and name lookups below.
constexpr std::array kSources = {TimestampSource::Capture, TimestampSource::SenderReport,
                                 TimestampSource::Arrival};

// Returns a new caps reference. Its only callers fill the static table in reference_caps(source),
// which keeps it for the process lifetime.
GstCaps* make_source_caps(TimestampSource source) {
    return gst_caps_new_simple("timestamp/x-ntp", kSourceField, G_TYPE_STRING,
                               timestamp_source_name(source), nullptr);
}

// Pointer identity with the three shared caps is tried first. Other caps are matched by the source
// string of their first structure. For example, foreign "timestamp/x-ntp, source=(string)arrival"
// gives Arrival, and caps without the field give nullopt.
std::optional<TimestampSource> source_of(const GstCaps* caps) {
    if (caps == nullptr || gst_caps_get_size(caps) == 0) return std::nullopt;
    for (auto source : kSources)
        if (caps == reference_caps(source)) return source; // our own metas: no string compare
    const char* name = gst_structure_get_string(gst_caps_get_structure(caps, 0), kSourceField);
    if (name == nullptr) return std::nullopt;
    for (auto source : kSources)
        if (std::strcmp(name, timestamp_source_name(source)) == 0) return source;
    return std::nullopt;
}

// Accepts the shared caps by pointer, and any other caps that can intersect plain
// "timestamp/x-ntp", such as metas a custom pipeline made.
bool is_reference(GstCaps* caps) {
    if (caps == nullptr) return false;
    for (auto source : kSources)
        if (caps == reference_caps(source)) return true;
    return caps == reference_caps() || gst_caps_can_intersect(caps, reference_caps());
}

} // namespace

// Arrival, and any value outside the enum, falls through to "arrival".
const char* timestamp_source_name(TimestampSource source) {
    switch (source) {
    case TimestampSource::Capture: return "capture";
    case TimestampSource::SenderReport: return "sender_report";
    case TimestampSource::Arrival: break;
    }
    return "arrival";
}

// Made on the first call through thread-safe static initialisation and never freed.
GstCaps* reference_caps() {
    static GstCaps* caps = gst_caps_new_empty_simple("timestamp/x-ntp");
    return caps;
}

// Indexes by the enum's value, so the array order must stay Capture, SenderReport, Arrival, as in
// the enum (0, 1, 2).
GstCaps* reference_caps(TimestampSource source) {
    static const std::array<GstCaps*, 3> caps = {make_source_caps(TimestampSource::Capture),
                                                 make_source_caps(TimestampSource::SenderReport),
                                                 make_source_caps(TimestampSource::Arrival)};
    return caps[static_cast<std::size_t>(source)];
}

// Walks the reference timestamp metas and returns the first one is_reference accepts. `source`
// stays empty when its caps name no known clock. A null buffer gives nullopt.
std::optional<ReferenceTimestamp> reference_stamp(GstBuffer* buffer) {
    if (buffer == nullptr) return std::nullopt;
    gpointer iter = nullptr;
    while (GstMeta* meta = gst_buffer_iterate_meta_filtered(
               buffer, &iter, GST_REFERENCE_TIMESTAMP_META_API_TYPE)) {
        auto* ref = reinterpret_cast<GstReferenceTimestampMeta*>(meta);
        if (is_reference(ref->reference))
            return ReferenceTimestamp{ref->timestamp, source_of(ref->reference)};
    }
    return std::nullopt;
}

// Same lookup as reference_stamp, keeping only the nanoseconds.
std::optional<std::uint64_t> reference_timestamp(GstBuffer* buffer) {
    auto stamp = reference_stamp(buffer);
    if (!stamp) return std::nullopt;
    return stamp->ns;
}

// Each call adds another meta and leaves existing ones in place, which is why
// replace_reference_timestamp clears them first.
void attach_reference_timestamp(GstBuffer* buffer, std::uint64_t ts, TimestampSource source) {
    gst_buffer_add_reference_timestamp_meta(buffer, reference_caps(source), ts,
                                            GST_CLOCK_TIME_NONE);
}

// Clears every meta is_reference accepts, including foreign ones whose caps merely intersect, then
// attaches the new meta. The buffer must be writable.
void replace_reference_timestamp(GstBuffer* buffer, std::uint64_t ts, TimestampSource source) {
    gst_buffer_foreach_meta(
        buffer,
        [](GstBuffer*, GstMeta** meta, gpointer) -> gboolean {
            // Only reference timestamp metas are cast; metas of any other type are kept.
            if ((*meta)->info->api == GST_REFERENCE_TIMESTAMP_META_API_TYPE &&
                is_reference(reinterpret_cast<GstReferenceTimestampMeta*>(*meta)->reference))
                *meta = nullptr; // removes it
            // Returning TRUE continues the walk, so every matching meta is removed, not just the
            // first.
            return TRUE;
        },
        nullptr);
    attach_reference_timestamp(buffer, ts, source);
}

} // namespace vv::pipeline
