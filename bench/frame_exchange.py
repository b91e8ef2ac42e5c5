"""1280x720 RGB frames sent and received through numpy arrays, in lock-step: vantrel_video's
send_buffer -> recv_frame -> numpy.asarray(frame) against PyGObject's appsrc/appsink doing the
same in a subprocess of this interpreter. Prints frames per second, their ratio, and the bytes
each side copies per frame at the Python boundary."""
import json
import subprocess
import sys
import time

import numpy as np

import vantrel_video as vv

W, H, N = 1280, 720, 300
SIZE = W * H * 3

BASELINE = r"""
import json, sys, time
try:
    import gi
except ImportError:  # the system's PyGObject, for an interpreter of the same version
    sys.path.append("/usr/lib/python3/dist-packages")
    import gi
import numpy as np
gi.require_version("Gst", "1.0"); gi.require_version("GstApp", "1.0")
from gi.repository import Gst, GstApp
Gst.init(None)
W, H, N = %d, %d, %d
p = Gst.parse_launch(
    f"appsrc name=src format=time is-live=false caps=video/x-raw,format=RGB,width={W},height={H} "
    "! queue ! videoconvert ! video/x-raw,format=RGB ! appsink name=sink sync=false max-buffers=1 drop=true")
src, sink = p.get_by_name("src"), p.get_by_name("sink")
p.set_state(Gst.State.PLAYING)
image = np.zeros((H, W, 3), np.uint8)
def once():
    # An array must become bytes (copy 1) before new_wrapped copies it again (copy 2).
    src.push_buffer(Gst.Buffer.new_wrapped(image.tobytes()))
    buf = sink.try_pull_sample(Gst.SECOND).get_buffer()
    ok, info = buf.map(Gst.MapFlags.READ)  # a memoryview over the mapped buffer: no copy
    total = int(np.frombuffer(info.data, np.uint8).reshape(H, W, 3)[0, 0, 0])
    buf.unmap(info)
    return ok and total >= 0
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
    image = np.zeros((H, W, 3), np.uint8)
    try:
        for _ in range(50):  # the first pushes may race the start
            s.send_buffer(image)
            if s.recv_frame(timeout_ms=100):
                break
        t0 = time.perf_counter()
        for _ in range(N):
            assert s.send_buffer(image)  # copy 1: the array into GStreamer memory
            f = s.recv_frame(timeout_ms=1000)
            a = np.asarray(f)  # a view of the mapped buffer: no copy
            assert a.shape == (H, W, 3) and a[0, 0, 0] >= 0
        return N / (time.perf_counter() - t0)
    finally:
        s.close()


def main():
    fps = ours()
    out = subprocess.run([sys.executable, "-c", BASELINE], capture_output=True, text=True,
                         check=True)
    base = json.loads(out.stdout)["fps"]
    print(f"{W}x{H} RGB numpy -> numpy: vantrel_video {fps:7.1f} frames/s, "
          f"PyGObject {base:7.1f} frames/s, ratio {fps / base:.2f}")
    print(f"bytes copied per frame at the Python boundary: vantrel_video {SIZE:,} "
          f"(send_buffer copies once, numpy.asarray(frame) is a view); PyGObject {2 * SIZE:,} "
          f"(tobytes and new_wrapped each copy, the mapped memoryview is a view); "
          f"ratio {SIZE / (2 * SIZE):.2f}")


if __name__ == "__main__":
    sys.exit(main())
