// SPDX-License-Identifier: MIT
// The reference timestamp: a "timestamp/x-ntp" reference timestamp meta holding Unix-epoch ns,
// whose caps also say which clock the time comes from ("source" field). Caps with that field
// still intersect plain "timestamp/x-ntp", so every reader of the plain caps keeps working.
// Any thread.
#pragma once

#include <cstdint>
#include <gst/gst.h>
#include <optional>

namespace vv::pipeline {

// Which clock a reference timestamp was read from, best first.
enum class TimestampSource {
    Capture,      // the capturer's own clock: a camera, an app's timestamp_ns, a sender's
                  // capture-time header extension
    SenderReport, // the sender's wall clock from its RTCP sender reports
    Arrival,      // this machine's wall clock when the data arrived or was pushed
};

// "capture", "sender_report", "arrival".
const char* timestamp_source_name(TimestampSource source);

// The plain "timestamp/x-ntp" caps, for readers (process lifetime, do not unref).
GstCaps* reference_caps();
// "timestamp/x-ntp, source=(string)NAME" (process lifetime, do not unref).
GstCaps* reference_caps(TimestampSource source);

struct ReferenceTimestamp {
    std::uint64_t ns;
    // None when the meta came from outside and does not say (a custom pipeline's own metas).
    std::optional<TimestampSource> source;
};

// The first reference timestamp whose caps intersect "timestamp/x-ntp".
std::optional<ReferenceTimestamp> reference_stamp(GstBuffer* buffer);
std::optional<std::uint64_t> reference_timestamp(GstBuffer* buffer);
// Attaches a meta with the source's caps and no duration; buffer must be writable.
void attach_reference_timestamp(GstBuffer* buffer, std::uint64_t ts, TimestampSource source);
// Leaves the writable buffer with this one "timestamp/x-ntp" meta (others of that caps go).
void replace_reference_timestamp(GstBuffer* buffer, std::uint64_t ts, TimestampSource source);

} // namespace vv::pipeline
