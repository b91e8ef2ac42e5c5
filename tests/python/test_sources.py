"""Source kinds against independent peers on loopback: an RTSP server (GstRtspServer through
Debian's python3), gst-launch-1.0 senders, files made by ffmpeg and generated image directories."""
import glob
import os
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

import vantrel_video as vv
from helpers import (PEERS_DIR, free_port, free_port_pair, make_h264_file, messages,
                     tcp_accepts, wait_for)

SYSTEM_PYTHON = "/usr/bin/python3"
RTSP_SERVER = os.path.join(PEERS_DIR, "rtsp_server.py")
RTP_TIME_SENDER = os.path.join(PEERS_DIR, "rtp_time_sender.py")

H264_LIVE = ("videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=25/1 ! "
             "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10")


# --- peers and availability --------------------------------------------------------------------



def system_python_has_rtsp_server():
    if not os.path.exists(SYSTEM_PYTHON):
        return False
    probe = "import gi; gi.require_version('GstRtspServer', '1.0')"
    return subprocess.run([SYSTEM_PYTHON, "-c", probe], capture_output=True).returncode == 0


@pytest.fixture
def rtsp_server(peers):
    """Starts an RTSP server for one launch description and returns its URL."""
    if not system_python_has_rtsp_server():
        pytest.skip("Debian's python3 with GstRtspServer is not available")

    def start(launch, *options):
        port = free_port(socket.SOCK_STREAM)
        peers([SYSTEM_PYTHON, RTSP_SERVER, str(port), launch, *options])
        assert wait_for(lambda: tcp_accepts(port), timeout=10), "RTSP server did not start"
        return f"rtsp://127.0.0.1:{port}/test"

    return start


def gst_sender(peers, description):
    return peers(["gst-launch-1.0", "-q"] + description.split())


def pipeline_messages(records, level):
    return messages(records, level=level, logger="vantrel_video.pipeline")


def nal_types(data):
    """Types of the H.264 NAL units in one byte-stream access unit."""
    types, i = [], data.find(b"\x00\x00\x01")
    while i >= 0 and i + 3 < len(data):
        types.append(data[i + 3] & 0x1F)
        i = data.find(b"\x00\x00\x01", i + 3)
    return types


def recv_encoded_frames(stream, count, timeout):
    frames = []
    deadline = time.monotonic() + timeout
    while len(frames) < count and time.monotonic() < deadline:
        f = stream.recv_encoded(timeout_ms=200)
        if f is not None:
            frames.append(f)
    return frames


def recv_raw_frames(stream, count, timeout):
    """Frames with the monotonic time each one was received."""
    frames = []
    deadline = time.monotonic() + timeout
    while len(frames) < count and time.monotonic() < deadline:
        f = stream.recv_frame(timeout_ms=200)
        if f is not None:
            frames.append((time.monotonic(), f))
    return frames


# --- local and custom sources ------------------------------------------------------------------

def test_custom_description_plays_through_its_parser():
    s = vv.Stream(vv.Src.custom(
        "videotestsrc is-live=true ! video/x-raw,width=160,height=120 ! "
        "x264enc tune=zerolatency speed-preset=ultrafast ! h264parse"), vv.Sink.fake())
    s.open()
    s.run(0.3)  # still playing after a while; run closes it


@pytest.mark.parametrize("description, text", [
    ("videotestsrc ! videoconvert",
     "No parser found in pipeline description — make sure it ends with e.g. h264parse"),
    ("fakesrc ! ogmvideoparse", "Parser has no src pad"),
])
def test_custom_description_failures(description, text):
    with pytest.raises(RuntimeError) as e:
        vv.Stream(vv.Src.custom(description), vv.Sink.fake()).open()
    assert str(e.value) == "pipeline build failed: " + text


def test_custom_description_that_does_not_parse():
    with pytest.raises(RuntimeError) as e:
        vv.Stream(vv.Src.custom("videotestsrc ! no_such_element_vv"), vv.Sink.fake()).open()
    prefix = "pipeline build failed: Failed to parse pipeline description: "
    assert str(e.value).startswith(prefix) and "no_such_element_vv" in str(e.value)


# --- image directories -------------------------------------------------------------------------

def make_images(directory, names, size="64x48"):
    """Still images made by ffmpeg, one per name (the extension picks the format)."""
    os.makedirs(directory, exist_ok=True)
    for name in names:
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        f"testsrc=size={size}", "-frames:v", "1",
                        os.path.join(directory, name)], check=True)


def work_dirs():
    return set(glob.glob(os.path.join(tempfile.gettempdir(), "vantrel_imgdir_*")))


def own_work_dir(before, image):
    """The working directory created since `before` that links `image` (others may run too)."""
    inode = os.stat(image).st_ino
    for d in work_dirs() - before:
        for link in glob.glob(os.path.join(d, "*")):
            if os.stat(link).st_ino == inode:
                return d
    return None


@pytest.fixture
def image_dir():
    # The links need the images on the temporary directory's volume.
    d = tempfile.mkdtemp(prefix="vv_images_")
    yield d
    shutil.rmtree(d, ignore_errors=True)


def test_image_directory_errors(image_dir):
    empty = os.path.join(image_dir, "empty")
    texts = os.path.join(image_dir, "texts")
    subdir = os.path.join(image_dir, "subdir")
    os.makedirs(empty)
    os.makedirs(texts)
    os.makedirs(os.path.join(subdir, "x.png"))
    with open(os.path.join(texts, "notes.txt"), "w") as f:
        f.write("no image\n")
    missing = os.path.join(image_dir, "missing")
    cases = [
        (missing, "Cannot read image directory: No such file or directory"),
        (empty, "No PNG or JPEG images found in directory: " + empty),
        (texts, "No PNG or JPEG images found in directory: " + texts),
    ]
    for path, text in cases:
        with pytest.raises(RuntimeError) as e:
            vv.Stream(vv.Src.images(path, 30), vv.Sink.fake()).open()
        assert str(e.value) == "pipeline build failed: " + text
    before = work_dirs()
    with pytest.raises(RuntimeError) as e:
        vv.Stream(vv.Src.images(subdir, 30), vv.Sink.fake()).open()
    assert str(e.value).startswith("pipeline build failed: hard_link failed: ")
    # The failed build takes its working directory with it.
    assert [d for d in work_dirs() - before if not os.listdir(d)] == []


def test_image_directory_plays_to_its_end_and_removes_its_work_dir(image_dir):
    make_images(image_dir, ["b.png", "a.png", "c.png"])
    before = work_dirs()
    s = vv.Stream(vv.Src.images(image_dir, 50), vv.Sink.fake())
    s.open()
    work = own_work_dir(before, os.path.join(image_dir, "a.png"))
    assert work is not None and os.path.basename(work) != "vantrel_imgdir_"
    start = time.monotonic()
    s.run(20)  # returns at end of stream
    assert time.monotonic() - start < 20
    assert not os.path.exists(work)


def test_image_directory_closed_in_mid_sequence_removes_its_work_dir(image_dir):
    make_images(image_dir, ["a.jpg", "b.jpg", "c.jpg"])
    before = work_dirs()
    s = vv.Stream(vv.Src.images(image_dir, 1), vv.Sink.app())
    s.open()
    work = own_work_dir(before, os.path.join(image_dir, "a.jpg"))
    assert work is not None
    try:
        # At 1 fps the second image is still being paced once the first has left.
        first = s.recv_frame(timeout_ms=5000)
        assert first is not None
        assert os.path.isdir(work)
        s.close()
        assert not os.path.exists(work)
    finally:
        s.close()
        shutil.rmtree(work, ignore_errors=True)


@pytest.mark.parametrize("fps, steps", [(4, [0, 250_000_000, 500_000_000]),
                                        (25, [0, 40_000_000, 80_000_000]),
                                        (30, [0, 33_333_333, 66_666_666])])
def test_image_directory_plays_each_image_once_at_its_rate(image_dir, fps, steps):
    make_images(image_dir, ["1.png", "2.png", "3.png"])
    start_ns = 1_700_000_000_000_000_000
    s = vv.Stream(vv.Src.images(image_dir, fps, start_ns=start_ns), vv.Sink.app())
    opened = time.monotonic()
    s.open()
    try:
        frames = recv_raw_frames(s, 3, timeout=10)
        after_last = s.recv_frame(timeout_ms=1000)
    finally:
        s.close()
    # Every image once, in name order, one frame duration apart, and nothing after the last.
    assert [f.timestamp_ns for _, f in frames] == [start_ns + step for step in steps]
    assert after_last is None
    # Image k leaves no sooner than k frame durations after the first one: never before
    # open() + k frame durations.
    for received, f in frames:
        assert received - opened >= (f.timestamp_ns - start_ns) / 1e9 - 0.002


# --- RTSP --------------------------------------------------------------------------------------

def test_rtsp_capture_times_come_from_the_sender_reports(rtsp_server):
    # The server reports its monotonic pipeline clock instead of the wall clock: frames stamped
    # from the reports stand out from the wall-clock fallback by decades.
    url = rtsp_server(f"( {H264_LIVE} ! rtph264pay name=pay0 pt=96 )",
                      "--reports-on-pipeline-clock")
    s = vv.Stream(vv.Src.rtsp(url), vv.Sink.app_encoded())
    s.open()
    try:
        stamped = []  # (wall clock, monotonic clock, capture time) at arrival
        deadline = time.monotonic() + 30
        while len(stamped) < 150 and time.monotonic() < deadline:
            f = s.recv_encoded(timeout_ms=200)
            if f is not None:
                stamped.append((time.time_ns(), time.monotonic_ns(), f.timestamp_ns,
                                f.timestamp_source))
    finally:
        s.close()
    assert len(stamped) >= 150
    from_reports = [abs(mono - ts) < 1e9 for _, mono, ts, _ in stamped]
    # Before the first report the wall clock stands in; from then on every frame has its time.
    assert any(from_reports), "no frame carried a sender report's time"
    first = from_reports.index(True)
    assert all(from_reports[first:])
    assert all(abs(wall - ts) < 1e9 for wall, _, ts, _ in stamped[:first])
    assert [source for *_, source in stamped] == \
        ["arrival"] * first + ["sender_report"] * (len(stamped) - first)


@pytest.mark.parametrize("sink", ["app_encoded", "app"])
def test_rtsp_source_connects_and_carries_unix_epoch_capture_times(rtsp_server, records, sink):
    # Standard sender reports: the server's session manager counts NTP time from 1900.
    url = rtsp_server(f"( {H264_LIVE} ! rtph264pay name=pay0 pt=96 )")
    s = vv.Stream(vv.Src.rtsp(url), getattr(vv.Sink, sink)())
    s.open()
    try:
        # Frames before the first sender report get wall-clock times, later ones the report's.
        if sink == "app_encoded":
            frames = recv_encoded_frames(s, 150, timeout=30)
        else:  # decoded, converted and handed over with the time they were captured at
            frames = [f for _, f in recv_raw_frames(s, 150, timeout=30)]
    finally:
        s.close()
    assert len(frames) >= 150
    assert "[RTSP] Source connected" in pipeline_messages(records, "INFO")
    if sink == "app_encoded":
        types = {t for f in frames for t in nal_types(f.data)}
        assert {5, 7, 8} <= types  # H.264 key frames with their parameter sets
    else:
        assert all((f.width, f.height) == (160, 120) for f in frames)
    now = time.time_ns()
    for f in frames:
        assert f.timestamp_ns is not None
        assert abs(f.timestamp_ns - now) < 60e9, f.timestamp_ns  # never 70 years ahead
    steps = [b.timestamp_ns - a.timestamp_ns for a, b in zip(frames, frames[1:])]
    assert max(abs(x) for x in steps) < 5e9


def test_rtsp_source_ignores_other_codecs_and_audio(rtsp_server, records):
    url = rtsp_server(
        "( videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=25/1 ! "
        "x265enc tune=zerolatency speed-preset=ultrafast ! rtph265pay name=pay0 pt=96 "
        "audiotestsrc is-live=true ! alawenc ! rtppcmapay name=pay1 pt=8 )")
    s = vv.Stream(vv.Src.rtsp(url), vv.Sink.app_encoded())  # stream codec H.264
    warning = 'Ignoring RTSP pad with encoding Some("H265"), expected H264'
    s.open()
    try:
        assert wait_for(lambda: warning in pipeline_messages(records, "WARNING"), timeout=15)
        assert s.recv_encoded(timeout_ms=1000) is None  # nothing was linked
    finally:
        try:
            s.close()
        except RuntimeError as e:
            # No stream of the session could be linked: the source may end as not-linked.
            assert "reason not-linked" in str(e)
    ignored = [m for m in pipeline_messages(records, "WARNING") if m.startswith("Ignoring RTSP pad")]
    assert ignored and all(m == warning for m in ignored)  # the audio pad: silently
    assert "[RTSP] Source connected" not in pipeline_messages(records, "INFO")


# --- UDP ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("make_src, payloading", [
    (vv.Src.udp_rtp, "rtph264pay pt=96 config-interval=1"),
    (vv.Src.udp_mpegts, "mpegtsmux"),
])
def test_udp_sources_receive_after_garbage(peers, make_src, payloading):
    port = free_port()
    s = vv.Stream(make_src(port), vv.Sink.app_encoded())
    s.open()
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            for i in range(50):
                sock.sendto(bytes([i]) * (100 + i), ("127.0.0.1", port))
        gst_sender(peers, f"{H264_LIVE} ! {payloading} ! udpsink host=127.0.0.1 port={port}")
        frames = recv_encoded_frames(s, 20, timeout=20)
    finally:
        s.close()
    assert len(frames) >= 20
    now = time.time_ns()
    assert all(f.timestamp_ns is not None and abs(f.timestamp_ns - now) < 60e9 for f in frames)
    # Parsed into whole access units: every one carries a picture, key frames their parameter sets.
    for f in frames:
        types = nal_types(f.data)
        assert {1, 5} & set(types), types
        assert 5 not in types or {7, 8} <= set(types), types


def test_rtp_from_another_instance_keeps_send_frame_timestamps():
    w, h = 64, 48
    port = free_port()
    receiver = vv.Stream(vv.Src.udp_rtp(port), vv.Sink.app())
    sender = vv.Stream(vv.Src.app(w, h, "RGB", auto_timestamp=False),
                       vv.Sink.udp_rtp("127.0.0.1", port), vv.StreamOptions(bitrate=300))
    receiver.open()
    sender.open()
    sent = {}
    got = []
    try:
        frame = bytes(w * h * 3)
        base = 1_700_000_000_123_456_789
        deadline = time.monotonic() + 20
        i = 0
        while len(got) < 10 and time.monotonic() < deadline:
            ts = base + i * 40_000_000
            sent[ts] = i
            assert sender.send_frame(frame, timestamp_ns=ts)
            i += 1
            f = receiver.recv_frame(timeout_ms=40)
            if f is not None:
                got.append((f.timestamp_ns, f.timestamp_source))
    finally:
        sender.close()
        receiver.close()
    assert len(got) >= 10
    assert {source for _, source in got} == {"capture"}
    got = [ts for ts, _ in got]
    # The header extension keeps 2^-32 s: at most 1 ns is lost on the way.
    for ts in got:
        assert any(0 <= t - ts <= 1 for t in sent), ts


# --- the sender's clocks ------------------------------------------------------------------------

# The test sender's capture times and sender reports run on its wall clock moved by these: a
# frame's time shows which clock it was read from.
CAPTURE_OFFSET_S, REPORT_OFFSET_S = -20, -40
FRAME_NS = 1e9 / 30  # the sender's frame interval
LESSER = {"capture": {"sender_report", "arrival"}, "sender_report": {"arrival"}, "arrival": set()}


@pytest.fixture
def rtp_time_sender(peers):
    if not os.path.exists(SYSTEM_PYTHON):
        pytest.skip("Debian's python3 with GStreamer is not available")

    def start(port, mode):
        return peers([SYSTEM_PYTHON, RTP_TIME_SENDER, str(port), mode, str(CAPTURE_OFFSET_S),
                      str(REPORT_OFFSET_S)])

    return start


def recv_stamped(stream, source, count, timeout, raw=False):
    """(wall clock at receipt, frame) pairs, until `count` frames have come since the first one
    whose clock is `source`."""
    got = []
    first = None
    deadline = time.monotonic() + timeout
    while (first is None or len(got) - first < count) and time.monotonic() < deadline:
        f = stream.recv_frame(timeout_ms=200) if raw else stream.recv_encoded(timeout_ms=200)
        if f is not None:
            got.append((time.time_ns(), f))
            if first is None and f.timestamp_source == source:
                first = len(got) - 1
    return got


@pytest.mark.parametrize("mode, source, offset_s", [
    ("own", "capture", CAPTURE_OFFSET_S),          # our extension on every packet
    ("abs_every", "capture", CAPTURE_OFFSET_S),    # abs-capture-time on every packet
    ("abs_second", "capture", CAPTURE_OFFSET_S),   # on one frame a second: interpolated
    ("reports", "sender_report", REPORT_OFFSET_S),  # RTCP sender reports only
    ("nothing", "arrival", 0),                      # neither: this machine's clock
])
def test_udp_rtp_frames_take_the_best_clock_the_sender_gives(rtp_time_sender, mode, source,
                                                             offset_s):
    port = free_port_pair()
    s = vv.Stream(vv.Src.udp_rtp(port), vv.Sink.app_encoded())
    s.open()
    try:
        rtp_time_sender(port, mode)
        got = recv_stamped(s, source, 90, timeout=40)
    finally:
        s.close()
    sources = [f.timestamp_source for _, f in got]
    # Until the sender's first stamp or report a frame may have a lesser clock, never after.
    assert source in sources, sources
    first = sources.index(source)
    assert set(sources[:first]) <= LESSER[source], sources
    assert sources[first:] == [source] * (len(got) - first), sources
    assert len(got) - first >= 90
    for wall, f in got[first:]:
        assert abs(f.timestamp_ns - (wall + offset_s * 1e9)) < 1e9, (wall, f.timestamp_ns)
    if source != "arrival":
        # The sender's clock runs in whole frame intervals: every frame has its own time, also
        # those between two stamped ones.
        times = [f.timestamp_ns for _, f in got[first:]]
        for a, b in zip(times, times[1:]):
            frames = round((b - a) / FRAME_NS)
            assert frames >= 1 and abs(b - a - frames * FRAME_NS) < 1e6, (a, b)


def test_udp_rtp_source_runs_without_reports_when_the_rtcp_port_is_taken(peers, records):
    port = free_port_pair()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as blocker:
        blocker.bind(("0.0.0.0", port + 1))
        s = vv.Stream(vv.Src.udp_rtp(port), vv.Sink.app_encoded())
        s.open()
        try:
            gst_sender(peers, f"{H264_LIVE} ! rtph264pay pt=96 config-interval=1 ! "
                              f"udpsink host=127.0.0.1 port={port}")
            frames = recv_encoded_frames(s, 20, timeout=20)
        finally:
            s.close()
    assert len(frames) >= 20
    assert {f.timestamp_source for f in frames} == {"arrival"}
    assert any(m.startswith(f"RTCP port {port + 1} unavailable")
               for m in pipeline_messages(records, "INFO"))


def test_sender_report_times_survive_decoding(rtp_time_sender):
    port = free_port_pair()
    s = vv.Stream(vv.Src.udp_rtp(port), vv.Sink.app())
    s.open()
    try:
        rtp_time_sender(port, "reports")
        got = recv_stamped(s, "sender_report", 60, timeout=40, raw=True)
    finally:
        s.close()
    from_reports = [(wall, f) for wall, f in got if f.timestamp_source == "sender_report"]
    assert len(from_reports) >= 30
    for wall, f in from_reports:
        assert abs(f.timestamp_ns - (wall + REPORT_OFFSET_S * 1e9)) < 1e9


@pytest.mark.parametrize("timestamp_ns, source", [
    (1_700_000_000_000_000_000, "capture"),  # the application's own capture time
    (None, "arrival"),                       # the time it was sent
])
def test_app_frames_name_their_clock_through_the_encoder(timestamp_ns, source):
    w, h = 64, 48
    s = vv.Stream(vv.Src.app(w, h, "RGB", auto_timestamp=False), vv.Sink.app_encoded(),
                  vv.StreamOptions(bitrate=300))
    s.open()
    encoded = []
    try:
        deadline = time.monotonic() + 20
        while len(encoded) < 5 and time.monotonic() < deadline:
            assert s.send_frame(bytes(w * h * 3), timestamp_ns=timestamp_ns)
            f = s.recv_encoded(timeout_ms=40)
            encoded += [f] if f is not None else []
    finally:
        s.close()
    assert len(encoded) >= 5
    assert {f.timestamp_source for f in encoded} == {source}
    if timestamp_ns is not None:
        assert {f.timestamp_ns for f in encoded} == {timestamp_ns}


# --- files -------------------------------------------------------------------------------------

def test_file_source_plays_at_the_file_rate(tmp_path):
    path = str(tmp_path / "clip.mp4")
    make_h264_file(path, 25)
    start_ns = 1_600_000_000_000_000_000
    # The app sink keeps only the newest frame: a fast reader sees (nearly) every paced frame.
    s = vv.Stream(vv.Src.file(path, start_ns=start_ns), vv.Sink.app())
    opened = time.monotonic()
    s.open()
    try:
        frames = recv_raw_frames(s, 25, timeout=15)
    finally:
        s.close()
    assert len(frames) >= 20
    stamps = [f.timestamp_ns for _, f in frames]
    assert stamps == sorted(stamps) and stamps[0] == start_ns
    assert all((t - start_ns) % 40_000_000 == 0 for t in stamps)
    # Frame k leaves no sooner than k × 40 ms after the first: never before open() + k × 40 ms.
    for received, f in frames:
        assert received - opened >= (f.timestamp_ns - start_ns) / 1e9 - 0.002


def test_file_played_into_a_file_ends_at_its_end_and_the_copy_is_complete(tmp_path):
    # Once end of stream has reached the bus every sink has finished: neither run() nor
    # close() may wait for a second one (which would never come).
    path, copy = str(tmp_path / "clip.mp4"), str(tmp_path / "copy.mp4")
    make_h264_file(path, 25)  # one second
    s = vv.Stream(vv.Src.file(path), vv.Sink.file(copy))
    s.open()
    start = time.monotonic()
    s.run(20)
    ran = time.monotonic() - start
    s.close()
    closed = time.monotonic() - start - ran
    assert ran < 4.0, ran  # a second of video, not the five-second end-of-stream wait
    assert closed < 1.0, closed
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                          "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", copy],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert int(out.stdout.strip()) == 25


@pytest.mark.parametrize("kind", ["other codec", "not a video"])
def test_unusable_files_give_no_frame(tmp_path, kind):
    path = str(tmp_path / "clip.mp4")
    codec = vv.Codec.H264
    if kind == "other codec":
        make_h264_file(path, 10)
        codec = vv.Codec.H265  # parsebin's H.264 pad is never linked
    else:
        with open(path, "w") as f:
            f.write("not a video\n" * 100)
    s = vv.Stream(vv.Src.file(path), vv.Sink.app(), vv.StreamOptions(codec=codec))
    s.open()
    try:
        assert s.recv_frame(timeout_ms=2000) is None
    finally:
        try:
            s.close()
        except RuntimeError:
            pass  # the source's own error, if it reported one, reaches Python here


@pytest.mark.parametrize("make_src", [
    lambda tmp: vv.Src.file(str(tmp / "missing.mp4")),
    lambda tmp: vv.Src.rtsp(f"rtsp://127.0.0.1:{free_port(socket.SOCK_STREAM)}/test"),
])
def test_unreachable_inputs_end_in_an_error(tmp_path, make_src):
    s = vv.Stream(make_src(tmp_path), vv.Sink.app())
    start = time.monotonic()
    with pytest.raises(RuntimeError):
        s.open()
        assert s.recv_frame(timeout_ms=500) is None  # or the error is raised here already
        s.run(15)  # the source's error ends the stream and is raised here
    assert time.monotonic() - start < 15
