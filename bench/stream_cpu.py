"""CPU of a running stream: a 1280x720 30 fps test pattern through x264 to RTP over UDP on
loopback, 10 s, ours beside gst-launch-1.0 running the same elements with the same properties
(element for element as the stream's graph shows them, and the encoder properties the
module sets even where they equal the element's defaults: the graph leaves those out). Each run is a fresh process measured
from outside (/proc/<pid>/stat) over the same window after a 2 s warm-up; medians of 5,
alternating.
"""
import os
import shlex
import socket
import statistics
import subprocess
import sys
import time

RUNS = 5
WARM_UP = 2.0
WINDOW = 10.0
GOAL = 1.00

# The stream's chain for Src.test() at 1280x720, 30 fps, to Sink.udp_rtp, as its graph shows it.
GST_CHAIN = ("videotestsrc is-live=true do-timestamp=true ! "
             "timeoverlay text=\"Stream #1234\" halignment=left valignment=bottom "
             "time-mode=elapsed-running-time ! "
             "queue max-size-buffers=1 leaky=downstream ! videoconvert n-threads=2 ! "
             "video/x-raw,format={{I420,NV12}} ! videoscale ! video/x-raw,width=1280,height=720 ! "
             "videorate skip-to-first=true ! video/x-raw,framerate=30/1 ! "
             "x264enc bitrate=4000 speed-preset=ultrafast tune=zerolatency me=dia subme=1 bframes=0 "
             "rc-lookahead=0 sync-lookahead=0 sliced-threads=true key-int-max=30 ! "
             "h264parse config-interval=-1 ! rtph264pay aggregate-mode=zero-latency ! "
             "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000 ! "
             "rtpbin.send_rtp_sink_0 rtpbin name=rtpbin "
             "rtpbin.send_rtp_src_0 ! udpsink host=127.0.0.1 port={port} sync=false async=false "
             "rtpbin.send_rtcp_src_0 ! udpsink host=127.0.0.1 port={rtcp} sync=false async=false")

OURS = """
import time, vantrel_video as vv
s = vv.Stream(vv.Src.test(), vv.Sink.udp_rtp("127.0.0.1", {port}),
              vv.StreamOptions(resolution="1280x720", fps=30))
s.open()
time.sleep({seconds})
s.close()
"""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(cmd):
    """CPU seconds `cmd` spends in WINDOW seconds after WARM_UP, and the RTP bytes it sent to
    the port it was given (proof that it streams)."""
    port = free_port()
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind(("127.0.0.1", port))
    rx.setblocking(False)
    proc = subprocess.Popen([a.format(port=port, rtcp=port + 1, seconds=WARM_UP + WINDOW + 5)
                             for a in cmd], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    received = 0

    def drain():
        nonlocal received
        while True:
            try:
                received += len(rx.recv(65536))
            except BlockingIOError:
                return

    try:
        deadline = time.monotonic() + WARM_UP
        while time.monotonic() < deadline:
            drain()
            time.sleep(0.01)
        start, received = cpu_seconds(proc.pid), 0
        deadline = time.monotonic() + WINDOW
        while time.monotonic() < deadline:
            drain()
            time.sleep(0.01)
        used = cpu_seconds(proc.pid) - start
    finally:
        proc.kill()
        proc.wait()
        rx.close()
    return used, received


def main():
    ours_cmd = [sys.executable, "-c", OURS]
    # One argument per token, as a shell would pass them; gst-launch-1.0 keeps each whole.
    theirs_cmd = ["gst-launch-1.0", "-q"] + shlex.split(GST_CHAIN)
    ours, theirs = [], []
    for _ in range(RUNS):
        ours.append(measure(ours_cmd))
        theirs.append(measure(theirs_cmd))
    for name, runs in (("ours", ours), ("gst-launch", theirs)):
        if any(b == 0 for _, b in runs):
            print(f"{name}: sent nothing in a run: {runs}")
            return 1
    o = statistics.median(c for c, _ in ours)
    t = statistics.median(c for c, _ in theirs)
    print(f"CPU s per {WINDOW:.0f} s of 720p30 test -> x264 -> RTP, median of {RUNS}: ours {o:.2f}, "
          f"gst-launch-1.0 (baseline) {t:.2f}; ratio {o / t:.2f} (goal <= {GOAL:.2f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
