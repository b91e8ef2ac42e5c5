"""The main job: a test pattern with its capture-time overlay streamed at once to a QuickTime
file, to RTP over UDP on loopback and to Python. Once a second it prints how many frames Python
received and their capture-to-Python latency; at the end it reads the file back with ffprobe."""
import json
import logging
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import vantrel_video as vv

logging.basicConfig(level=logging.INFO, format="%(asctime)s %(name)s %(levelname)s %(message)s")
log = logging.getLogger("demo")


def probe(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height,nb_read_frames:format=format_name,duration",
         "-of", "json", path], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main(seconds=5):
    workdir = tempfile.mkdtemp(prefix="vantrel-demo-")
    location = os.path.join(workdir, "demo.mp4")
    sinks = [vv.Sink.file(location), vv.Sink.udp_rtp("127.0.0.1", 5600), vv.Sink.app()]
    options = vv.StreamOptions(overlay=True, resolution="640x360", fps=30, bitrate=1500)
    stream = vv.Stream(vv.Src.test(), sinks, options)
    stream.open()
    try:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            tick = time.monotonic() + 1.0
            frames, latencies = 0, []
            while time.monotonic() < tick:
                frame = stream.recv_frame(timeout_ms=200)
                if frame is None:
                    continue
                frames += 1
                if frame.timestamp_ns is not None:
                    latencies.append((time.time_ns() - frame.timestamp_ns) / 1e6)
            if latencies:
                log.info("received %d frames (%dx%d %s); capture-to-Python latency median "
                         "%.1f ms, max %.1f ms", frames, frame.width, frame.height, frame.format,
                         statistics.median(latencies), max(latencies))
            else:
                log.info("received %d frames", frames)
    finally:
        stream.close()  # end of stream first: the muxer finalises the file
    info = probe(location)
    st, fmt = info["streams"][0], info["format"]
    log.info("file %s: %s, %s %sx%s, %s frames, %.2f s", location, fmt["format_name"],
             st["codec_name"], st["width"], st["height"], st["nb_read_frames"],
             float(fmt["duration"]))
    shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
