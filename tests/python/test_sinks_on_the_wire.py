"""Every sink checked by an independent receiver on loopback: plain UDP sockets for RTP and
RTCP, a gst-launch-1.0 decoder, ffprobe on MPEG-TS and on files, a window under Xvfb."""
import json
import os
import socket
import struct
import subprocess
import sys
import time

import pytest

import vantrel_video as vv
from helpers import free_port_pair, has_element, make_h264_file, messages, wait_for

STREAMING = "[UDP sink] Streaming"


def streaming_lines(records):
    return messages(records, STREAMING, level="INFO", logger="vantrel_video.pipeline")


def bound_udp(port, timeout):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    s.settimeout(timeout)
    return s


def capture_time(packet):
    """The capture time carried by the one-byte header extension ID 1, or None."""
    if len(packet) < 12 or packet[0] >> 6 != 2 or not packet[0] & 0x10:
        return None
    pos = 12 + 4 * (packet[0] & 0x0F)
    profile, words = struct.unpack_from("!HH", packet, pos)
    assert profile == 0xBEDE
    data = packet[pos + 4: pos + 4 + 4 * words]
    assert data[0] == 0x17, "exactly one element, ID 1, 8 bytes"
    secs, frac = struct.unpack_from("!II", data, 1)
    return secs * 1_000_000_000 + frac * 1_000_000_000 // 2**32


def test_rtp_carries_capture_times_and_rtcp_reports(records):
    port = free_port_pair()
    rtp = bound_udp(port, 5)
    rtcp = bound_udp(port + 1, 10)
    s = vv.Stream(vv.Src.test(), vv.Sink.udp_rtp("127.0.0.1", port),
                  vv.StreamOptions(resolution="320x240"))
    s.open()
    try:
        stamps = []
        for _ in range(60):
            pkt = rtp.recv(65536)
            assert pkt[1] & 0x7F == 96
            stamps.append(capture_time(pkt))
        now = time.time_ns()
        assert all(t is not None and abs(now - t) < 5e9 for t in stamps)
        assert stamps == sorted(stamps)
        report = rtcp.recv(65536)
        assert report[1] == 200  # sender report
    finally:
        s.close()
        rtp.close()
        rtcp.close()
    # Logged once, for the RTP sink only, although RTCP packets went out too.
    assert streaming_lines(records) == [STREAMING]


def test_rtp_from_a_non_live_source_has_no_rtcp(tmp_path, records):
    clip = str(tmp_path / "clip.mp4")
    make_h264_file(clip, 30)
    port = free_port_pair()
    rtp = bound_udp(port, 5)
    rtcp = bound_udp(port + 1, 0.5)
    s = vv.Stream(vv.Src.file(clip), vv.Sink.udp_rtp("127.0.0.1", port),
                  vv.StreamOptions(resolution="160x120"))
    try:
        s.open()
        assert s.run(30) is None  # the file's end
        packets = []
        rtp.settimeout(0.5)
        try:
            while True:
                packets.append(rtp.recv(65536))
        except socket.timeout:
            pass
        with pytest.raises(socket.timeout):
            rtcp.recv(65536)
    finally:
        s.close()
        rtp.close()
        rtcp.close()
    assert len(packets) >= 30  # at least one packet per frame
    assert all(p[0] >> 6 == 2 and p[1] & 0x7F == 96 for p in packets)
    assert streaming_lines(records) == [STREAMING]


def test_rtp_decodes_in_a_gst_launch_receiver(tmp_path):
    port = free_port_pair()
    out = tmp_path / "received.y4m"
    receiver = subprocess.Popen(
        ["gst-launch-1.0", "-q", "udpsrc", f"port={port}", "timeout=5000000000",
         "caps=application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96",
         "!", "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!", "videoconvert", "!",
         "video/x-raw,format=I420", "!", "y4menc", "!", "filesink", f"location={out}"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)  # let the receiver bind before sending
    s = vv.Stream(vv.Src.test(), vv.Sink.udp_rtp("127.0.0.1", port),
                  vv.StreamOptions(resolution="320x240"))
    s.open()
    s.run(2)
    receiver.send_signal(2)
    receiver.wait(timeout=20)
    data = out.read_bytes()
    header, _, body = data.partition(b"\n")
    assert b" W320 H240 " in header
    frame = len(b"FRAME\n") + 320 * 240 * 3 // 2
    assert len(body) // frame >= 30  # decoded I420 frames (the last may be cut short)


def ffprobe(target, extra=()):
    out = subprocess.run(
        ["ffprobe", "-v", "error", *extra, "-count_frames", "-select_streams", "v:0",
         "-show_entries", "stream=codec_name,width,height,nb_read_frames:format=format_name,"
         "duration", "-of", "json", target], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def test_mpegts_comes_in_seven_packet_datagrams_that_ffprobe_decodes(tmp_path, records):
    port = free_port_pair()
    receiver = bound_udp(port, 5)
    s = vv.Stream(vv.Src.test(), vv.Sink.udp_mpegts("127.0.0.1", port),
                  vv.StreamOptions(resolution="320x240"))
    s.open()
    datagrams = []
    try:
        end = time.monotonic() + 2
        while time.monotonic() < end:
            datagrams.append(receiver.recv(65536))
    finally:
        s.close()
        receiver.close()
    assert all(len(d) == 7 * 188 and d[0] == 0x47 for d in datagrams)
    capture = tmp_path / "capture.ts"
    capture.write_bytes(b"".join(datagrams))
    info = ffprobe(str(capture))
    st = info["streams"][0]
    assert info["format"]["format_name"] == "mpegts"
    assert st["codec_name"] == "h264" and (st["width"], st["height"]) == (320, 240)
    assert int(st["nb_read_frames"]) >= 30
    assert streaming_lines(records) == [STREAMING]


@pytest.mark.parametrize("name", ["clip.mp4", "clip.ts"])
def test_file_sink_writes_a_quicktime_container(tmp_path, name):
    location = str(tmp_path / name)
    s = vv.Stream(vv.Src.test(), vv.Sink.file(location),
                  vv.StreamOptions(resolution="320x240", fps=25))
    s.open()
    s.run(2)
    info = ffprobe(location)
    st, fmt = info["streams"][0], info["format"]
    assert fmt["format_name"].startswith("mov,mp4")
    assert st["codec_name"] == "h264" and (st["width"], st["height"]) == (320, 240)
    assert 35 <= int(st["nb_read_frames"]) <= 60
    assert 1.4 <= float(fmt["duration"]) <= 2.6


@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs a display (Xvfb)")
def test_window_sink_plays_under_xvfb():
    s = vv.Stream(vv.Src.test(), [vv.Sink.display(), vv.Sink.app()])
    s.open()
    try:
        assert wait_for(lambda: s.recv_frame(200) is not None, timeout=10)
    finally:
        s.close()


def test_window_sink_without_a_display_is_a_clear_build_error():
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    code = ("import vantrel_video as vv\n"
            "s = vv.Stream(vv.Src.test(), vv.Sink.display())\n"
            "try:\n    s.open()\nexcept RuntimeError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("pipeline build failed: no display available for Sink.display()")


def arrived(stream, sink="appsink_encoded"):
    """Buffers that have reached the application sink so far, read or not."""
    return stream.stats()["app"][sink]["frames"]


@pytest.mark.parametrize("codec", [
    vv.Codec.H264,
    vv.Codec.H265,
    pytest.param(vv.Codec.AV1, marks=pytest.mark.skipif(not has_element("rav1enc"),
                                                        reason="rav1enc is not installed")),
])
def test_app_encoded_keeps_every_access_unit_until_read(codec):
    s = vv.Stream(vv.Src.test(), vv.Sink.app_encoded(),
                  vv.StreamOptions(codec=codec, resolution="160x120"))
    s.open()
    try:
        # Nobody reads until a second's worth has arrived: every one of them must still wait.
        assert wait_for(lambda: arrived(s) >= 30, timeout=20)
        counted = arrived(s)
        units = []
        while (u := s.recv_encoded(timeout_ms=0)) is not None:
            units.append(u)
    finally:
        s.close()
    assert len(units) >= counted
    assert all(len(u.data) > 0 for u in units)
    stamps = [u.timestamp_ns for u in units]
    assert stamps == sorted(set(stamps))  # in capture order, none twice


def test_app_sink_keeps_only_the_newest_frame_in_its_format():
    s = vv.Stream(vv.Src.test(), vv.Sink.app("BGRA"), vv.StreamOptions(resolution="160x120"))
    s.open()
    try:
        assert wait_for(lambda: s.recv_frame(200) is not None, 10)
        time.sleep(1.0)
        first = s.recv_frame(0)
        assert first is not None and abs(time.time_ns() - first.timestamp_ns) < 0.5e9
        assert s.recv_frame(0) is None  # only the newest frame was kept
        assert first.format == "BGRA" and (first.width, first.height) == (160, 120)
        assert len(first.data) == 160 * 120 * 4
    finally:
        s.close()


# What may end an access unit after its picture: filler data (hardware encoders in CBR mode), an
# end of sequence, an end of stream; and, to compare, nothing.
AU_ENDINGS = {
    "picture": b"",
    "filler": b"\x00\x00\x00\x01\x0c" + b"\xff" * 40 + b"\x80",
    "end_of_sequence": b"\x00\x00\x00\x01\x0a",
    "end_of_stream": b"\x00\x00\x00\x01\x0b",
}


@pytest.fixture(scope="module")
def access_units():
    producer = vv.Stream(vv.Src.test(), vv.Sink.app_encoded(),
                         vv.StreamOptions(resolution="160x120", bitrate=300, keyframe_interval=10))
    producer.open()
    units = []
    try:
        while len(units) < 40:
            f = producer.recv_encoded(timeout_ms=2000)
            assert f is not None
            units.append(f.data)
    finally:
        producer.close()
    return units


@pytest.mark.parametrize("ending", AU_ENDINGS)
def test_the_marker_bit_is_on_the_last_packet_of_each_access_unit(access_units, ending):
    # The marker ends an access unit whatever its last packet carries, and nothing before it.
    port = free_port_pair()
    rtp = bound_udp(port, 5)
    s = vv.Stream(vv.Src.app_encoded(), vv.Sink.udp_rtp("127.0.0.1", port))
    s.open()
    try:
        start = time.time_ns()
        for i, unit in enumerate(access_units):
            assert s.send_encoded(unit + AU_ENDINGS[ending], timestamp_ns=start + i * 33_333_333)
        packets = []
        while True:
            try:
                pkt = rtp.recv(65536)
            except socket.timeout:
                break
            packets.append((struct.unpack_from("!I", pkt, 4)[0], bool(pkt[1] & 0x80), pkt[12]))
            if len(packets) > 20 and packets[-1][0] != packets[0][0] and len(
                    {t for t, _, _ in packets}) >= 30:
                break
    finally:
        s.close()
        rtp.close()
    units = {}
    for stamp, marker, _ in packets:
        units.setdefault(stamp, []).append(marker)
    complete = list(units.values())[:-1]  # the last may still have been on its way
    assert len(complete) >= 20, packets
    for markers in complete:
        assert markers == [False] * (len(markers) - 1) + [True], (ending, markers)
