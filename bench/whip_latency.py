"""Capture-to-decoded latency of frames published over WHIP to an aiortc receiver, beside the
same frames sent as plain RTP to a receiving stream, in one run. Each frame pushed from Python
carries its number as 16 black or white bands, which both receivers read back from the decoded
picture. Runs in a private network namespace (ICE needs a non-loopback interface)."""
import json
import os
import statistics
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "python"), os.path.join(ROOT, "tests", "peers")]

import netns  # noqa: E402

W, H, BITS, FPS, SECONDS = 320, 240, 16, 30, 8
BAND = W // BITS


def picture(n):
    import numpy as np
    img = np.zeros((H, W, 3), dtype=np.uint8)
    for b in range(BITS):
        if n >> b & 1:
            img[:, b * BAND:(b + 1) * BAND] = 255
    return img


def number(gray):
    """The frame number read back from a decoded grey picture."""
    n = 0
    for b in range(BITS):
        if gray[H // 4:3 * H // 4, b * BAND + 3:(b + 1) * BAND - 3].mean() > 128:
            n |= 1 << b
    return n


def measure():
    import numpy as np

    import vantrel_video as vv
    from aiortc_whip_endpoint import AiortcWhipEndpoint

    sent = {}
    whip_lat, rtp_lat = [], []

    def on_whip_frame(session, frame, now):
        n = number(frame.to_ndarray(format="gray"))
        if n in sent:
            whip_lat.append(now - sent[n])

    port = 47000 + os.getpid() % 1000
    with AiortcWhipEndpoint(frame_hook=on_whip_frame) as ep:
        opts = vv.StreamOptions(bitrate=1500, congestion_control=False)
        whip = vv.Stream(vv.Src.app(W, H), vv.Sink.whip(ep.url()), opts)
        rtp_out = vv.Stream(vv.Src.app(W, H), vv.Sink.udp_rtp("127.0.0.1", port), opts)
        rtp_in = vv.Stream(vv.Src.udp_rtp(port), vv.Sink.app())
        for s in (rtp_in, rtp_out, whip):
            s.open()
        stop = threading.Event()

        def pull():
            last = None
            while not stop.is_set():
                f = rtp_in.recv_frame(timeout_ms=20)
                if f is None:
                    continue
                now = time.monotonic()
                gray = np.asarray(f).mean(axis=2)
                n = number(gray)
                if n != last and n in sent:
                    rtp_lat.append(now - sent[n])
                    last = n

        puller = threading.Thread(target=pull)
        puller.start()
        start = time.monotonic()
        n = 1
        while time.monotonic() - start < SECONDS:
            img = picture(n)
            sent[n] = time.monotonic()
            whip.send_buffer(img)
            rtp_out.send_buffer(img)
            n += 1
            time.sleep(max(0.0, start + n / FPS - time.monotonic()))
        time.sleep(0.5)
        stop.set()
        puller.join()
        for s in (whip, rtp_out, rtp_in):
            s.close()
    # The first second covers connection set-up and the first key frame: leave it out.
    skip = FPS
    return {"whip": whip_lat[skip:], "rtp": rtp_lat[skip:], "sent": n - 1}


def describe(name, xs):
    xs = sorted(xs)
    p95 = xs[int(len(xs) * 0.95)] if xs else float("nan")
    return (f"{name}: {len(xs)} frames, median {statistics.median(xs) * 1000:.1f} ms, "
            f"p95 {p95 * 1000:.1f} ms")


def main():
    reason = netns.unavailable_reason()
    if reason:
        print(f"skipped: {reason}")
        return
    r = netns.run_scenario(os.path.abspath(__file__), "inner", timeout=120)
    if not r["whip"] or not r["rtp"]:
        print(f"no figures: WHIP {len(r['whip'])} frames, RTP {len(r['rtp'])} frames")
        return
    print(f"capture-to-decoded latency, {r['sent']} frames of {W}x{H} at {FPS} fps:")
    print("  " + describe("WHIP -> aiortc receiver", r["whip"]))
    print("  " + describe("plain RTP -> receiving stream", r["rtp"]))
    print(f"  ratio WHIP/RTP (medians): "
          f"{statistics.median(r['whip']) / statistics.median(r['rtp']):.2f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "inner":
        print(json.dumps(measure()), flush=True)
    else:
        main()
