"""Times open() (its return and the first frame in Python) and close() for a test stream; the
baseline is the same elements driven by PyGObject in a Debian interpreter subprocess, from
parse to the first sample and from PLAYING to NULL."""
import json
import statistics
import subprocess
import sys
import time

import vantrel_video as vv

ROUNDS = 20

BASELINE = r"""
import json, time
import gi
gi.require_version("Gst", "1.0")
gi.require_version("GstApp", "1.0")
from gi.repository import Gst, GstApp
Gst.init(None)
opens, closes = [], []
for _ in range(%d):
    t0 = time.perf_counter()
    p = Gst.parse_launch("videotestsrc is-live=true do-timestamp=true ! timeoverlay ! "
                         "queue leaky=2 max-size-buffers=1 ! videoconvert ! "
                         "video/x-raw,format=RGB ! appsink name=sink sync=false max-buffers=1 "
                         "drop=true")
    p.set_state(Gst.State.PLAYING)
    while p.get_by_name("sink").try_pull_sample(Gst.SECOND) is None:
        pass
    t1 = time.perf_counter()
    p.set_state(Gst.State.NULL)
    t2 = time.perf_counter()
    opens.append(t1 - t0); closes.append(t2 - t1)
print(json.dumps({"open": opens, "close": closes}))
""" % ROUNDS


def ours():
    opens, firsts, closes = [], [], []
    for _ in range(ROUNDS):
        s = vv.Stream(vv.Src.test(), vv.Sink.app())
        t0 = time.perf_counter()
        s.open()  # returns once PLAYING was requested
        t1 = time.perf_counter()
        while s.recv_frame(timeout_ms=1000) is None:  # playing: the first frame arrived
            pass
        t2 = time.perf_counter()
        s.close()
        t3 = time.perf_counter()
        opens.append(t1 - t0)
        firsts.append(t2 - t0)
        closes.append(t3 - t2)
    return opens, firsts, closes


def ms(values):
    return f"median {statistics.median(values) * 1e3:7.2f} ms  max {max(values) * 1e3:7.2f} ms"


def main():
    opens, firsts, closes = ours()
    out = subprocess.run(["/usr/bin/python3", "-c", BASELINE], capture_output=True, text=True,
                         check=True)
    base = json.loads(out.stdout)
    print(f"open() returns      vantrel_video {ms(opens)}")
    print(f"open() to 1st frame vantrel_video {ms(firsts)}")
    print(f"parse to 1st frame  PyGObject     {ms(base['open'])}")
    print(f"close()             vantrel_video {ms(closes)}")
    print(f"                    PyGObject     {ms(base['close'])}")
    print(f"ratio first frame "
          f"{statistics.median(firsts) / statistics.median(base['open']):.2f}  "
          f"close {statistics.median(closes) / statistics.median(base['close']):.2f}")


if __name__ == "__main__":
    sys.exit(main())
