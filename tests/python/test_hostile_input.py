"""Malformed media and network input against real pipelines. A real sender streams while a relay
on loopback slips hostile datagrams into its stream (or mangles its packets); misbehaving RTSP
servers, damaged files, image directories with bad files and bad frames from Python complete the
table. Where the bad input is part of the stream, frames before and after it are delivered, the
stream stays up and close() is prompt; where it is the whole stream, the stream ends with a
clear error (or plays what is readable and ends), and never crashes or hangs."""
import os
import queue
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import vantrel_video as vv
from helpers import PEERS_DIR, free_port, messages, tcp_accepts, wait_for

W, H = 160, 120
SENDER = (f"videotestsrc is-live=true ! video/x-raw,width={W},height={H},framerate=25/1 ! "
          "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10")
HOSTILE_RTSP_SERVER = os.path.join(PEERS_DIR, "hostile_rtsp_server.py")
CLOSE_BOUND_S = 2.0  # generous: close() takes about a millisecond here
QUICK_RECONNECT = vv.ReconnectOptions(retry_delay_s=0.5, max_retries=5)




def close_promptly(stream):
    start = time.monotonic()
    stream.close()
    took = time.monotonic() - start
    assert took < CLOSE_BOUND_S, f"close() took {took:.2f} s"


def fresh_frames(stream, since_ns, count, timeout):
    """Whole W x H frames captured after since_ns (wall clock), until count arrived."""
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        f = stream.recv_frame(timeout_ms=200)
        if (f is not None and f.timestamp_ns is not None and f.timestamp_ns >= since_ns
                and (f.width, f.height) == (W, H)):
            got.append(f)
    return got


def assert_alive_after(stream, since_ns, count=10, timeout=20):
    """Frames keep coming after since_ns and the only sink is still streaming."""
    frames = fresh_frames(stream, since_ns, count, timeout)
    assert len(frames) >= count, f"{len(frames)} fresh frames after the bad input"
    assert [k["state"] for k in stream.stats()["sinks"]] == ["streaming"]


# --- UDP: a real sender through a hostile relay --------------------------------------------------

class HostileRelay:
    """Forwards a sender's datagrams from its own port to the stream's port. Between the real
    datagrams it slips in hostile ones (a few per real datagram, so the two mix), or mangles the
    next real ones. RTP datagrams are renumbered on the way, so that hostile RTP can be put
    into the sender's own sequence (its SSRC, timestamp and the next sequence number)."""

    PER_REAL = 4

    def __init__(self, out_port, rtp):
        self.rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rx.bind(("127.0.0.1", 0))
        self.rx.settimeout(0.05)
        self.port = self.rx.getsockname()[1]
        self.tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.out = ("127.0.0.1", out_port)
        self.rtp = rtp
        self.seq = 0
        self.last = None  # (ssrc, rtp timestamp) of the sender's latest packet
        self.hostile = queue.Queue()  # (datagram, into the sender's sequence)
        self.mangle_left = 0
        self.mangle = None
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def renumber(self, packet, ssrc_ts=None):
        head = bytearray(packet[:12])
        struct.pack_into("!H", head, 2, self.seq)
        if ssrc_ts:
            struct.pack_into("!II", head, 4, ssrc_ts[1], ssrc_ts[0])
        self.seq = (self.seq + 1) & 0xFFFF
        return bytes(head) + packet[12:]

    def run(self):
        while not self.stop_flag.is_set():
            try:
                packet = self.rx.recv(65536)
            except socket.timeout:
                continue
            if self.mangle_left > 0:
                self.mangle_left -= 1
                packet = self.mangle(packet)
            if self.rtp and len(packet) >= 12:
                self.last = struct.unpack_from("!II", packet, 4)[::-1]
                packet = self.renumber(packet)
            self.tx.sendto(packet, self.out)
            for _ in range(self.PER_REAL):
                try:
                    bad, in_sequence = self.hostile.get_nowait()
                except queue.Empty:
                    break
                if in_sequence and self.last:
                    bad = self.renumber(bad, self.last)
                self.tx.sendto(bad, self.out)

    def inject(self, datagrams, in_sequence):
        for d in datagrams:
            self.hostile.put((d, in_sequence))

    def mangle_next(self, count, fn):
        self.mangle = fn
        self.mangle_left = count

    def done(self):
        return self.hostile.empty() and self.mangle_left == 0

    def stop(self):
        self.stop_flag.set()
        self.thread.join(timeout=5)
        self.rx.close()
        self.tx.close()


def rtp_header(rnd, extension=False):
    """A version-2 RTP header with payload type 96 and random numbers."""
    return bytes([0x90 if extension else 0x80, 96]) + rnd.randbytes(10)


def random_datagrams(rnd):
    return [rnd.randbytes(rnd.randrange(1, 1400)) for _ in range(300)], False


def random_rtp(rnd, in_sequence):
    return [rtp_header(rnd) + rnd.randbytes(rnd.randrange(0, 1200)) for _ in range(300)], \
        in_sequence


def extension_past_the_packet(rnd):
    # The header extension claims 0xFFFF words; the packet ends 20 bytes later.
    return [rtp_header(rnd, True) + struct.pack("!HH", 0xBEDE, 0xFFFF) + rnd.randbytes(20)
            for _ in range(300)], True


def extension_element_past_its_block(rnd):
    # A one-byte extension block of one word whose element (ID 1, 16 bytes) runs past it,
    # carrying a slice that goes nowhere.
    return [rtp_header(rnd, True) + struct.pack("!HH", 0xBEDE, 1) + bytes([0x1F, 1, 2, 3]) +
            bytes([0x41]) + rnd.randbytes(rnd.randrange(0, 40)) for _ in range(300)], True


def fragment_pieces(rnd):
    """Payloads that start, continue or interrupt the sender's fragmented units: a slice, and
    FU-A pieces of an IDR slice (start, middle, end)."""
    return rnd.choice([b"\x41", b"\x7c\x85", b"\x7c\x05", b"\x7c\x45"]) + \
        rnd.randbytes(rnd.randrange(0, 40))


# Header-extension blocks, each a shape that the packet's other fields cannot tell apart from a
# sound one: the same slice and fragment payloads follow, in the sender's sequence.
EXTENSION_BLOCKS = {
    # Sound: the capture-time element, ID 1 with 8 bytes, in one 12-byte block.
    "a sound extension": lambda rnd: struct.pack("!HH", 0xBEDE, 3) + b"\x17" + rnd.randbytes(8) +
    bytes(3),
    # Two-byte form: ID 1 claims 9 bytes of a one-word block.
    "a two-byte element past its block":
        lambda rnd: struct.pack("!HH", 0x1000, 1) + bytes([1, 9]) + rnd.randbytes(2),
    # One-byte form: the last byte of the block starts an element.
    "an element header at the block's end":
        lambda rnd: struct.pack("!HH", 0xBEDE, 1) + bytes([0, 0, 0, 0x31]),
}


def extension_with_fragments(block):
    return lambda rnd: ([rtp_header(rnd, True) + block(rnd) + fragment_pieces(rnd)
                         for _ in range(300)], True)


# H.264 NAL units cut short: bare headers, a fragment start without its FU header, an
# aggregation packet whose unit runs past the packet, end of sequence followed by junk.
TRUNCATED_NALS = [b"\x67", b"\x68", b"\x65", b"\x65\x88", b"\x7c", b"\x7c\x85",
                  b"\x78\x00\x40\x67", b"\x0a\xab\xab", b"\x0b\x00\x00\x01", b"\x41\x9a"]


def truncated_nals(rnd):
    return [rtp_header(rnd) + rnd.choice(TRUNCATED_NALS) for _ in range(300)], True


def cut_short(rnd, keep_header):
    """Truncates a datagram at a random length (RTP keeps its fixed header)."""
    return lambda packet: packet[:rnd.randrange(keep_header, max(keep_header + 1, len(packet)))]


def scramble_ts_payloads(rnd):
    """Keeps each TS packet's sync byte and header (so its PID) and randomises its payload."""
    def mangle(datagram):
        out = bytearray(datagram)
        for at in range(0, len(out) - 187, 188):
            out[at + 4:at + 188] = rnd.randbytes(184)
        return bytes(out)
    return mangle


UDP_ROWS = [
    # (source, attack); every attack is seeded, so a failure repeats.
    ("rtp", "random datagrams"),
    ("rtp", "RTP with random payloads"),
    ("rtp", "RTP with random payloads in the sender's sequence"),
    ("rtp", "RTP whose header extension runs past the packet"),
    ("rtp", "RTP whose extension element runs past its block"),
    *[("rtp", f"RTP with {shape} and fragment pieces in the sender's sequence")
      for shape in EXTENSION_BLOCKS],
    ("rtp", "truncated NAL units in the sender's sequence"),
    ("rtp", "the sender's packets truncated"),
    ("mpegts", "random datagrams"),
    ("mpegts", "random bytes on the stream's PIDs"),
    ("mpegts", "the sender's packets truncated"),
]


def start_attack(relay, attack, rnd):
    if attack == "random datagrams":
        relay.inject(*random_datagrams(rnd))
    elif attack == "RTP with random payloads":
        relay.inject(*random_rtp(rnd, in_sequence=False))
    elif attack == "RTP with random payloads in the sender's sequence":
        relay.inject(*random_rtp(rnd, in_sequence=True))
    elif attack == "RTP whose header extension runs past the packet":
        relay.inject(*extension_past_the_packet(rnd))
    elif attack == "RTP whose extension element runs past its block":
        relay.inject(*extension_element_past_its_block(rnd))
    elif attack.startswith("RTP with ") and attack.endswith(" and fragment pieces in the "
                                                              "sender's sequence"):
        shape = attack[len("RTP with "):-len(" and fragment pieces in the sender's sequence")]
        relay.inject(*extension_with_fragments(EXTENSION_BLOCKS[shape])(rnd))
    elif attack == "truncated NAL units in the sender's sequence":
        relay.inject(*truncated_nals(rnd))
    elif attack == "the sender's packets truncated":
        relay.mangle_next(60, cut_short(rnd, 12 if relay.rtp else 1))
    elif attack == "random bytes on the stream's PIDs":
        relay.mangle_next(60, scramble_ts_payloads(rnd))
    else:
        raise AssertionError(attack)


@pytest.mark.parametrize("kind, attack", UDP_ROWS, ids=[f"{k}: {a}" for k, a in UDP_ROWS])
def test_udp_source_keeps_streaming_through_hostile_datagrams(peers, kind, attack):
    port = free_port()
    relay = HostileRelay(port, rtp=kind == "rtp")
    make_src = vv.Src.udp_rtp if kind == "rtp" else vv.Src.udp_mpegts
    s = vv.Stream(make_src(port), vv.Sink.app())
    s.open()
    try:
        payloading = "rtph264pay pt=96 config-interval=1" if kind == "rtp" else "mpegtsmux"
        peers(["gst-launch-1.0", "-q"] +
              f"{SENDER} ! {payloading} ! udpsink host=127.0.0.1 port={relay.port}".split())
        assert len(fresh_frames(s, 0, 10, timeout=20)) == 10, "no frames before the attack"
        start_attack(relay, attack, random.Random(f"{kind}/{attack}"))
        assert wait_for(relay.done, timeout=30), "the relay did not get the attack out"
        assert_alive_after(s, time.time_ns())
        close_promptly(s)
    finally:
        s.close()
        relay.stop()


def test_udp_rtp_source_keeps_most_frames_through_a_flood_of_strangers(peers):
    # Thousands of RTP packets a second from other senders (each its own SSRC and numbering),
    # straight to the port beside a real sender: the source follows the real sender's SSRC.
    # Before, the jitter buffer reset on the strangers and most frames were lost (2-3 of 25 a
    # second got through).
    port = free_port()
    s = vv.Stream(vv.Src.udp_rtp(port), vv.Sink.app())
    s.open()
    stop = threading.Event()

    def flood():
        rnd = random.Random("flood")
        pool = [rtp_header(rnd) + rnd.randbytes(rnd.randrange(1, 1000)) for _ in range(2000)]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
            i = 0
            while not stop.is_set():
                for _ in range(50):
                    tx.sendto(pool[i % len(pool)], ("127.0.0.1", port))
                    i += 1
                time.sleep(0.01)

    flooder = threading.Thread(target=flood)
    try:
        peers(["gst-launch-1.0", "-q"] +
              f"{SENDER} ! rtph264pay pt=96 config-interval=1 ! udpsink host=127.0.0.1 "
              f"port={port}".split())
        assert len(fresh_frames(s, 0, 10, timeout=20)) == 10, "no frames before the flood"
        flooder.start()
        time.sleep(0.5)
        since = time.time_ns()
        # 4 s of a 25 fps sender: 100 frames; a flood that stalls the source leaves about 10.
        got = fresh_frames(s, since, 1000, timeout=4)
        frames = len({f.timestamp_ns for f in got})
        assert frames >= 50, f"{frames} frames in 4 s under the flood"
    finally:
        stop.set()
        if flooder.is_alive():
            flooder.join(timeout=5)
        s.close()


# --- RTSP: servers that misbehave after the handshake --------------------------------------------

RTSP_ROWS = [
    # (mode, URL scheme, reconnect policy, expected outcome)
    # Garbage on the RTSP connection breaks the session: rtspsrc reports it as an error.
    ("garbage", "rtsp", None, "error"),
    ("garbage", "rtspt", None, "error"),  # media interleaved on the same connection
    # With a reconnect policy the stream comes back with a new session.
    ("garbage", "rtsp", QUICK_RECONNECT, "recovers"),
    # The server closes the connection mid-stream. With media over UDP rtspsrc reconnects the
    # RTSP connection alone, no media follows, and the source watchdog ends the stream.
    ("close", "rtsp", None, "error"),
    # With interleaved media the closed connection is the end of the stream.
    ("close", "rtspt", None, "ends"),
    ("close", "rtsp", QUICK_RECONNECT, "recovers"),
]


@pytest.mark.parametrize("mode, scheme, reconnect, outcome", RTSP_ROWS,
                         ids=[f"{m} over {s}{' with reconnect' if r else ''}"
                              for m, s, r, _ in RTSP_ROWS])
def test_misbehaving_rtsp_server(peers, records, mode, scheme, reconnect, outcome):
    port, media_port = free_port(socket.SOCK_STREAM), free_port()
    peers(["gst-launch-1.0", "-q"] + f"{SENDER} ! rtph264pay pt=96 config-interval=1 ! "
          f"udpsink host=127.0.0.1 port={media_port}".split())
    peers([sys.executable, HOSTILE_RTSP_SERVER, str(port), str(media_port), mode, "2"])
    assert wait_for(lambda: tcp_accepts(port), timeout=10), "RTSP server did not start"
    s = vv.Stream(vv.Src.rtsp(f"{scheme}://127.0.0.1:{port}/test"), vv.Sink.app(),
                  vv.StreamOptions(reconnect=reconnect))
    s.open()
    try:
        assert len(fresh_frames(s, 0, 10, timeout=20)) == 10, "no frames before the misbehaviour"
        if outcome == "recovers":
            # The failure is logged as the whole stream is rebuilt (for a closed connection
            # after the source watchdog's 10 s); frames come again from the new session.
            assert wait_for(lambda: messages(records, "[stream] pipeline error: [", "ERROR",
                                             "vantrel_video.stream"), timeout=30)
            assert_alive_after(s, time.time_ns(), timeout=30)
            close_promptly(s)
            return
        start = time.monotonic()
        if outcome == "error":
            with pytest.raises(RuntimeError) as e:
                s.run(30)
            text = str(e.value)
            assert text.startswith("pipeline error: ["), text
            if mode == "garbage":
                assert "rtspsrc" in text and "Parse error" in text, text
            else:
                assert "Source timed out — no data received" in text, text
        else:
            s.run(30)  # a clean end of stream: returns without an error
        assert time.monotonic() - start < 30, "the stream did not end"
        close_promptly(s)
    finally:
        s.close()


# --- files -------------------------------------------------------------------------------------

def make_clip(path, faststart):
    """Two seconds of 160x120 H.264 at 25 fps in an MP4 file, index at the front or the end."""
    args = ["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
            f"testsrc=size={W}x{H}:rate=25", "-frames:v", "50", "-c:v", "libx264",
            "-preset", "ultrafast", "-bf", "0", "-pix_fmt", "yuv420p"]
    subprocess.run(args + (["-movflags", "+faststart"] if faststart else []) + [path],
                   check=True, timeout=60)


def box_at(data, name):
    at = data.find(name)
    assert at > 4, f"no {name} box"
    return at


def damage(path, how):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if how == "truncated":
        data = data[:len(data) // 2]
    elif how == "chunk offsets":
        # Every chunk offset in stco points 1,000 bytes past its chunk.
        at = box_at(data, b"stco")
        count = struct.unpack_from(">I", data, at + 8)[0]
        for k in range(count):
            offset = struct.unpack_from(">I", data, at + 12 + 4 * k)[0]
            struct.pack_into(">I", data, at + 12 + 4 * k, offset + 1000)
    elif how == "sample sizes":
        # Every sample size in stsz scrambled (the count left alone).
        at = box_at(data, b"stsz")
        count = struct.unpack_from(">I", data, at + 12)[0]
        for k in range(count):
            size = struct.unpack_from(">I", data, at + 16 + 4 * k)[0]
            struct.pack_into(">I", data, at + 16 + 4 * k, (size * 7919 + 12345) % 100000)
    with open(path, "wb") as f:
        f.write(data)


FILE_ROWS = [
    # (file, expected): the file is the whole stream, so it plays what is readable and ends,
    # or ends at once with the demuxer's or decoder's own error.
    ("truncated at 50 %, index at the end", ("error", "This file contains no playable streams")),
    ("truncated at 50 %, index at the front", ("plays then ends", None)),
    ("index damaged: chunk offsets", ("error", "No valid frames decoded before end of stream")),
    # qtdemux takes the short reads for the end of the file (GStreamer 1.22): no frame, no error.
    ("index damaged: sample sizes", ("ends without frames", None)),
    # No video: parsebin's audio pad is never linked and qtdemux stops not-linked.
    ("zero video tracks", ("error", "reason not-linked")),
]


def make_damaged_file(directory, row):
    path = os.path.join(directory, "clip.mp4")
    if row == "zero video tracks":
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "sine=duration=2", "-c:a", "aac", path], check=True, timeout=60)
        return path
    make_clip(path, faststart="index at the front" in row or "index damaged" in row)
    damage(path, "truncated" if row.startswith("truncated") else row.split(": ")[1])
    return path


@pytest.mark.parametrize("row, expected", FILE_ROWS, ids=[r for r, _ in FILE_ROWS])
def test_damaged_file(tmp_path, row, expected):
    kind, text = expected
    s = vv.Stream(vv.Src.file(make_damaged_file(str(tmp_path), row), start_ns=0), vv.Sink.app())
    s.open()
    frames, error, ended_in = [], None, None
    try:
        # The clip is two seconds long: three seconds without a frame means it is over.
        deadline = time.monotonic() + 30
        quiet_since = time.monotonic()
        while time.monotonic() - quiet_since < 3 and time.monotonic() < deadline:
            f = s.recv_frame(timeout_ms=200)
            if f is not None:
                frames.append(f)
                quiet_since = time.monotonic()
        start = time.monotonic()
        s.run(10)  # an ended stream returns at once (or raises its error); a live one runs on
        ended_in = time.monotonic() - start
    except RuntimeError as e:
        error = str(e)
    finally:
        close_promptly(s)
    if kind == "error":
        # Under load, parsebin sometimes drops the demuxer's error when it comes while parsebin
        # is still connecting the demuxer; a file that never delivers a frame then ends through
        # its first-data watchdog instead of waiting forever.
        swallowed = "pipeline error: [pipeline] Source timed out \u2014 no data received"
        assert error is not None and error.startswith("pipeline error: [") and (
            text in error or error.startswith(swallowed)), error
        assert frames == []
        return
    # Whether the demuxer reports the damage at the end as an error differs between GStreamer
    # versions; either way the stream ends, promptly.
    if error is None:
        assert ended_in < 5, "the stream did not end"
    else:
        assert error.startswith("pipeline error: ["), error
    if kind == "plays then ends":
        stamps = [f.timestamp_ns for f in frames]
        assert len(frames) >= 10 and stamps == sorted(stamps) and stamps[0] == 0
        assert all((f.width, f.height) == (W, H) for f in frames)
    else:
        assert frames == []


# --- image directories -------------------------------------------------------------------------

COLORS = {"red": (255, 0, 0), "lime": (0, 255, 0), "blue": (0, 0, 255), "yellow": (255, 255, 0),
          "magenta": (255, 0, 255), "cyan": (0, 255, 255)}


def still(path, color, size="64x48"):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"color=c={color}:s={size}", "-frames:v", "1", path], check=True, timeout=60)


def color_of(frame):
    """The palette colour nearest to an RGB frame's mean."""
    data = frame.data
    n = len(data) // 3
    mean = [sum(data[c::3]) / n for c in range(3)]
    return min(COLORS, key=lambda k: sum((a - b) ** 2 for a, b in zip(COLORS[k], mean)))


IMAGE_DIR_ROWS = [
    # (extension, what the third of six files is instead of an image)
    ("png", "truncated PNG"),
    ("jpg", "zero-byte JPEG"),
    ("png", "text named like an image"),
    ("jpg", "text named like an image"),
]


@pytest.mark.parametrize("ext, bad", IMAGE_DIR_ROWS, ids=[f"{e}: {b}" for e, b in IMAGE_DIR_ROWS])
def test_image_directory_with_a_bad_file(records, ext, bad):
    # The description says nothing of unreadable files in a directory. What a user expects: the
    # bad image is skipped with a warning, the images before and after it play in order, the
    # sequence ends as usual. (A PNG directory used to end silently at a truncated image.)
    directory = tempfile.mkdtemp(prefix="vv_images_")  # the links need the temp volume
    try:
        names = list(COLORS)
        for i, color in enumerate(names):
            path = os.path.join(directory, f"{i}.{ext}")
            still(path, color)
            if i == 2:
                with open(path, "rb") as f:
                    good = f.read()
                content = {"truncated PNG": good[:len(good) // 2], "zero-byte JPEG": b"",
                           "text named like an image": b"this is not an image\n" * 20}[bad]
                with open(path, "wb") as f:
                    f.write(content)
        s = vv.Stream(vv.Src.images(directory, 5, start_ns=0), vv.Sink.app())
        s.open()
        seen = []
        try:
            deadline = time.monotonic() + 20
            while len(seen) < 6 and time.monotonic() < deadline:
                f = s.recv_frame(timeout_ms=300)
                if f is not None:
                    seen.append(color_of(f))
            start = time.monotonic()
            s.run(10)  # the sequence ends by itself
            assert time.monotonic() - start < 5, "the sequence did not end"
        finally:
            close_promptly(s)
        shown = [c for i, c in enumerate(seen) if i == 0 or seen[i - 1] != c]
        assert shown == [c for c in names if c != "blue"], seen
        assert skipped_image_warned(records, ext)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def skipped_image_warned(records, ext):
    decoder, kind = ("pngdec", "PNG") if ext == "png" else ("jpegdec", "JPEG")
    warnings = messages(records, f"[{decoder}", "WARNING", "vantrel_video.pipeline")
    return any(m.endswith(f"malformed {kind} image(s)") for m in warnings)


# --- frames from Python ------------------------------------------------------------------------

def send_until_fresh(stream, send, since_ns, count=3, timeout=20):
    """Sends until count frames captured after since_ns came back."""
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        send()
        f = stream.recv_frame(timeout_ms=100)
        if f is not None and f.timestamp_ns is not None and f.timestamp_ns >= since_ns:
            got.append(f)
    return got


def image_bytes(tmp_path, ext):
    path = str(tmp_path / f"good.{ext}")
    still(path, "lime", f"{W}x{H}")
    with open(path, "rb") as f:
        return f.read()


def bad_images(stream, good):
    rnd = random.Random("images")
    for bad in (rnd.randbytes(1000), good[:len(good) // 2], b""):
        stream.send_frame(bad)  # accepted or not, the stream must go on


def encoded_units():
    """Access units of a 160x120 test pattern with a key frame every 10 pictures."""
    producer = vv.Stream(vv.Src.test(), vv.Sink.app_encoded(),
                         vv.StreamOptions(resolution=f"{W}x{H}", bitrate=300, keyframe_interval=10))
    producer.open()
    try:
        units = []
        while len(units) < 40:
            f = producer.recv_encoded(timeout_ms=2000)
            assert f is not None, "the producer stopped"
            units.append(f.data)
    finally:
        producer.close()
    return units


def is_key_frame(unit):
    at = unit.find(b"\x00\x00\x01")
    while at >= 0:
        if at + 3 < len(unit) and unit[at + 3] & 0x1F == 5:
            return True
        at = unit.find(b"\x00\x00\x01", at + 3)
    return False


def garbage_units(rnd):
    """Random bytes, start codes followed by random bytes, end-of-sequence units followed by
    junk, bare start codes and empty units."""
    units = []
    for _ in range(300):
        pick = rnd.randrange(5)
        if pick == 0:
            units.append(rnd.randbytes(rnd.randrange(1, 2000)))
        elif pick == 1:
            units.append(b"\x00\x00\x00\x01" + rnd.randbytes(rnd.randrange(0, 500)))
        elif pick == 2:
            units.append(b"\x00\x00\x00\x01" + bytes([rnd.choice([0x0a, 0x0b])]) +
                         rnd.randbytes(rnd.randrange(1, 50)))
        elif pick == 3:
            units.append(rnd.choice([b"\x00\x00\x01", b"\x00\x00\x00\x01", b"\x00\x00"]))
        else:
            units.append(b"")
    return units


RAW = bytes(range(256)) * (64 * 48 * 3 // 256)


def raw_wrong_sizes(stream):
    for size in (0, 1, len(RAW) - 1, len(RAW) + 1, 10 * len(RAW)):
        assert stream.send_frame(bytes(size)) is False, size
        assert stream.send_buffer(bytearray(size)) is False, size
        assert stream.send_buffer(memoryview(bytes(size))) is False, size


APP_ROWS = ["app_image PNG: garbage, truncated, empty",
            "app_image JPEG: garbage, truncated, empty",
            "app_encoded: random bytes, then good access units",
            "app: send_frame and send_buffer with wrong sizes"]


@pytest.mark.parametrize("row", APP_ROWS)
def test_bad_frames_from_python(tmp_path, records, row):
    if row.startswith("app_image"):
        ext = "png" if "PNG" in row else "jpg"
        good = image_bytes(tmp_path, ext)
        fmt = vv.ImageFormat.Png if ext == "png" else vv.ImageFormat.Jpeg
        s = vv.Stream(vv.Src.app_image(fmt), vv.Sink.app())
        send_good = lambda: s.send_frame(good)  # noqa: E731
        send_bad = lambda: bad_images(s, good)  # noqa: E731
    elif row.startswith("app_encoded"):
        units = encoded_units()
        keys = [i for i, u in enumerate(units) if is_key_frame(u)]
        assert keys, "no key frame among the units"
        gop = units[keys[0]:keys[1]] if len(keys) > 1 else units[keys[0]:]
        s = vv.Stream(vv.Src.app_encoded(), vv.Sink.app())
        position = [0]

        def send_good():  # whole pictures from a key frame on, over and over
            s.send_encoded(gop[position[0] % len(gop)])
            position[0] += 1

        def send_bad():
            for unit in garbage_units(random.Random("encoded")):
                s.send_encoded(unit)
            position[0] = 0  # the next picture is a key frame again
    else:
        s = vv.Stream(vv.Src.app(64, 48, "RGB", auto_timestamp=False), vv.Sink.app())
        send_good = lambda: s.send_frame(RAW)  # noqa: E731
        send_bad = lambda: raw_wrong_sizes(s)  # noqa: E731
    size = (64, 48) if row.startswith("app:") else (W, H)
    s.open()
    try:
        before = send_until_fresh(s, send_good, 0)
        assert len(before) == 3 and all((f.width, f.height) == size for f in before)
        send_bad()
        since = time.time_ns()
        after = send_until_fresh(s, send_good, since)
        assert len(after) == 3, f"{len(after)} frames after the bad input"
        assert all((f.width, f.height) == size for f in after)
        assert [k["state"] for k in s.stats()["sinks"]] == ["streaming"]
        close_promptly(s)
    finally:
        s.close()
    if row.startswith("app_image"):
        assert skipped_image_warned(records, "png" if "PNG" in row else "jpg")


def test_a_file_that_never_delivers_ends_by_its_first_data_watchdog(tmp_path):
    # A named pipe nobody writes to: the file source reads and waits, with no frame, no error and
    # no end; the same silence as a demuxer whose error was lost. The stream ends within 10–12 s.
    fifo = str(tmp_path / "never.mp4")
    os.mkfifo(fifo)
    writer = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)  # keeps the reader's open() from waiting
    # The reader's blocking read() only lets go at the end of the pipe, so the pipe's last writer
    # goes once the watchdog has had its time; the stream's own teardown waits for that.
    threading.Timer(13.0, os.close, (writer,)).start()
    s = vv.Stream(vv.Src.file(fifo), vv.Sink.app())
    s.open()
    start = time.monotonic()
    with pytest.raises(RuntimeError) as e:
        s.run(30)
    took = time.monotonic() - start
    assert str(e.value).startswith("pipeline error: [pipeline] Source timed out \u2014 no data received")
    assert 9 <= took <= 20
