"""CPU cost of playing a 1080p H.264 file paced to real time: Src.file into a discarding sink,
against gst-launch-1.0 with the same elements (filesrc, parsebin, h264parse, avdec_h264,
videoconvert, clock-synchronised fakesink), as CPU seconds per second of video and a ratio."""
import os
import resource
import subprocess
import sys
import tempfile
import time

import vantrel_video as vv

SECONDS = 6


def make_file(path):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size=1920x1080:rate=30:duration={SECONDS}", "-c:v", "libx264",
                    "-preset", "veryfast", "-pix_fmt", "yuv420p", path], check=True)


def cpu_self():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def cpu_children():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def main():
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "clip.mp4")
        make_file(path)

        c0, t0 = cpu_self(), time.monotonic()
        s = vv.Stream(vv.Src.file(path), vv.Sink.fake())
        s.open()
        s.run(SECONDS * 3)
        ours_cpu, ours_wall = cpu_self() - c0, time.monotonic() - t0

        c0, t0 = cpu_children(), time.monotonic()
        subprocess.run(["gst-launch-1.0", "-q", "filesrc", f"location={path}", "!", "parsebin",
                        "!", "h264parse", "!", "avdec_h264", "!", "videoconvert", "!",
                        "fakesink", "sync=true"], check=True, stdout=subprocess.DEVNULL)
        base_cpu, base_wall = cpu_children() - c0, time.monotonic() - t0

    print(f"1080p30 H.264 file, {SECONDS} s of video, paced to real time")
    print(f"vantrel_video  CPU {ours_cpu:6.2f} s ({ours_cpu / SECONDS:.2f} s per video second), "
          f"wall {ours_wall:5.2f} s")
    print(f"gst-launch-1.0 CPU {base_cpu:6.2f} s ({base_cpu / SECONDS:.2f} s per video second), "
          f"wall {base_wall:5.2f} s")
    print(f"ratio {ours_cpu / base_cpu:.2f}")


if __name__ == "__main__":
    sys.exit(main())
