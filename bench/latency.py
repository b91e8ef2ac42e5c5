"""Capture-to-receive latency: a test stream over RTP on loopback into a Src.udp_rtp stream's
application sink (capture times travel in the RTP header extension), against the same source
straight into an application sink in one stream (no encoding, no RTP) as the baseline."""
import socket
import statistics
import sys
import time

import vantrel_video as vv

SAMPLES = 300
OPTS = vv.StreamOptions(resolution="640x360", bitrate=2000)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1] & ~1


def collect(stream):
    lat = []
    deadline = time.monotonic() + 60
    while len(lat) < SAMPLES and time.monotonic() < deadline:
        f = stream.recv_frame(timeout_ms=1000)
        if f is not None and f.timestamp_ns:
            lat.append((time.time_ns() - f.timestamp_ns) / 1e6)
    return lat[30:] or lat  # the first second settles the jitter buffer and the encoder


def figures(lat):
    lat = sorted(lat)
    return statistics.median(lat), lat[int(0.99 * (len(lat) - 1))]


def main():
    port = free_port()
    receiver = vv.Stream(vv.Src.udp_rtp(port), vv.Sink.app())
    receiver.open()
    sender = vv.Stream(vv.Src.test(), vv.Sink.udp_rtp("127.0.0.1", port), OPTS)
    sender.open()
    try:
        rtp = collect(receiver)
    finally:
        sender.close()
        receiver.close()
    direct = vv.Stream(vv.Src.test(), vv.Sink.app(), OPTS)
    direct.open()
    try:
        base = collect(direct)
    finally:
        direct.close()
    m, p = figures(rtp)
    bm, bp = figures(base)
    print(f"test -> x264 -> RTP -> udp_rtp -> app: median {m:6.1f} ms  p99 {p:6.1f} ms "
          f"({len(rtp)} frames)")
    print(f"test -> app (baseline, same process):  median {bm:6.1f} ms  p99 {bp:6.1f} ms")
    print(f"added by encoding + RTP + jitter buffer + decoding: median {m - bm:+.1f} ms "
          f"(ratio {m / bm:.2f})")


if __name__ == "__main__":
    sys.exit(main())
