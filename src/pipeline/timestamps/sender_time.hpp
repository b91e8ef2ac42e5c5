// SPDX-License-Identifier: MIT
// The sender's clock on received RTP. Every packet leaves the reader with exactly one reference
// timestamp, from the best clock its sender gives:
//   1. capture: our own capture-time extension (ID 1) or abs-capture-time, interpolated by RTP
//      timestamp between the packets that carry one;
//   2. sender_report: the time the RTP session manager derived from the sender's RTCP sender
//      reports (NTP-era values moved to the Unix epoch);
//   3. arrival: the wall clock as the packet passes.
// Installers run on the building thread; the reader runs on its pad's streaming thread.
#pragma once

#include <cstdint>
#include <gst/gst.h>
#include <optional>

namespace vv::pipeline {

// Makes an RTP session manager or jitterbuffer (rtpbin, rtpjitterbuffer, or any element with
// the "add-reference-timestamp-meta" property) attach the time of the sender's reports to the
// packets it outputs. Elements without the property are left alone.
void enable_sender_report_times(GstElement* manager);

// Installs the reader on `rtp_pad`, a pad carrying one video stream's RTP packets after the
// jitterbuffer (so that the sender-report metas are there). The clock rate and the ID of
// abs-capture-time come from the pad's caps ("clock-rate", and the "extmap-N" field whose
// value is the abs-capture-time URI, as GStreamer turns an SDP's extmap lines into caps);
// `abs_capture_time_id` is used when the caps declare none. ID 1 is read as our own extension
// unless the caps declare it as another one.
void add_sender_time_reader(GstPad* rtp_pad,
                            std::optional<std::uint8_t> abs_capture_time_id = std::nullopt);

} // namespace vv::pipeline
