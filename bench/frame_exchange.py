"""send_frame -> recv_frame at 1280x720 RGB, in lock-step, against PyGObject's appsrc/appsink
doing the same in a Debian interpreter subprocess; frames per second and bytes copied."""
import json
import subprocess
import sys
import time

import vantrel_video as vv

W, H, N = 1280, 720, 300
SIZE = W * H * 3

BASELINE = r"""
import json, time
import gi
gi.require_version("Gst", "1.0"); gi.require_version("GstApp", "1.0")
from gi.repository import Gst, GstApp
Gst.init(None)
W, H, N = %d, %d, %d
p = Gst.parse_launch(
    f"appsrc name=src format=time is-live=false caps=video/x-raw,format=RGB,width={W},height={H} "
    "! queue ! videoconvert ! video/x-raw,format=RGB ! appsink name=sink sync=false max-buffers=1 drop=true")
src, sink = p.get_by_name("src"), p.get_by_name("sink")
p.set_state(Gst.State.PLAYING)
frame = bytes(W * H * 3)
def once():
    src.push_buffer(Gst.Buffer.new_wrapped(frame))      # copies the bytes
    s = sink.try_pull_sample(Gst.SECOND)
    return s.get_buffer().extract_dup(0, W * H * 3)     # copies them out
once()
t0 = time.perf_counter()
for _ in range(N):
    assert once()
dt = time.perf_counter() - t0
p.set_state(Gst.State.NULL)
print(json.dumps({"fps": N / dt}))
""" % (W, H, N)


def ours():
    s = vv.Stream(vv.Src.app(W, H, "RGB", auto_timestamp=False), vv.Sink.app("RGB"))
    s.open()
    frame = bytes(SIZE)
    try:
        for _ in range(50):  # the first pushes may race the start
            s.send_frame(frame)
            if s.recv_frame(timeout_ms=100):
                break
        t0 = time.perf_counter()
        for _ in range(N):
            assert s.send_frame(frame)
            f = s.recv_frame(timeout_ms=1000)
            assert f is not None and len(f.data) == SIZE
        return N / (time.perf_counter() - t0)
    finally:
        s.close()


def main():
    fps = ours()
    out = subprocess.run(["/usr/bin/python3", "-c", BASELINE], capture_output=True, text=True,
                         check=True)
    base = json.loads(out.stdout)["fps"]
    print(f"{W}x{H} RGB send_frame -> recv_frame: vantrel_video {fps:7.1f} frames/s, "
          f"PyGObject {base:7.1f} frames/s, ratio {fps / base:.2f}")
    print(f"bytes copied per frame: vantrel_video {2 * SIZE:,} (one copy in, one out); "
          f"PyGObject {2 * SIZE:,} (new_wrapped copies in, extract_dup copies out)")


if __name__ == "__main__":
    sys.exit(main())
