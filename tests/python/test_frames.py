"""Frames in and out of Python: timestamps per source kind, failure results, argument checks,
numpy views of received frames and any buffer object sent."""
import ctypes
import hashlib
import subprocess
import sys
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
    assert s.send_buffer(FRAME) is False
    with pytest.raises(RuntimeError) as e:
        s.recv_frame(0)
    assert str(e.value) == NOT_OPEN
    # The sink kind is checked before the stream's state.
    with pytest.raises(RuntimeError) as e:
        s.recv_encoded(0)
    assert str(e.value) == "recv_encoded requires Sink.app_encoded()"
    with pytest.raises(RuntimeError) as e:
        vv.Stream(vv.Src.test(), vv.Sink.app_encoded()).recv_encoded(0)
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


def test_frame_is_a_read_only_view_of_its_buffer():
    np = pytest.importorskip("numpy")
    s = app_stream(auto_timestamp=False)
    try:
        f = send_until_received(s, lambda: s.send_frame(FRAME))
    finally:
        s.close()
    a = np.asarray(f)
    assert a.shape == (H, W, 3) and a.dtype == np.uint8 and not a.flags.writeable
    assert a.tobytes() == FRAME and hashlib.sha256(f).digest() == hashlib.sha256(FRAME).digest()
    # No copy: every view is the same memory.
    assert np.shares_memory(a, np.asarray(memoryview(f)))
    with pytest.raises(TypeError):
        memoryview(f)[0, 0, 0] = 1
    with pytest.raises(ValueError):
        a.setflags(write=True)
    get_buffer = ctypes.pythonapi.PyObject_GetBuffer
    get_buffer.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
    with pytest.raises(BufferError, match="read-only"):
        get_buffer(f, ctypes.byref((ctypes.c_char * 256)()), 1)  # PyBUF_WRITABLE
    del f
    assert a.tobytes() == FRAME  # the view keeps the frame and its buffer alive


# Rows of 10 RGB pixels are 30 bytes, padded by GStreamer to 32.
PW, PH, STRIDE = 10, 8, 32


def test_padded_rows_are_exposed_with_strides():
    np = pytest.importorskip("numpy")
    rows = np.arange(PH * STRIDE, dtype=np.uint32).astype(np.uint8).reshape(PH, STRIDE)
    s = vv.Stream(vv.Src.app(PW, PH, "RGB", auto_timestamp=False), vv.Sink.app("RGB"))
    s.open()
    try:
        f = send_until_received(s, lambda: s.send_buffer(rows))
    finally:
        s.close()
    view = memoryview(f)
    assert view.shape == (PH, PW, 3) and view.strides == (STRIDE, 3, 1) and view.readonly
    assert np.array_equal(np.asarray(f), rows[:, :PW * 3].reshape(PH, PW, 3))
    # The bytes keep GStreamer's strides.
    assert np.array_equal(np.frombuffer(f.data, np.uint8).reshape(PH, STRIDE)[:, :PW * 3],
                          rows[:, :PW * 3])
    with pytest.raises(BufferError):
        hashlib.sha256(f)  # a consumer that cannot take strides is refused, not misled


def test_other_formats_are_one_flat_run_of_bytes():
    np = pytest.importorskip("numpy")
    i420 = bytes(range(256)) * (W * H * 3 // 2 // 256)
    s = vv.Stream(vv.Src.app(W, H, "I420", auto_timestamp=False), vv.Sink.app("I420"))
    s.open()
    try:
        f = send_until_received(s, lambda: s.send_buffer(i420))
    finally:
        s.close()
    assert f.format == "I420" and np.asarray(f).shape == (len(i420),)
    assert np.asarray(f).tobytes() == i420 == f.data


def buffer_kinds():
    np = pytest.importorskip("numpy")
    image = np.frombuffer(FRAME, dtype=np.uint8).reshape(H, W, 3)
    return [
        ("bytes", FRAME, None),
        ("bytearray", bytearray(FRAME), None),
        ("memoryview", memoryview(FRAME), None),
        ("numpy", image.copy(), None),
        ("numpy of another item size", np.frombuffer(FRAME, dtype=np.uint16), TypeError),
        ("numpy, not C-contiguous", np.asfortranarray(image), ValueError),
        ("numpy, every other row", np.concatenate([image, image])[::2], ValueError),
        ("str", "text", TypeError),
        ("int", 5, TypeError),
    ]


@pytest.mark.parametrize("index", range(9))
def test_send_buffer_takes_any_contiguous_buffer(index):
    name, data, error = buffer_kinds()[index]
    s = app_stream(auto_timestamp=False)
    try:
        if error:
            with pytest.raises(error, match="argument 'data'"):
                s.send_buffer(data)
        else:
            f = send_until_received(s, lambda: s.send_buffer(data, timestamp_ns=99))
            assert f.data == FRAME and f.timestamp_ns == 99, name
        assert s.send_buffer(FRAME[:-1]) is False  # the frame-size check holds as for bytes
    finally:
        s.close()


def test_numpy_is_not_imported_by_the_module():
    code = ("import sys, vantrel_video as vv\n"
            "s = vv.Stream(vv.Src.app(64, 48, auto_timestamp=False), vv.Sink.app())\n"
            "s.open()\n"
            "for _ in range(50):\n"
            "    s.send_buffer(bytearray(64 * 48 * 3))\n"
            "    f = s.recv_frame(timeout_ms=100)\n"
            "    if f: break\n"
            "assert f is not None and len(memoryview(f).tobytes()) == 64 * 48 * 3\n"
            "s.close()\n"
            "print('numpy' in sys.modules)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "False"


def handed_over_cases():
    np = pytest.importorskip("numpy")
    array = np.frombuffer(FRAME, dtype=np.uint8).reshape(H, W, 3).copy()
    return [
        # bytes cannot change: never copied, by any send method.
        ("send_frame, bytes", bytes(bytearray(FRAME)), lambda s, d: s.send_frame(d)),
        ("send_buffer, bytes", bytes(bytearray(FRAME)), lambda s, d: s.send_buffer(d)),
        ("send_buffer, array, copy=False", array, lambda s, d: s.send_buffer(d, copy=False)),
        ("send_buffer, bytearray, copy=False", bytearray(FRAME),
         lambda s, d: s.send_buffer(d, copy=False)),
    ]


@pytest.mark.parametrize("index", range(4))
def test_frames_handed_over_arrive_uncopied_and_are_released(index):
    np = pytest.importorskip("numpy")
    name, data, send = handed_over_cases()[index]
    before = sys.getrefcount(data)
    s = app_stream(auto_timestamp=False, sink=vv.Sink.app("RGB"))
    try:
        f = send_until_received(s, lambda: send(s, data))
        assert f.data == FRAME, name
        # The frame received is the sender's own memory: nothing copied it on the way.
        assert np.shares_memory(np.asarray(f), np.frombuffer(data, np.uint8)), name
        assert sys.getrefcount(data) > before
        if isinstance(data, bytearray):
            with pytest.raises(BufferError):
                data.append(0)  # held by the pipeline: it may not move
    finally:
        s.close()
    del f  # the last holder of the frame: its buffer goes back now
    assert sys.getrefcount(data) == before, name
    if isinstance(data, bytearray):
        data.append(0)


@pytest.mark.parametrize("kind", ["bytearray", "numpy", "read-only numpy view"])
def test_a_buffer_changed_right_after_send_does_not_change_the_frame_sent(kind):
    np = pytest.importorskip("numpy")
    base = np.frombuffer(FRAME, dtype=np.uint8).reshape(H, W, 3).copy()
    data = {"bytearray": bytearray(FRAME), "numpy": base,
            "read-only numpy view": base.view()}[kind]
    if kind == "read-only numpy view":
        data.flags.writeable = False  # the base below it can still change
    s = app_stream(auto_timestamp=False, sink=vv.Sink.app("RGB"))
    try:
        send_until_received(s, lambda: s.send_buffer(data))
        assert s.send_buffer(data, timestamp_ns=77)
        np.frombuffer(base if kind != "bytearray" else data, np.uint8)[:] = 0xFF
        for _ in range(50):  # frames of the warm-up may still come first
            f = s.recv_frame(timeout_ms=100)
            if f is not None and f.timestamp_ns == 77:
                break
        else:
            pytest.fail("the frame sent did not come back")
        assert f.data == FRAME
        assert not np.shares_memory(np.asarray(f), np.frombuffer(data, np.uint8))
    finally:
        s.close()


def test_an_element_drawing_into_frames_leaves_the_bytes_sent_alone():
    # The overlay draws into each frame in place: into a copy of its own, never into the
    # bytes object it was handed.
    data = bytes(range(256)) * (W * H * 3 // 256)
    digest = hashlib.sha256(data).digest()
    s = vv.Stream(vv.Src.app(W, H, "RGB", auto_timestamp=False), vv.Sink.app("RGB"),
                  vv.StreamOptions(overlay=True))
    s.open()
    try:
        f = send_until_received(s, lambda: s.send_frame(data))
    finally:
        s.close()
    assert f.data != data  # the overlay was drawn
    assert hashlib.sha256(data).digest() == digest


def test_handed_over_frames_flow_and_go_back_while_python_holds_the_gil():
    # The sink drops each older frame on its streaming thread; giving a handed-over frame back
    # must not wait for the GIL there, or the frames behind it stop until Python lets go.
    s = app_stream(auto_timestamp=False)
    try:
        send_until_received(s, lambda: s.send_buffer(bytearray(FRAME), copy=False))
        before = s.stats()["app"]["appsink"]["frames"]
        for _ in range(4):  # as many as the source holds: no send waits
            assert s.send_buffer(bytearray(FRAME), copy=False)
        ctypes.PyDLL(None).usleep(2_000_000)  # a C call that keeps the GIL throughout
        delivered = s.stats()["app"]["appsink"]["frames"] - before
    finally:
        s.close()
    assert delivered == 4


def test_exit_with_frames_handed_over_still_in_the_pipeline():
    # The pipeline gives the last frames back while the interpreter ends: no GIL may be taken
    # for them then, and nothing may hang or crash.
    code = ("import vantrel_video as vv\n"
            "s = vv.Stream(vv.Src.app(64, 48, auto_timestamp=False), vv.Sink.app())\n"
            "s.open()\n"
            "frames = []\n"
            "for _ in range(200):\n"
            "    s.send_buffer(bytearray(64 * 48 * 3), copy=False)\n"
            "    f = s.recv_frame(timeout_ms=10)\n"
            "    if f: frames.append(f)\n"
            "assert frames\n"
            "for _ in range(4):\n"
            "    s.send_buffer(bytearray(64 * 48 * 3), copy=False)\n"
            "print('leaving')\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0 and out.stdout == "leaving\n", out.stderr
