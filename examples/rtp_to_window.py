"""RTP in, numpy processing, a window out. A test pattern is sent as RTP on loopback (any RTP
H.264 sender will do, e.g. `gst-launch-1.0 videotestsrc ! x264enc tune=zerolatency !
rtph264pay pt=96 ! udpsink host=127.0.0.1 port=5004`); each received frame is inverted with
numpy and shown in a window.

    python examples/rtp_to_window.py [seconds] [port]
"""
import socket
import sys
import time

import numpy as np

import vantrel_video as vv


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main(seconds=5.0, port=None, send_test_pattern=True):
    port = port or free_port()
    source = vv.Stream(vv.Src.udp_rtp(port), vv.Sink.app("RGB"))
    sender = vv.Stream(vv.Src.test(), vv.Sink.udp_rtp("127.0.0.1", port),
                       vv.StreamOptions(resolution="640x360", bitrate=1500))
    window = None
    shown = 0
    with source:
        if send_test_pattern:
            sender.open()
        try:
            # The first frame may take a while (the sender's first key frame); then show
            # `seconds` worth of frames.
            end = time.monotonic() + seconds + 10
            while time.monotonic() < end:
                frame = source.recv_frame(timeout_ms=200)
                if frame is None:
                    continue
                inverted = 255 - np.asarray(frame)  # the processing step: any numpy code
                if window is None:  # the window's size follows the first frame
                    window = vv.Stream(vv.Src.app(frame.width, frame.height, "RGB"),
                                       vv.Sink.display())
                    window.open()
                    end = time.monotonic() + seconds
                window.send_buffer(np.ascontiguousarray(inverted), timestamp_ns=frame.timestamp_ns)
                shown += 1
        finally:
            if window is not None:
                window.close()
            sender.close()
    print(f"showed {shown} processed frames")
    return 0 if shown else 1


if __name__ == "__main__":
    args = sys.argv[1:]
    sys.exit(main(float(args[0]) if args else 5.0, int(args[1]) if len(args) > 1 else None,
                  send_test_pattern=len(args) < 2))
