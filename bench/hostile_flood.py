"""Frame rate under hostile input: a real 320x240 30 fps H.264 sender over RTP (gst-launch-1.0)
into a Src.udp_rtp stream's application sink, while a second socket sends about 10,000 garbage
datagrams a second to the same port: random bytes, RTP headers with random payloads, header
extensions with bogus lengths, and plausible NAL types with random content. The baseline is the
same stream without the flood; the goal is 28 fps or more under it. Medians of 5 windows."""
import os
import random
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

import vantrel_video as vv

WINDOW_S = 4.0
RUNS = int(os.environ.get("VV_BENCH_RUNS", "5"))
FLOOD_PER_S = 10_000
GOAL_FPS = 28.0
SENDER = ("videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1 "
          "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 bitrate=500 "
          "! rtph264pay pt=96 config-interval=1 ! udpsink host=127.0.0.1 port={port}")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1] & ~1


# VV_FLOOD_KINDS="0,2" limits the flood to some kinds, to see which one costs.
KINDS = [int(k) for k in os.environ.get("VV_FLOOD_KINDS", "0,1,2,3").split(",")]


def garbage(rnd):
    """One of the four kinds of hostile datagram, in turn by chance."""
    kind = rnd.choice(KINDS)
    header = bytes([0x80, 96]) + rnd.randbytes(10)
    if kind == 0:
        return rnd.randbytes(rnd.randrange(1, 1400))
    if kind == 1:
        return header + rnd.randbytes(rnd.randrange(0, 1200))
    if kind == 2:
        return (bytes([0x90, 96]) + rnd.randbytes(10) +
                struct.pack("!HH", rnd.choice([0xBEDE, 0x1000]), rnd.randrange(0, 0x10000)) +
                rnd.randbytes(rnd.randrange(0, 200)))
    nal = rnd.choice([0x41, 0x65, 0x67, 0x68, 0x06, 0x7C, 0x78])
    return header + bytes([nal]) + rnd.randbytes(rnd.randrange(1, 1200))


class Flood:
    """Sends garbage to the port at FLOOD_PER_S in 10 ms batches until stopped."""

    def __init__(self, port):
        self.port = port
        self.stop_flag = threading.Event()
        self.sent = 0
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        rnd = random.Random(7)
        pool = [garbage(rnd) for _ in range(5000)]
        tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        batch = FLOOD_PER_S // 100
        next_t = time.monotonic()
        while not self.stop_flag.is_set():
            for _ in range(batch):
                tx.sendto(pool[self.sent % len(pool)], ("127.0.0.1", self.port))
                self.sent += 1
            next_t += 0.01
            time.sleep(max(0.0, next_t - time.monotonic()))
        tx.close()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop_flag.set()
        self.thread.join(timeout=5)


def frames_in_window(stream):
    """New frames delivered to Python in WINDOW_S seconds."""
    seen = set()
    end = time.monotonic() + WINDOW_S
    while time.monotonic() < end:
        f = stream.recv_frame(timeout_ms=100)
        if f is not None:
            seen.add(f.timestamp_ns)
    return len(seen) / WINDOW_S


def measure(flood):
    port = free_port()
    stream = vv.Stream(vv.Src.udp_rtp(port), vv.Sink.app())
    stream.open()
    sender = subprocess.Popen(["gst-launch-1.0", "-q"] + SENDER.format(port=port).split(),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        frames_in_window(stream)  # settle: first key frame, jitter buffer
        if not flood:
            return frames_in_window(stream), 0
        with Flood(port) as f:
            time.sleep(0.5)
            fps = frames_in_window(stream)
            rate = f.sent
        return fps, rate
    finally:
        sender.terminate()
        sender.wait(timeout=10)
        stream.close()


def main():
    logging_quiet()
    clean, flooded, rates = [], [], []
    for _ in range(RUNS):
        clean.append(measure(False)[0])
        fps, sent = measure(True)
        flooded.append(fps)
        rates.append(sent)
    c, f = statistics.median(clean), statistics.median(flooded)
    print(f"hostile flood ({statistics.median(rates) / (WINDOW_S + 0.5):.0f} datagrams/s, "
          f"medians of {RUNS} windows of {WINDOW_S:.0f} s)")
    print(f"  frame rate without flood (baseline): {c:6.1f} fps")
    print(f"  frame rate under flood:              {f:6.1f} fps   ratio {f / c:.2f}   "
          f"goal >= {GOAL_FPS:.0f} fps: {'holds' if f >= GOAL_FPS else 'MISSED'}")


def logging_quiet():
    # The guards' drop warnings (once a second) are expected here.
    import logging
    logging.getLogger("vantrel_video").setLevel(logging.ERROR)


if __name__ == "__main__":
    sys.exit(main())
