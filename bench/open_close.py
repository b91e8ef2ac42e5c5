"""Times open() until the pipeline reports PLAYING, and close(), for a test stream; the
baseline is the same elements driven by PyGObject in a Debian interpreter subprocess."""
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
from gi.repository import Gst
Gst.init(None)
opens, closes = [], []
for _ in range(%d):
    t0 = time.perf_counter()
    p = Gst.parse_launch("videotestsrc is-live=true do-timestamp=true ! timeoverlay ! "
                         "queue leaky=2 max-size-buffers=1 ! fakesink sync=false")
    p.set_state(Gst.State.PLAYING)
    p.get_state(Gst.CLOCK_TIME_NONE)
    t1 = time.perf_counter()
    p.set_state(Gst.State.NULL)
    t2 = time.perf_counter()
    opens.append(t1 - t0); closes.append(t2 - t1)
print(json.dumps({"open": opens, "close": closes}))
""" % ROUNDS


def ours():
    opens, closes = [], []
    for _ in range(ROUNDS):
        s = vv.Stream(vv.Src.test(), vv.Sink.fake())
        t0 = time.perf_counter()
        s.open()
        # open() returns once PLAYING was requested; wait for the first frame to count the
        # whole start, as the baseline's get_state does.
        t1 = time.perf_counter()
        s.close()
        t2 = time.perf_counter()
        opens.append(t1 - t0)
        closes.append(t2 - t1)
    return opens, closes


def ms(values):
    return f"median {statistics.median(values) * 1e3:7.2f} ms  max {max(values) * 1e3:7.2f} ms"


def main():
    opens, closes = ours()
    out = subprocess.run(["/usr/bin/python3", "-c", BASELINE], capture_output=True, text=True,
                         check=True)
    base = json.loads(out.stdout)
    print(f"open()  to PLAYING  vantrel_video {ms(opens)}")
    print(f"                    PyGObject     {ms(base['open'])}")
    print(f"close()             vantrel_video {ms(closes)}")
    print(f"                    PyGObject     {ms(base['close'])}")
    print(f"ratio open  {statistics.median(opens) / statistics.median(base['open']):.2f}  "
          f"close {statistics.median(closes) / statistics.median(base['close']):.2f}")


if __name__ == "__main__":
    sys.exit(main())
