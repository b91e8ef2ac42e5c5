"""Frames in and out of Python: timestamps per source kind, failure results, argument checks."""
import time

import pytest

import vantrel_video as vv
from helpers import wait_for

W, H = 64, 48
FRAME = bytes(range(256)) * (W * H * 3 // 256)
WARNING = ("send_frame called without timestamp_ns — falling back to wall clock. "
           "Pass timestamp_ns to send_frame for accurate timestamps.")
NOT_OPEN = "stream not open — call open() first or use as a context manager"


def app_stream(auto_timestamp, sink=None):
    s = vv.Stream(vv.Src.app(W, H, "RGB", auto_timestamp=auto_timestamp), sink or vv.Sink.app())
    s.open()
    return s


def send_until_received(s, send):
    """Sends until a frame comes back (the first pushes may race the pipeline's start)."""
    for _ in range(50):
        assert send()
        f = s.recv_frame(timeout_ms=100)
        if f is not None:
            return f
    pytest.fail("no frame came back")


def test_manual_timestamps_use_wall_clock_at_the_call():
    s = app_stream(auto_timestamp=False)
    try:
        before = time.time_ns()
        f = send_until_received(s, lambda: s.send_frame(FRAME))
        after = time.time_ns()
        assert before <= f.timestamp_ns <= after
        assert (f.width, f.height, f.format) == (W, H, "RGB")
        assert f.data == FRAME and f.data is f.data
        f2 = send_until_received(s, lambda: s.send_frame(FRAME, timestamp_ns=1_234_567_890))
        assert f2.timestamp_ns == 1_234_567_890
    finally:
        s.close()
    assert f.data == FRAME  # frames outlive their stream


def test_auto_timestamps_warn_once_per_source_bin(records):
    s = app_stream(auto_timestamp=True)
    try:
        f = send_until_received(s, lambda: s.send_frame(FRAME))
        assert f.timestamp_ns is not None and abs(f.timestamp_ns - time.time_ns()) < 5e9
        for _ in range(5):
            s.send_frame(FRAME)
        while s.recv_frame(timeout_ms=100) is not None:  # the sink keeps the newest frame
            pass
        given = send_until_received(s, lambda: s.send_frame(FRAME, timestamp_ns=42))
        assert given.timestamp_ns == 42
        warnings = [r for r in records if r.getMessage() == WARNING]
        assert len(warnings) == 1 and warnings[0].name == "vantrel_video.pipeline"
        s.restart()  # a new source bin warns once more
        send_until_received(s, lambda: s.send_frame(FRAME))
        assert sum(r.getMessage() == WARNING for r in records) == 2
    finally:
        s.close()


def test_send_encoded_stamps_pts_and_reference_on_a_raw_source():
    s = app_stream(auto_timestamp=True)
    try:
        f = send_until_received(s, lambda: s.send_encoded(FRAME, timestamp_ns=5_000_000_000))
        assert f.timestamp_ns == 5_000_000_000
    finally:
        s.close()


def test_closed_and_mismatched_streams():
    s = vv.Stream(vv.Src.app(W, H), vv.Sink.app())
    assert s.send_frame(FRAME) is False and s.send_encoded(FRAME) is False
    for call in (s.recv_frame, s.recv_encoded):
        with pytest.raises(RuntimeError) as e:
            call(0)
        assert str(e.value) == NOT_OPEN

    t = vv.Stream(vv.Src.test(), vv.Sink.fake())
    t.open()
    try:
        start = time.monotonic()
        assert t.recv_frame(timeout_ms=0) is None
        assert time.monotonic() - start < 0.5
        with pytest.raises(RuntimeError) as e:
            t.recv_encoded(0)
        assert str(e.value) == "recv_encoded requires Sink.app_encoded()"
        assert t.send_frame(FRAME) is False  # no appsrc
    finally:
        t.close()


def test_recv_frame_waits_one_second_by_default():
    s = app_stream(auto_timestamp=False)
    try:
        start = time.monotonic()
        assert s.recv_frame() is None
        assert 0.9 <= time.monotonic() - start < 5
    finally:
        s.close()


@pytest.mark.parametrize("data, ts, exc, text", [
    ("text", None, TypeError, "argument 'data'"),
    (bytearray(FRAME), None, TypeError, "argument 'data'"),
    (FRAME, -1, OverflowError, None),
    (FRAME, 2**64, OverflowError, None),
    (FRAME, 2**64 - 1, ValueError, "timestamp_ns"),
    (FRAME, "5", TypeError, "argument 'timestamp_ns'"),
])
def test_send_argument_errors(data, ts, exc, text):
    s = app_stream(auto_timestamp=False)
    try:
        with pytest.raises(exc) as e:
            s.send_frame(data, ts)
        if text:
            assert text in str(e.value)
        send_until_received(s, lambda: s.send_frame(FRAME))  # still running
    finally:
        s.close()


@pytest.mark.parametrize("timeout", [-1, 2**64, 2**63])
def test_recv_timeout_errors(timeout):
    s = app_stream(auto_timestamp=False)
    try:
        with pytest.raises((OverflowError, ValueError)):
            s.recv_frame(timeout)
    finally:
        s.close()


@pytest.mark.parametrize("size", [10, len(FRAME) - 1, len(FRAME) + 3, 0])
def test_wrong_sized_frames_are_refused_and_the_stream_keeps_running(size):
    s = app_stream(auto_timestamp=False)
    try:
        assert s.send_frame(b"\0" * size) is False
        f = send_until_received(s, lambda: s.send_frame(FRAME))
        assert f.data == FRAME
    finally:
        s.close()


def test_subclass_of_bytes_is_accepted():
    class B(bytes):
        pass

    s = app_stream(auto_timestamp=False)
    try:
        f = send_until_received(s, lambda: s.send_frame(B(FRAME), 7))
        assert f.timestamp_ns == 7
    finally:
        s.close()


def test_encoded_frames_round_trip_in_order_with_timestamps():
    # Encoded access units from a test stream, fed into an encoded application source.
    producer = vv.Stream(vv.Src.test(), vv.Sink.app_encoded(),
                         vv.StreamOptions(resolution="160x120", bitrate=300))
    producer.open()
    units = []
    try:
        while len(units) < 30:
            f = producer.recv_encoded(timeout_ms=2000)
            assert f is not None
            units.append(f)
    finally:
        producer.close()
    assert all(u.timestamp_ns for u in units)
    assert [u.timestamp_ns for u in units] == sorted(u.timestamp_ns for u in units)

    consumer = vv.Stream(vv.Src.app_encoded(), vv.Sink.app_encoded())
    consumer.open()
    try:
        got = []
        for i, u in enumerate(units):
            assert consumer.send_encoded(u.data, timestamp_ns=1_000_000 + i)
        wait_for(lambda: got.append(consumer.recv_encoded(timeout_ms=100)) or
                 sum(g is not None for g in got) >= 20, timeout=20)
        stamps = [g.timestamp_ns for g in got if g is not None]
        assert len(stamps) >= 20
        assert stamps == sorted(stamps) and stamps[0] >= 1_000_000
    finally:
        consumer.close()
