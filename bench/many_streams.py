"""Many streams in one process, against as many gst-launch-1.0 processes running the same
elements, for N = 1, 2, 4, 8, 16.

Senders: N streams Src.test() -> Sink.udp_rtp(127.0.0.1, port) in this process, 640x360 at
30 fps, H.264 through x264enc with the LowLatency profile at 4000 kbit/s, key frame every 30.
Beside them, N gst-launch-1.0 processes with the elements and settings our pipeline graph shows
(GST_DEBUG_DUMP_DOT_DIR, or Stream.graph()):
    videotestsrc is-live do-timestamp ! timeoverlay (text, time-mode 3) ! queue (leaky, 1 buffer)
    ! videoconvert n-threads=2 ! {I420,NV12} ! videoscale ! 640x360 ! videorate skip-to-first
    ! 30/1 ! x264enc bitrate=4000 speed-preset=ultrafast tune=zerolatency me=dia subme=1
      bframes=0 rc-lookahead=0 sync-lookahead=0 sliced-threads=true key-int-max=30
    ! h264parse config-interval=-1 ! rtph264pay pt=96 aggregate-mode=zero-latency
    ! rtpbin ! udpsink (RTP to port, RTCP to port + 1; sync and async off)
--minimal-baseline uses the shorter chain instead (videotestsrc ! 640x360 30/1 ! videoconvert
! x264enc as above ! h264parse ! rtph264pay config-interval=-1 ! udpsink): no overlay, no
queue, no rate or size stage, no RTCP.

Receivers: N streams Src.udp_rtp(port) -> Sink.app() (RGB, the newest frame kept, nobody pulls)
in this process, fed by N gst-launch-1.0 senders (the shorter chain, not measured); beside them
N gst-launch-1.0 receivers with our elements: udpsrc (caps, do-timestamp, 2 MiB buffer) ! queue
! rtpjitterbuffer latency=10 drop-on-latency ! rtph264depay ! h264parse ! byte-stream caps
! avdec_h264 ! videoconvert ! videoconvert ! RGB caps ! fpsdisplaysink (fakesink, no overlay,
no sync), whose frame count stands in for our sink's.

Each side runs for --seconds (10) after 2 s of warm-up. Compared, per stream:
  CPU s/10 s  ours: this process's user + system time over the window (getrusage) / N;
              gst-launch: utime + stime of every process (/proc/<pid>/stat) / N.
  threads     ours: threads of this process during the window minus before opening / N;
              gst-launch: threads per process (a whole process, main loop included).
  mem MiB     ours: resident-set growth over before opening / N;
              gst-launch: proportional set size per process (shared libraries split).
  fps kept    frames received per second / 30. Senders: RTP packets with the marker bit,
              counted per port by a helper process; receivers: our sink's frame count, the
              baseline's fpsdisplaysink count.
  close ms    ours: close() of every stream, one after the other.
  ratio       CPU ours / gst-launch (goal <= 1.05 while the CPU is not saturated).
  busy        CPU time of all measured streams over the window / (cores x window).
  machine     the whole machine's busy share over the window (/proc/stat): the measured
              streams, the receivers' feeding senders, the counter, and anyone else's work.
With two cores the larger N saturate the machine (the receivers' senders run on it too):
reported, not failed.
"""
import argparse
import json
import logging
import os
import resource
import shlex
import socket
import subprocess
import sys
import threading
import time

import vantrel_video as vv

NS = [1, 2, 4, 8, 16]
FPS = 30
WARMUP_S = 2.0
TICK = os.sysconf("SC_CLK_TCK")
CORES = os.cpu_count() or 1

X264 = ("x264enc bitrate=4000 speed-preset=ultrafast tune=zerolatency me=dia subme=1 bframes=0 "
        "rc-lookahead=0 sync-lookahead=0 sliced-threads=true key-int-max=30")
SAME_SENDER = (
    "rtpbin name=rb videotestsrc is-live=true do-timestamp=true "
    "! timeoverlay text=\"Stream #1000\" time-mode=3 ! queue leaky=2 max-size-buffers=1 "
    "! videoconvert n-threads=2 ! video/x-raw,format={{I420,NV12}} ! videoscale "
    "! video/x-raw,width=640,height=360 ! videorate skip-to-first=true "
    "! video/x-raw,framerate=30/1 ! {x264} ! h264parse config-interval=-1 "
    "! rtph264pay pt=96 aggregate-mode=zero-latency ! rb.send_rtp_sink_0 "
    "rb.send_rtp_src_0 ! udpsink host=127.0.0.1 port={port} sync=false async=false "
    "rb.send_rtcp_src_0 ! udpsink host=127.0.0.1 port={rtcp} sync=false async=false")
MINIMAL_SENDER = (
    "videotestsrc is-live=true ! video/x-raw,width=640,height=360,framerate=30/1 ! videoconvert "
    "! {x264} ! h264parse ! rtph264pay pt=96 config-interval=-1 "
    "! udpsink host=127.0.0.1 port={port}")
SAME_RECEIVER = (
    "udpsrc port={port} do-timestamp=true buffer-size=2097152 "
    "caps=\"application/x-rtp,media=video,encoding-name=H264,clock-rate=90000\" ! queue "
    "! rtpjitterbuffer latency=10 drop-on-latency=true ! rtph264depay ! h264parse "
    "! video/x-h264,stream-format=byte-stream ! avdec_h264 ! videoconvert ! videoconvert "
    "! video/x-raw,format=RGB ! fpsdisplaysink video-sink=fakesink text-overlay=false "
    "fps-update-interval=100 sync=false")

# Counts RTP packets with the marker bit (one per picture) per port; prints the counts as JSON
# for every line read on stdin. Runs in its own process: its CPU is nobody's.
COUNTER = r"""
import json, select, socket, sys
ports = [int(p) for p in sys.argv[1:]]
socks = {}
for p in ports:
    for q in (p, p + 1):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 21)
        s.bind(("127.0.0.1", q))
        s.setblocking(False)
        socks[s] = p if q == p else None
counts = {p: 0 for p in ports}
print("ready", flush=True)
while True:
    ready, _, _ = select.select(list(socks) + [sys.stdin], [], [], 0.2)
    for s in ready:
        if s is sys.stdin:
            if not sys.stdin.readline():
                sys.exit(0)
            print(json.dumps(counts), flush=True)
            continue
        while True:
            try:
                data = s.recv(65536)
            except BlockingIOError:
                break
            if socks[s] is not None and len(data) > 1 and data[1] & 0x80:
                counts[socks[s]] += 1
"""


def free_even_ports(n):
    """n even loopback ports P with P and P + 1 free a moment ago."""
    ports = []
    while len(ports) < n:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as a:
            a.bind(("127.0.0.1", 0))
            p = a.getsockname()[1]
        if p % 2 or p > 65000 or p in ports:
            continue
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as b:
                b.bind(("127.0.0.1", p + 1))
        except OSError:
            continue
        ports.append(p)
    return ports


def machine_ticks():
    """(busy, total) CPU ticks of the whole machine so far, every process of every user."""
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    idle = values[3] + values[4]  # idle, iowait
    return sum(values) - idle, sum(values)


def machine_busy(t0, t1):
    return (t1[0] - t0[0]) / max(1, t1[1] - t0[1]) * 100


def own_cpu_s():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def own_threads():
    return len(os.listdir("/proc/self/task"))


def own_rss_mib():
    return status_field("self", "VmRSS") / 1024


def proc_cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def proc_pss_mib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Counter:
    def __init__(self, ports):
        self.proc = subprocess.Popen([sys.executable, "-c", COUNTER] + [str(p) for p in ports],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def counts(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        return {int(k): v for k, v in json.loads(self.proc.stdout.readline()).items()}

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


class Launch:
    """gst-launch-1.0 processes; with fps=True their fpsdisplaysink counts are followed."""

    def __init__(self, descriptions, fps=False):
        self.rendered = [0] * len(descriptions)
        self.procs = []
        for i, d in enumerate(descriptions):
            argv = ["gst-launch-1.0", "-v" if fps else "-q"] + shlex.split(d)
            p = subprocess.Popen(argv, text=True, stderr=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE if fps else subprocess.DEVNULL)
            self.procs.append(p)
            if fps:
                threading.Thread(target=self.follow, args=(i, p), daemon=True).start()

    def follow(self, i, proc):
        for line in proc.stdout:
            at = line.find("rendered: ")
            if at >= 0:
                self.rendered[i] = int(line[at + 10:].split(",")[0])

    def pids(self):
        return [p.pid for p in self.procs]

    def stop(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def ours_senders(n, seconds):
    ports = free_even_ports(n)
    counter = Counter(ports)
    threads0, rss0 = own_threads(), own_rss_mib()
    opts = vv.StreamOptions(resolution="640x360", fps=FPS, bitrate=4000, keyframe_interval=30,
                            encoder_profile=vv.EncoderProfile.LowLatency)
    streams = [vv.Stream(vv.Src.test(), vv.Sink.udp_rtp("127.0.0.1", p), opts) for p in ports]
    for s in streams:
        s.open()
    time.sleep(WARMUP_S)
    c0, cpu0, m0 = counter.counts(), own_cpu_s(), machine_ticks()
    time.sleep(seconds)
    c1, cpu1, m1 = counter.counts(), own_cpu_s(), machine_ticks()
    threads, rss = own_threads() - threads0, own_rss_mib() - rss0
    start = time.perf_counter()
    for s in streams:
        s.close()
    close_ms = (time.perf_counter() - start) * 1000
    counter.stop()
    frames = sum(c1[p] - c0[p] for p in ports)
    return dict(cpu=cpu1 - cpu0, threads=threads / n, mem=rss / n,
                fps=frames / seconds / n / FPS, close=close_ms, machine=machine_busy(m0, m1))


def launch_senders(n, seconds, minimal):
    ports = free_even_ports(n)
    counter = Counter(ports)
    template = MINIMAL_SENDER if minimal else SAME_SENDER
    launch = Launch([template.format(x264=X264, port=p, rtcp=p + 1) for p in ports])
    try:
        time.sleep(WARMUP_S)
        pids = launch.pids()
        c0, cpu0, m0 = counter.counts(), sum(proc_cpu_s(p) for p in pids), machine_ticks()
        time.sleep(seconds)
        c1, cpu1, m1 = counter.counts(), sum(proc_cpu_s(p) for p in pids), machine_ticks()
        threads = sum(status_field(p, "Threads") for p in pids)
        mem = sum(proc_pss_mib(p) for p in pids)
    finally:
        launch.stop()
        counter.stop()
    frames = sum(c1[p] - c0[p] for p in ports)
    return dict(cpu=cpu1 - cpu0, threads=threads / n, mem=mem / n,
                fps=frames / seconds / n / FPS, close=None, machine=machine_busy(m0, m1))


def feed(ports):
    return Launch([MINIMAL_SENDER.format(x264=X264, port=p) for p in ports])


def ours_receivers(n, seconds):
    ports = free_even_ports(n)
    threads0, rss0 = own_threads(), own_rss_mib()
    streams = [vv.Stream(vv.Src.udp_rtp(p), vv.Sink.app()) for p in ports]
    for s in streams:
        s.open()
    senders = feed(ports)
    try:
        time.sleep(WARMUP_S)

        def frames():
            return sum(s.stats()["app"]["appsink"]["frames"] for s in streams)

        f0, cpu0, m0 = frames(), own_cpu_s(), machine_ticks()
        time.sleep(seconds)
        f1, cpu1, m1 = frames(), own_cpu_s(), machine_ticks()
        threads, rss = own_threads() - threads0, own_rss_mib() - rss0
    finally:
        senders.stop()
    start = time.perf_counter()
    for s in streams:
        s.close()
    close_ms = (time.perf_counter() - start) * 1000
    return dict(cpu=cpu1 - cpu0, threads=threads / n, mem=rss / n,
                fps=(f1 - f0) / seconds / n / FPS, close=close_ms, machine=machine_busy(m0, m1))


def launch_receivers(n, seconds):
    ports = free_even_ports(n)
    receivers = Launch([SAME_RECEIVER.format(port=p) for p in ports], fps=True)
    senders = feed(ports)
    try:
        time.sleep(WARMUP_S)
        pids = receivers.pids()
        f0, cpu0, m0 = sum(receivers.rendered), sum(proc_cpu_s(p) for p in pids), machine_ticks()
        time.sleep(seconds)
        f1, cpu1, m1 = sum(receivers.rendered), sum(proc_cpu_s(p) for p in pids), machine_ticks()
        threads = sum(status_field(p, "Threads") for p in pids)
        mem = sum(proc_pss_mib(p) for p in pids)
    finally:
        senders.stop()
        receivers.stop()
    return dict(cpu=cpu1 - cpu0, threads=threads / n, mem=mem / n,
                fps=(f1 - f0) / seconds / n / FPS, close=None, machine=machine_busy(m0, m1))


def row(n, side, r, seconds, ratio=None):
    per10 = r["cpu"] / n * 10 / seconds
    busy = r["cpu"] / (CORES * seconds) * 100
    close = f"{r['close']:8.1f}" if r["close"] is not None else f"{'-':>8}"
    tail = f"{ratio:6.2f}" if ratio is not None else f"{'':>6}"
    print(f"{n:3d}  {side:11s} {per10:9.2f} {r['threads']:8.1f} {r['mem']:8.1f} "
          f"{r['fps']:8.2f} {close} {busy:5.0f}% {r['machine']:7.0f}%  {tail}", flush=True)


def table(title, ns, seconds, ours, theirs):
    print(f"\n{title}")
    print("  N  side        CPU s/10s  threads  mem MiB  fps kept  close ms  busy  machine  ratio")
    for n in ns:
        a = ours(n, seconds)
        b = theirs(n, seconds)
        ratio = (a["cpu"] / b["cpu"]) if b["cpu"] > 0 else float("nan")
        row(n, "ours", a, seconds)
        row(n, "gst-launch", b, seconds, ratio)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=10.0, help="measured window per run")
    parser.add_argument("--n", type=int, nargs="+", default=NS, help="stream counts")
    parser.add_argument("--minimal-baseline", action="store_true",
                        help="senders' baseline: the shorter gst-launch chain")
    args = parser.parse_args()
    logging.getLogger("vantrel_video").setLevel(logging.ERROR)
    # Warm-up: the first stream of the process starts what lasts (the log dispatcher).
    warm = vv.Stream(vv.Src.test(), vv.Sink.fake())
    warm.open()
    warm.close()
    print(f"many streams: {CORES} cores, {args.seconds:g} s per run after {WARMUP_S:g} s warm-up;"
          f" per stream, gst-launch as baseline ({'shorter chain' if args.minimal_baseline else 'same elements'})")
    table("senders: test 640x360 30 fps -> x264 LowLatency 4000 kbit/s -> RTP to loopback",
          args.n, args.seconds, ours_senders,
          lambda n, s: launch_senders(n, s, args.minimal_baseline))
    table("receivers: RTP from loopback -> depayload, decode -> RGB app sink",
          args.n, args.seconds, ours_receivers, launch_receivers)


if __name__ == "__main__":
    sys.exit(main())
