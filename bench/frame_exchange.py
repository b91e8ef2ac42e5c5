"""1280x720 RGB frames sent and received through numpy arrays, in lock-step: vantrel_video's
send_buffer(copy=False) -> recv_frame -> numpy.asarray(frame) against PyGObject's appsrc/appsink
doing the same with the same elements and caps in a subprocess of this interpreter; and the same loops on an asyncio event loop
(recv_frame_async against PyGObject's try_pull_sample in the loop's thread executor). Prints
frames per second of each in RUNS interleaved runs, their medians and ratios, and the bytes each
side copies per frame at the Python boundary."""
import asyncio
import json
import statistics
import subprocess
import sys
import time

import numpy as np

import vantrel_video as vv

W, H, N = 1280, 720, 1000
SIZE = W * H * 3
RUNS = 5

BASELINE = r"""
import asyncio, json, sys, time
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
    f"appsrc name=src format=time is-live=false "
    f"caps=video/x-raw,format=RGB,width={W},height={H},framerate=0/1 "
    "! queue ! videoconvert ! video/x-raw,format=RGB ! appsink name=sink sync=false max-buffers=1 drop=true")
src, sink = p.get_by_name("src"), p.get_by_name("sink")
p.set_state(Gst.State.PLAYING)
image = np.zeros((H, W, 3), np.uint8)
def push():
    # An array must become bytes (copy 1) before new_wrapped copies it again (copy 2).
    src.push_buffer(Gst.Buffer.new_wrapped(image.tobytes()))
def check(sample):
    buf = sample.get_buffer()
    ok, info = buf.map(Gst.MapFlags.READ)  # a memoryview over the mapped buffer: no copy
    total = int(np.frombuffer(info.data, np.uint8).reshape(H, W, 3)[0, 0, 0])
    buf.unmap(info)
    return ok and total >= 0
def blocking():
    push(); check(sink.try_pull_sample(Gst.SECOND))
    t0 = time.perf_counter()
    for _ in range(N):
        push()
        assert check(sink.try_pull_sample(Gst.SECOND))
    return N / (time.perf_counter() - t0)
async def in_executor():
    # The usual way to use appsink from asyncio: the blocking pull in the default executor.
    loop = asyncio.get_running_loop()
    push(); check(await loop.run_in_executor(None, sink.try_pull_sample, Gst.SECOND))
    t0 = time.perf_counter()
    for _ in range(N):
        push()
        assert check(await loop.run_in_executor(None, sink.try_pull_sample, Gst.SECOND))
    return N / (time.perf_counter() - t0)
fps = blocking() if sys.argv[1] == "blocking" else asyncio.run(in_executor())
p.set_state(Gst.State.NULL)
print(json.dumps({"fps": fps}))
""" % (W, H, N)


def app_stream():
    return vv.Stream(vv.Src.app(W, H, "RGB", auto_timestamp=False), vv.Sink.app("RGB"))


def check(f):
    a = np.asarray(f)  # a view of the mapped buffer: no copy
    assert a.shape == (H, W, 3) and a[0, 0, 0] >= 0


def ours_blocking():
    s = app_stream()
    s.open()
    image = np.zeros((H, W, 3), np.uint8)
    try:
        for _ in range(50):  # the first pushes may race the start
            s.send_buffer(image, copy=False)
            if s.recv_frame(timeout_ms=100):
                break
        t0 = time.perf_counter()
        for _ in range(N):
            # No copy: the array is handed over (it never changes while frames are in flight).
            assert s.send_buffer(image, copy=False)
            check(s.recv_frame(timeout_ms=1000))
        return N / (time.perf_counter() - t0)
    finally:
        s.close()


async def ours_awaited():
    image = np.zeros((H, W, 3), np.uint8)
    async with app_stream() as s:
        for _ in range(50):
            s.send_buffer(image, copy=False)
            if await s.recv_frame_async(timeout_ms=100):
                break
        t0 = time.perf_counter()
        for _ in range(N):
            assert s.send_buffer(image, copy=False)
            check(await s.recv_frame_async(timeout_ms=1000))
        return N / (time.perf_counter() - t0)


def baseline(mode):
    out = subprocess.run([sys.executable, "-c", BASELINE, mode], capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout)["fps"]


def main():
    columns = {
        "vantrel_video blocking": ours_blocking,
        "vantrel_video asyncio": lambda: asyncio.run(ours_awaited()),
        "PyGObject blocking": lambda: baseline("blocking"),
        "PyGObject asyncio+executor": lambda: baseline("executor"),
    }
    runs = {name: [] for name in columns}
    for _ in range(RUNS):  # interleaved, so that a busy moment of the machine hits every column
        for name, measure in columns.items():
            runs[name].append(measure())
    median = {name: statistics.median(v) for name, v in runs.items()}

    print(f"{W}x{H} RGB numpy -> numpy in lock-step, frames/s ({RUNS} runs of {N} frames)")
    width = max(len(n) for n in columns)
    print(f"{'':{width}}  " + "  ".join(f"run {i + 1:<3}" for i in range(RUNS)) + "   median")
    for name in columns:
        print(f"{name:{width}}  " + "  ".join(f"{v:7.1f}" for v in runs[name]) +
              f"  {median[name]:7.1f}")
    ours_b, ours_a = median["vantrel_video blocking"], median["vantrel_video asyncio"]
    base_b, base_a = median["PyGObject blocking"], median["PyGObject asyncio+executor"]
    print(f"asyncio / blocking, vantrel_video: {ours_a / ours_b:.2f} (goal >= 0.9)")
    print(f"vantrel_video asyncio / PyGObject asyncio+executor: {ours_a / base_a:.2f}")
    print(f"vantrel_video blocking / PyGObject blocking: {ours_b / base_b:.2f} (goal >= 2; "
          f"per run: {', '.join(f'{b / p:.2f}' for b, p in zip(runs['vantrel_video blocking'], runs['PyGObject blocking']))})")
    print(f"bytes copied per frame at the Python boundary: vantrel_video 0 (send_buffer with "
          f"copy=False wraps the array, numpy.asarray(frame) is a view; copy=True copies "
          f"{SIZE:,}); PyGObject {2 * SIZE:,} (tobytes and new_wrapped each copy, the mapped "
          f"memoryview is a view)")

if __name__ == "__main__":
    sys.exit(main())
