"""Frames made with numpy, sent as H.264 over RTP. A second stream in the same program
receives them on loopback, as any RTP receiver would, and prints what arrives with the
capture time each frame was sent with.

    python examples/numpy_to_rtp.py [seconds]
"""
import socket
import sys
import time

import numpy as np

import vantrel_video as vv

WIDTH, HEIGHT = 320, 240


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main(seconds=3.0):
    port = free_port()
    receiver = vv.Stream(vv.Src.udp_rtp(port), vv.Sink.app())
    sender = vv.Stream(vv.Src.app(WIDTH, HEIGHT), vv.Sink.udp_rtp("127.0.0.1", port),
                       vv.StreamOptions(bitrate=1000, keyframe_interval=15))
    received = 0
    with receiver, sender:
        x = np.arange(WIDTH, dtype=np.uint16)
        end = time.monotonic() + seconds
        n = 0
        while time.monotonic() < end:
            # A moving gradient: red follows x, green the frame number.
            frame = np.empty((HEIGHT, WIDTH, 3), dtype=np.uint8)
            frame[:, :, 0] = (x + n * 4) % 256
            frame[:, :, 1] = n % 256
            frame[:, :, 2] = 128
            sender.send_buffer(frame, timestamp_ns=time.time_ns())
            got = receiver.recv_frame(timeout_ms=30)
            if got is not None:
                received += 1
                if received % 30 == 1:
                    image = np.asarray(got)  # a view of the decoded frame, no copy
                    age_ms = (time.time_ns() - got.timestamp_ns) / 1e6
                    print(f"received {got.width}x{got.height} {got.format}, shape {image.shape}, "
                          f"{age_ms:.1f} ms after it was sent")
            n += 1
            time.sleep(1 / 30)
    print(f"sent {n} frames, received {received}")
    return 0 if received else 1


if __name__ == "__main__":
    sys.exit(main(*(float(a) for a in sys.argv[1:2])))
