"""One owner of recovery per stream: failures seen from any thread lead to one recovery, a
stop ends every recovery at once and leaves no thread behind, recovery acts on the branches
the pipeline was built with, and every live source is watched."""
import os
import socket
import threading
import time

import pytest

import vantrel_video as vv
from helpers import free_port, messages, wait_for


def thread_count():
    return len(os.listdir("/proc/self/task"))


def thread_names():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm", encoding="utf-8") as f:
                names.append(f.read().strip())
        except OSError:
            pass  # the thread ended meanwhile
    return names


RAW_320 = b"\x00" * (320 * 240 * 3)

# (source, what the feeding thread sends); None: no feeding thread.
FEEDERS = {
    "test, no sender": (lambda: vv.Src.test(), None),
    "test, sender": (lambda: vv.Src.test(), b""),
    "app, sender": (lambda: vv.Src.app(320, 240), RAW_320),
}


@pytest.mark.parametrize("case", FEEDERS, ids=list(FEEDERS))
def test_failing_sink_close_is_prompt_and_leaves_no_thread(records, case):
    make_src, payload = FEEDERS[case]
    rc = vv.ReconnectOptions(retry_delay_s=3)
    opts = vv.StreamOptions(reconnect=rc)
    # A first cycle warms up GStreamer's own thread pools, so the count compares like with like.
    warm = vv.Stream(make_src(), vv.Sink.fake())
    warm.open()
    warm.close()
    time.sleep(0.2)
    before = thread_count()

    s = vv.Stream(make_src(), vv.Sink.file("/dev/full"), opts)
    s.open()
    stop = threading.Event()
    sent = []

    def feed():
        while not stop.is_set():
            sent.append(s.send_frame(payload))
            time.sleep(0.005)

    feeder = threading.Thread(target=feed) if payload is not None else None
    if feeder:
        feeder.start()
    try:
        assert wait_for(lambda: messages(records, "[stream] reconnecting in 3.0s (attempt 1)"), 15)
        time.sleep(0.5)  # the retry delay is pending; the sender keeps calling meanwhile
        start = time.monotonic()
        assert s.close() is None  # a stop during recovery is not an error
        assert time.monotonic() - start < 1.0
    finally:
        stop.set()
        if feeder:
            feeder.join(5)
    # One failure, one recovery: the sending thread never starts one of its own.
    assert len(messages(records, "[stream] reconnecting in ")) == 1
    assert not messages(records, "[stream] reconnected")
    assert wait_for(lambda: thread_count() <= before, 2), (before, thread_names())
    if payload is not None:
        assert sent and not sent[-1]  # refused once the pipeline failed, and after close


def test_send_path_leaves_branch_failures_to_the_monitor(records):
    """The send path reads no bus message: a branch failure is still reported and handled once,
    as a branch failure, while a thread keeps calling send_frame."""
    s = vv.Stream(vv.Src.test(), [vv.Sink.app(), vv.Sink.file("/dev/full")])
    s.open()
    stop = threading.Event()

    def feed():
        while not stop.is_set():
            s.send_frame(b"")

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        assert wait_for(lambda: messages(records, "[stream] branch 1 error, removing: "), 10)
        assert wait_for(lambda: s.recv_frame(timeout_ms=200) is not None, 5)
    finally:
        stop.set()
        feeder.join(5)
        s.close()
    assert len(messages(records, "[stream] branch 1 error, removing: ")) == 1
    assert not messages(records, "[stream] reconnecting")


def udp_packets(sock, seconds):
    count, end = 0, time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            sock.recv(65536)
            count += 1
        except socket.timeout:
            pass
    return count


def test_element_named_like_a_branch_inside_the_source(records):
    """An error of a source element named "branch_01" is attributed to branch 1: the branch the
    stream built for sink 1 is removed and rebuilt; the source and branch 0 keep flowing."""
    port = free_port()
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind(("127.0.0.1", port))
    rx.settimeout(0.1)
    # The watchdog element posts one error half a second after the single frame of its side
    # chain, and lets data pass on: nothing in the source stops.
    description = ("videotestsrc is-live=true ! video/x-raw,width=160,height=120 ! "
                   "x264enc tune=zerolatency key-int-max=10 ! h264parse   "
                   "videotestsrc is-live=true ! video/x-raw,width=16,height=16,framerate=1/60 ! "
                   "watchdog name=branch_01 timeout=500 ! fakesink")
    rc = vv.ReconnectOptions(retry_delay_s=0.2, max_retries=3)
    s = vv.Stream(vv.Src.custom(description),
                  [vv.Sink.app_encoded(), vv.Sink.udp_rtp("127.0.0.1", port)],
                  vv.StreamOptions(reconnect=rc))
    s.open()
    try:
        assert wait_for(lambda: messages(records, "[stream] branch 1 error, removing: [branch_01]"),
                        10)
        assert not messages(records, "[stream] reconnecting in ")
        got = 0
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline and not messages(records, "[stream] branch 1: reconnected"):
            got += s.recv_encoded(timeout_ms=200) is not None
        assert messages(records, "[stream] branch 1: reconnected")
        assert got > 10  # branch 0 delivered all along
        assert udp_packets(rx, 1.5) > 5  # the rebuilt branch 1 sends again
        assert s.recv_encoded(timeout_ms=1000) is not None
    finally:
        s.close()
        rx.close()
    assert not messages(records, "[stream] branch 0")
    assert not messages(records, "[stream] reconnecting in ")  # never the whole stream


def make_h264_file(path):
    s = vv.Stream(vv.Src.custom("videotestsrc num-buffers=30 ! video/x-raw,width=160,height=120 "
                                "! x264enc ! h264parse"), vv.Sink.file(path))
    s.open()
    s.run(20)


# (source maker, sinks) -> whether a source watchdog watches the stream: throughout, not at all,
# or until its first data (a file that never delivers anything must not wait forever).
WATCHED = [
    ("test", lambda tmp: vv.Src.test(), [vv.Sink.fake()], True),
    ("custom", lambda tmp: vv.Src.custom(
        "videotestsrc is-live=true ! x264enc tune=zerolatency ! h264parse"), [vv.Sink.fake()], True),
    ("custom multi-sink", lambda tmp: vv.Src.custom(
        "videotestsrc is-live=true ! x264enc tune=zerolatency ! h264parse"),
     [vv.Sink.fake(), vv.Sink.app_encoded()], True),
    ("udp rtp", lambda tmp: vv.Src.udp_rtp(free_port()), [vv.Sink.fake()], True),
    ("udp mpegts", lambda tmp: vv.Src.udp_mpegts(free_port()), [vv.Sink.fake()], True),
    ("file", lambda tmp: vv.Src.file(str(tmp / "clip.mp4")), [vv.Sink.fake()], "first data"),
    ("app", lambda tmp: vv.Src.app(64, 48), [vv.Sink.fake()], False),
]


@pytest.mark.parametrize("name,make_src,sinks,watched", WATCHED, ids=[w[0] for w in WATCHED])
def test_which_sources_are_watched(tmp_path, name, make_src, sinks, watched):
    if name == "file":
        make_h264_file(str(tmp_path / "clip.mp4"))
    s = vv.Stream(make_src(tmp_path), sinks)
    s.open()
    try:
        if watched == "first data":
            assert wait_for(lambda: "vv-watchdog" in thread_names(), 2)
            # The clip plays: once its first frame has left the source, the watch ends.
            assert wait_for(lambda: "vv-watchdog" not in thread_names(), 3)
        elif watched:
            assert wait_for(lambda: "vv-watchdog" in thread_names(), 2)
        else:
            time.sleep(0.3)
            assert "vv-watchdog" not in thread_names()
    finally:
        s.close()
    assert wait_for(lambda: "vv-watchdog" not in thread_names(), 1)
