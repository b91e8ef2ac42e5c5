"""Shared helpers for the Python tests: bounded waits, free loopback ports, log-record filters,
peer processes and graph-dump reading."""
import glob
import os
import re
import socket
import subprocess
import time

PEERS_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers")


def wait_for(predicate, timeout=10.0, interval=0.02):
    """Polls predicate until it returns a truthy value or the time-out passes."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def free_port(kind=socket.SOCK_DGRAM):
    """A loopback port that was free a moment ago (UDP unless told otherwise)."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_port_pair():
    """An even port P with P free a moment ago, for RTP on P and RTCP on P + 1."""
    for _ in range(50):
        p = free_port()
        if p % 2 == 0 and p < 65000:
            return p
    raise RuntimeError("no port pair")


def tcp_accepts(port):
    """Whether something accepts TCP connections on the loopback port."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def messages(records, prefix="", level=None, logger=None):
    """Texts of the captured records, filtered by text prefix, level name and logger name."""
    return [r.getMessage() for r in records
            if (level is None or r.levelname == level) and (logger is None or r.name == logger)
            and r.getMessage().startswith(prefix)]


class Peer:
    """A peer process, terminated and reaped by stop()."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)


def has_element(factory):
    """Whether this machine's GStreamer has the element factory (asked in a child process, so that
    the question does not initialise GStreamer here)."""
    return subprocess.run(["gst-inspect-1.0", "--exists", factory], capture_output=True,
                          timeout=60).returncode == 0


def make_h264_file(path, frames, rate=25):
    """A 160x120 H.264 file of `frames` frames without B-frames, made by ffmpeg."""
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc=size=160x120:rate={rate}", "-frames:v", str(frames),
                    "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-pix_fmt", "yuv420p",
                    path], check=True)


def read_dump(directory, state, kind="Test"):
    """The text of the newest graph dump "pipeline-{kind}-{state}" in directory."""
    files = sorted(glob.glob(os.path.join(directory, f"*pipeline-{kind}-{state}.dot")),
                   key=os.path.getmtime)
    assert files, f"no pipeline-{kind}-{state} dump in {directory}"
    with open(files[-1], encoding="utf-8") as f:
        return f.read()


def element_names(dot_text):
    """Names of the elements in a graph dump, from their node labels."""
    return set(re.findall(r'label="[A-Za-z0-9]+\\n([^\\"]+)\\n', dot_text)) | set(
        re.findall(r'label="[A-Za-z0-9]+\\n([^\\"]+)"', dot_text))


def gstreamer_version():
    """(major, minor) of the GStreamer installed, (0, 0) when it cannot be told."""
    out = subprocess.run(["gst-inspect-1.0", "--version"], capture_output=True, text=True).stdout
    m = re.search(r"GStreamer (\d+)\.(\d+)", out)
    return (int(m.group(1)), int(m.group(2))) if m else (0, 0)

