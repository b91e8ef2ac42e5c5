"""An RTP sender for tests whose clocks are offset by known amounts: H.264 over RTP to
127.0.0.1:PORT, with RTCP sender reports from GStreamer's rtpbin to PORT + 1. Runs under the
system python3 with GStreamer through PyGObject until terminated.

Usage: rtp_time_sender.py PORT MODE CAPTURE_OFFSET_S REPORT_OFFSET_S

MODE says which capture time the packets carry and whether reports are sent:
  own         the capture-time extension (ID 1, Unix epoch) on every packet, and reports
  abs_every   abs-capture-time (ID 2, NTP epoch) on every packet, and reports
  abs_second  abs-capture-time on the first packet of about one frame a second, and reports
  reports     no header extension, reports only
  nothing     no header extension, no RTCP

The capture time written is the sender's wall clock at capture plus CAPTURE_OFFSET_S; the
reports' NTP time is the wall clock plus REPORT_OFFSET_S (rtpbin reads it from a pipeline clock
calibrated by that offset), so a receiver's times show which of the two it used.
"""
import socket
import struct
import sys
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402

NTP_UNIX_OFFSET = 2_208_988_800
CLOCK_RATE = 90_000
OWN_ID, ABS_ID = 1, 2

LAUNCH = (
    "videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=30/1 ! "
    "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 ! "
    "rtph264pay pt=96 config-interval=1 mtu=600 ! rtpbin.send_rtp_sink_0 "
    "rtpbin name=rtpbin ntp-time-source=clock-time rtcp-sync-send-time=false "
    "rtpbin.send_rtp_src_0 ! appsink name=out emit-signals=true sync=false"
)
RTCP = " rtpbin.send_rtcp_src_0 ! udpsink host=127.0.0.1 port={port} sync=false async=false"


def time_bytes(ns, epoch_seconds):
    seconds = (ns // 1_000_000_000 + epoch_seconds) % 2**32
    fraction = (ns % 1_000_000_000) * 2**32 // 1_000_000_000
    return struct.pack(">II", seconds, fraction)


def with_extension(packet, ext_id, data):
    """The packet with one one-byte header extension element (RFC 8285) added."""
    if packet[0] & 0x10:  # already has an extension: leave it as it is
        return packet
    header_len = 12 + 4 * (packet[0] & 0x0F)
    element = bytes([(ext_id << 4) | (len(data) - 1)]) + data
    element += b"\0" * (-len(element) % 4)
    block = struct.pack(">HH", 0xBEDE, len(element) // 4) + element
    return bytes([packet[0] | 0x10]) + packet[1:header_len] + block + packet[header_len:]


class Stamper:
    """Capture times by RTP timestamp: the first packet's wall clock, then the RTP clock."""

    def __init__(self, mode, capture_offset_ns):
        self.mode = mode
        self.offset = capture_offset_ns
        self.first = None  # (rtp timestamp, wall-clock ns)
        self.last_stamped_second = None
        self.last_rtp = None

    def rewrite(self, packet):
        rtp = struct.unpack(">I", packet[4:8])[0]
        if self.first is None:
            self.first = (rtp, time.time_ns())
        ticks = (rtp - self.first[0]) % 2**32
        capture = self.first[1] + ticks * 1_000_000_000 // CLOCK_RATE + self.offset
        new_frame = rtp != self.last_rtp
        self.last_rtp = rtp
        if self.mode == "own":
            return with_extension(packet, OWN_ID, time_bytes(capture, 0))
        if self.mode == "abs_every":
            return with_extension(packet, ABS_ID, time_bytes(capture, NTP_UNIX_OFFSET))
        if self.mode == "abs_second":
            second = ticks // CLOCK_RATE
            if new_frame and second != self.last_stamped_second:
                self.last_stamped_second = second
                return with_extension(packet, ABS_ID, time_bytes(capture, NTP_UNIX_OFFSET))
        return packet


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    capture_offset = int(float(sys.argv[3]) * 1e9)
    report_offset = int(float(sys.argv[4]) * 1e9)
    Gst.init(None)
    launch = LAUNCH + ("" if mode == "nothing" else RTCP.format(port=port + 1))
    pipeline = Gst.parse_launch(launch)
    # The reports' NTP time is this clock's time: the wall clock moved by the offset.
    clock = Gst.SystemClock(clock_type=Gst.ClockType.REALTIME)
    clock.set_calibration(max(0, -report_offset), max(0, report_offset), 1, 1)
    pipeline.use_clock(clock)

    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stamper = Stamper(mode, capture_offset)

    def on_sample(sink):
        sample = sink.emit("pull-sample")
        buffer = sample.get_buffer()
        packet = stamper.rewrite(buffer.extract_dup(0, buffer.get_size()))
        out.sendto(packet, ("127.0.0.1", port))
        return Gst.FlowReturn.OK

    pipeline.get_by_name("out").connect("new-sample", on_sample)
    pipeline.set_state(Gst.State.PLAYING)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
