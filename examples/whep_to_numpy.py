"""WebRTC video from a WHEP endpoint into numpy.

    python examples/whep_to_numpy.py [WHEP_URL [TOKEN]] [seconds]

Without a URL it starts a local WHEP endpoint (aiortc, as in tests/peers) sending a test picture.
WebRTC needs a network interface besides loopback for its ICE candidates. The stream reconnects
with a new session when the server goes away or stops sending.
"""
import os
import sys
import time

import numpy as np

import vantrel_video as vv

HERE = os.path.dirname(os.path.abspath(__file__))


def main(url=None, token=None, seconds=5.0):
    server = None
    try:
        if url is None:
            sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers"))
            from aiortc_whep_endpoint import AiortcWhepEndpoint
            server = AiortcWhepEndpoint().__enter__()
            url = server.url()
        options = vv.StreamOptions(reconnect=vv.ReconnectOptions(retry_delay_s=1))
        frames = 0
        with vv.Stream(vv.Src.whep(url, token=token), vv.Sink.app("RGB"), options) as stream:
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                frame = stream.recv_frame(timeout_ms=500)
                if frame is None:
                    continue
                rgb = np.asarray(frame)  # a view of the frame: no copy
                if frames == 0:
                    age_ms = (time.time_ns() - frame.timestamp_ns) / 1e6
                    print(f"first frame: shape {rgb.shape}, mean colour "
                          f"{rgb.reshape(-1, 3).mean(0).round().tolist()}, {age_ms:.0f} ms old")
                frames += 1
        print(f"received {frames} frames")
        return 0 if frames else 1
    finally:
        if server is not None:
            server.__exit__(None, None, None)


if __name__ == "__main__":
    args = sys.argv[1:]
    seconds = [float(args.pop())] if args and args[-1].replace(".", "", 1).isdigit() else []
    sys.exit(main(*(args + [None] * (2 - len(args)))[:2], *seconds))
