"""The Python boundary under ordinary Python patterns: daemon threads at exit, logging handlers
that block, lock or raise, closed event loops, producers faster than the pipeline, signals,
fork() and bad arguments. Each row is the smallest script that showed a fault, run in its own
interpreter where the fault was an abort or a hang, with its bound."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import vantrel_video as vv

# Every script starts with these lines.
PRELUDE = textwrap.dedent(
    """
    import asyncio, gc, logging, os, signal, sys, threading, time, weakref
    import vantrel_video as vv
    def fds(): return len(os.listdir("/proc/self/fd"))
    def rss_mb():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmRSS")) // 1024
    def later(seconds, fn): threading.Timer(seconds, fn).start()
    def interrupt(): os.kill(os.getpid(), signal.SIGINT)
    """
)


HERE = os.path.dirname(os.path.abspath(__file__))


def run_script(body, timeout=90):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [HERE] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    return subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)],
                          capture_output=True, text=True, timeout=timeout, env=env)


def last_line(out):
    lines = out.stdout.strip().splitlines()
    return lines[-1] if lines else ""


# A daemon thread still inside the module when the script ends: the process must end with the
# script's own exit code (it aborted with "terminate called without an active exception").
DAEMON_LOOPS = {
    "for f in frames()": ("vv.Src.test()", "vv.Sink.app()", "for f in s.frames(): pass"),
    "recv_frame(timeout_ms=50)": ("vv.Src.test()", "vv.Sink.app()",
                                  "while True: s.recv_frame(timeout_ms=50)"),
    "send_frame": ("vv.Src.app(64, 48, auto_timestamp=False)", "vv.Sink.fake()",
                   "while True: s.send_frame(bytes(64 * 48 * 3))"),
    "send_frame into a full queue": (
        "vv.Src.app(640, 480, auto_timestamp=False)", "vv.Sink.udp_rtp('127.0.0.1', 9)",
        "while True: s.send_frame(bytes(640 * 480 * 3))"),
}


@pytest.mark.parametrize("loop", DAEMON_LOOPS)
def test_daemon_thread_in_the_module_at_exit(loop):
    src, sink, body = DAEMON_LOOPS[loop]
    script = f"""
        s = vv.Stream({src}, {sink})
        s.open()
        def work():
            {body}
        threading.Thread(target=work, daemon=True).start()
        time.sleep(0.3)
        print("leaving")
        sys.exit(3)
    """
    for _ in range(3):
        out = run_script(script)
        assert (out.returncode, last_line(out)) == (3, "leaving"), out.stderr[-2000:]


def test_open_stream_in_a_global_and_logging_at_exit():
    out = run_script("""
        logging.basicConfig(level=logging.DEBUG)
        s = vv.Stream(vv.Src.test(), [vv.Sink.app(), vv.Sink.fake()])
        s.open()
        s.recv_frame(timeout_ms=2000)
        print("leaving")
        sys.exit(4)
    """)
    assert (out.returncode, last_line(out)) == (4, "leaving"), out.stderr[-2000:]
    assert "Traceback" not in out.stderr


# A handler that takes lock L, with a thread that holds L while it calls into the module: the
# call must never wait for another thread's records (it deadlocked after 2-3 calls).
HANDLER_LOCK = """
    L = threading.Lock()
    class Locking(logging.Handler):
        def emit(self, record):
            with L:
                pass
    logging.getLogger("vantrel_video").addHandler(Locking())
    logging.getLogger("vantrel_video").setLevel(logging.DEBUG)
    s = vv.Stream(vv.Src.test(), vv.Sink.app())
    s.open()
    def churn():  # records from another thread, all the time
        while True:
            t = vv.Stream(vv.Src.test(), vv.Sink.fake()); t.open(); t.close()
    threading.Thread(target=churn, daemon=True).start()
    for _ in range(20):
        with L:
            s.recv_frame(timeout_ms=50)
    s.close()
    print("done")
"""

# A handler that takes 0.6 s per record must stall only the thread whose call caused the record
# (an unrelated send_frame waited 0.6 s for a 0.3 s handler, and so did the event loop).
SLOW_HANDLER = """
    from loop_ticker import Ticker
    class Slow(logging.Handler):
        def emit(self, record):
            time.sleep(0.6)
    logging.getLogger("vantrel_video").addHandler(Slow())
    logging.getLogger("vantrel_video").setLevel(logging.DEBUG)
    def churn():
        for _ in range(1):
            t = vv.Stream(vv.Src.test(), vv.Sink.fake()); t.open(); time.sleep(0.2); t.close()
    s = vv.Stream(vv.Src.app(64, 48, auto_timestamp=False), vv.Sink.app())
    s.open()
    th = threading.Thread(target=churn); th.start()
    worst = 0.0
    while th.is_alive():
        t0 = time.monotonic(); s.send_frame(bytes(64 * 48 * 3))
        worst = max(worst, time.monotonic() - t0)
        time.sleep(0.01)
    async def main():
        async with Ticker() as ticker:
            th2 = threading.Thread(target=churn); th2.start()
            while th2.is_alive():
                await s.recv_frame_async(timeout_ms=50)
        return ticker.worst * Ticker.PERIOD
    gap = asyncio.run(main())
    s.close()
    print(f"{worst:.3f} {gap:.3f}")
"""


def test_handler_taking_a_lock_held_by_a_caller_does_not_deadlock():
    out = run_script(HANDLER_LOCK, timeout=60)
    assert (out.returncode, last_line(out)) == (0, "done"), out.stderr[-2000:]


def test_a_slow_handler_stalls_no_other_thread_and_not_the_loop():
    out = run_script(SLOW_HANDLER, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    worst_send, worst_gap = map(float, last_line(out).split())
    # Each stall would last a whole handler call (0.6 s); what is left is scheduling.
    assert worst_send < 0.45 and worst_gap < 0.45, (worst_send, worst_gap)


# A handler's exceptions: Exception subclasses are reported as logging.Handler.handleError
# reports them; SystemExit and KeyboardInterrupt leave the call that caused the record (after
# the module's clean-up, so that `finally` runs), and on the log thread they hang nothing.
HANDLER_RAISES = """
    kind = {kind!r}
    where = {where!r}
    class Raising(logging.Handler):
        def emit(self, record):
            on_caller = threading.current_thread() is threading.main_thread()
            if (where == "caller") == on_caller:
                raise {{"exit": SystemExit(5), "interrupt": KeyboardInterrupt("from handler"),
                        "error": ValueError("handler bug")}}[kind]
    logging.getLogger("vantrel_video").addHandler(Raising())
    logging.getLogger("vantrel_video").setLevel(logging.DEBUG)
    s = vv.Stream(vv.Src.test(), vv.Sink.fake())
    try:
        try:
            s.open()
            time.sleep(0.5)  # the log thread hands over streaming-thread records meanwhile
            s.close()
            print("no exception", flush=True)
        finally:
            print("finally ran", s.is_open, flush=True)
    except BaseException as e:
        print("raised", type(e).__name__, e, flush=True)
"""


@pytest.mark.parametrize("kind,where,expected", [
    ("exit", "caller", ["finally ran False", "raised SystemExit 5"]),
    ("interrupt", "caller", ["finally ran False", "raised KeyboardInterrupt from handler"]),
    ("error", "caller", ["no exception", "finally ran False"]),
    ("exit", "log thread", ["no exception", "finally ran False"]),
    ("interrupt", "log thread", ["no exception", "finally ran False"]),
])
def test_handler_exceptions(kind, where, expected):
    out = run_script(HANDLER_RAISES.format(kind=kind, where=where), timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip().splitlines() == expected, out.stderr[-2000:]
    # Reported as logging reports a handler's failure, once per record at least.
    if kind == "error" or where == "log thread":
        assert "--- Logging error ---" in out.stderr


# An event loop closed with an await pending, then the stream closed: loops, descriptors and
# threads all come back (each round left an eventfd, the loop and the stream behind).
CLOSED_LOOPS = """
    s = vv.Stream(vv.Src.test(), vv.Sink.app()); s.open(); s.close()  # warm-up
    gc.collect()
    f0, t0 = fds(), threading.active_count()
    loops = weakref.WeakSet()
    for _ in range(100):
        s = vv.Stream(vv.Src.app(64, 48), vv.Sink.app())
        s.open()
        loop = asyncio.new_event_loop()
        loops.add(loop)
        task = loop.create_task(s.recv_frame_async(timeout_ms=5000))
        loop.run_until_complete(asyncio.sleep(0.01))
        loop.close()
        s.close()
        del task, loop, s
    gc.collect()
    print(fds() - f0, threading.active_count() - t0, len(loops))
"""


def test_loops_closed_with_a_pending_await_are_collected():
    out = run_script(CLOSED_LOOPS, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    grown_fds, grown_threads, loops = map(int, last_line(out).split())
    assert grown_fds <= 2 and grown_threads <= 0 and loops == 0, last_line(out)


# A producer faster than the encoder: the application source's queue is bounded, a send waits
# for room (close() ends the wait) and memory stays flat; close() stays prompt. 720p frames
# into the HighQuality encoder grew RSS by 800 MB in under 2 s, and close() took 5.5 s.
FAST_PRODUCER = """
    opts = vv.StreamOptions(encoder_profile=vv.EncoderProfile.HighQuality)
    s = vv.Stream(vv.Src.app(1280, 720, auto_timestamp=False), vv.Sink.udp_rtp("127.0.0.1", 9),
                  opts)
    s.open()
    frame = bytes(1280 * 720 * 3)
    def send_for(seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            s.send_frame(frame)
        return rss_mb()
    settled = send_for(2)
    later_rss = send_for(2)
    t0 = time.monotonic(); s.close(); closing = time.monotonic() - t0
    s.open()
    ended = []
    def blocked_sender():
        while s.send_frame(frame):
            pass
        ended.append(time.monotonic())
    th = threading.Thread(target=blocked_sender); th.start()
    time.sleep(1)
    t0 = time.monotonic(); s.close(); th.join(10)
    print(later_rss - settled, f"{closing:.2f}", f"{ended[0] - t0:.2f}" if ended else "hung")
"""


def test_a_producer_faster_than_the_encoder_is_held_back():
    out = run_script(FAST_PRODUCER, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    grown, closing, blocked_end = last_line(out).split()
    assert int(grown) < 150, last_line(out)
    assert float(closing) < 2 and blocked_end != "hung" and float(blocked_end) < 2, last_line(out)


def test_sends_before_the_first_open_build_nothing():
    out = run_script("""
        s = vv.Stream(vv.Src.app(1024, 1024, "GRAY8", auto_timestamp=False), vv.Sink.fake())
        r0, big = rss_mb(), bytes(1 << 20)
        refused = sum(not s.send_frame(big) for _ in range(200))
        print(refused, rss_mb() - r0)
    """)
    assert out.returncode == 0, out.stderr[-2000:]
    refused, grown = map(int, last_line(out).split())
    assert refused == 200 and grown < 50, last_line(out)
    assert "CRITICAL" not in out.stderr


# Ctrl+C during a long receive arrives within about 0.1 s (it came after the whole timeout).
@pytest.mark.parametrize("call", ["s.recv_frame(timeout_ms=6000)",
                                  "s.recv_encoded(timeout_ms=6000)"])
def test_ctrl_c_ends_a_long_receive(call):
    sink = "vv.Sink.app_encoded()" if "encoded" in call else "vv.Sink.app()"
    out = run_script(f"""
        s = vv.Stream(vv.Src.app(64, 48), {sink})
        s.open()
        later(0.3, interrupt)
        t0 = time.monotonic()
        try:
            {call}
            print("not interrupted")
        except KeyboardInterrupt:
            print(f"{{time.monotonic() - t0 - 0.3:.2f}}")
        s.close()
    """)
    assert out.returncode == 0, out.stderr[-2000:]
    assert float(last_line(out)) < 1.0, last_line(out)


# run(): a signal handler's own exception propagates unchanged (a SIGTERM handler's
# sys.exit(0) ended as KeyboardInterrupt and exit code 1); only SIGINT's default handler
# gives KeyboardInterrupt "interrupted".
@pytest.mark.parametrize("setup,expected_rc,expected_out", [
    ("signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))\n"
     "later(0.3, lambda: os.kill(os.getpid(), signal.SIGTERM))", 0, "closed False"),
    ("later(0.3, interrupt)", -signal.SIGINT, "KeyboardInterrupt('interrupted')"),
    ("def h(*a): raise ValueError('mine')\n"
     "signal.signal(signal.SIGINT, h)\nlater(0.3, interrupt)", 1, "ValueError('mine')"),
])
def test_signal_handler_exceptions_from_run(setup, expected_rc, expected_out):
    out = run_script(setup + """
s = vv.Stream(vv.Src.test(), vv.Sink.fake())
s.open()
try:
    s.run(10)
except BaseException as e:
    print(repr(e), flush=True)
    raise
finally:
    print("closed", s.is_open, flush=True)
""")
    assert out.returncode == expected_rc, out.stderr[-2000:]
    assert expected_out in out.stdout


# fork() after import: a child either runs new streams (GStreamer not started yet in the parent)
# or refuses them with a clear error; an inherited stream says it cannot be used; nothing hangs
# (a child forked while a record was being handed to a handler hung at its first call).
FORK = """
    class Slow(logging.Handler):
        def emit(self, record):
            time.sleep(0.05)
    logging.getLogger("vantrel_video").addHandler(Slow())
    logging.getLogger("vantrel_video").setLevel(logging.DEBUG)
    started = {started}
    if started:
        s = vv.Stream(vv.Src.test(), vv.Sink.app())
        s.open()
        s.recv_frame(timeout_ms=2000)
    pid = os.fork()
    if pid == 0:
        try:
            if started:
                for call in (s.close, s.recv_frame, s.close):
                    try:
                        call()
                        print("no error", flush=True)
                    except RuntimeError as e:
                        print(str(e).split(":")[0], flush=True)
            t = vv.Stream(vv.Src.test(), vv.Sink.app())
            try:
                t.open()
                print("child frame:", t.recv_frame(timeout_ms=5000) is not None, flush=True)
                t.close()
            except RuntimeError as e:
                print(str(e).split(",")[0], flush=True)
        finally:
            os._exit(0)
    _, status = os.waitpid(pid, 0)
    if started:
        s.close()
    print("child status", status)
"""

INHERITED = "stream was opened in another process (before fork()); it cannot be used in this one"


@pytest.mark.parametrize("started,expected", [
    (False, ["child frame: True"]),
    (True, [INHERITED, "stream not open — call open() first or use as a context manager",
            "no error",
            "GStreamer init failed: GStreamer was started in the parent process before fork()"]),
])
def test_fork_leaves_the_child_a_usable_or_clearly_refusing_module(started, expected):
    out = run_script(FORK.format(started=started), timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip().splitlines() == expected + ["child status 0"], out.stdout


# Bad arguments are refused where they are given, not by a stream that can never work.
@pytest.mark.parametrize("call,error,text", [
    (lambda: vv.Src.app(0, 0), ValueError, "argument 'width': must be at least 1"),
    (lambda: vv.Src.app(64, 0), ValueError, "argument 'height': must be at least 1"),
    (lambda: vv.Src.app(64, 48, "NOPE"), ValueError, "argument 'format': 'NOPE' is not a raw"),
    (lambda: vv.Src.app(64, 48, "ENCODED"), ValueError, "argument 'format'"),
])
def test_bad_application_sources_are_refused(call, error, text):
    with pytest.raises(error, match=text):
        call()


@pytest.mark.parametrize("send,error,text", [
    (lambda s: s.send_frame(bytes(9216), timestamp_ns=True), TypeError,
     "argument 'timestamp_ns': 'bool'"),
    (lambda s: s.recv_frame(timeout_ms=True), TypeError, "argument 'timeout_ms': 'bool'"),
    (lambda s: s.recv_frame(timeout_ms=False), TypeError, "argument 'timeout_ms': 'bool'"),
    (lambda s: s.send_buffer(memoryview(bytes(9216)).cast("H")), TypeError,
     "argument 'data': a buffer of bytes is needed"),
])
def test_bad_frame_arguments_are_refused(send, error, text):
    s = vv.Stream(vv.Src.app(64, 48), vv.Sink.app())
    s.open()
    try:
        with pytest.raises(error, match=text):
            send(s)
    finally:
        s.close()


def test_wrong_size_warnings_are_rate_limited(records):
    s = vv.Stream(vv.Src.app(64, 48, auto_timestamp=False), vv.Sink.app())
    s.open()
    try:
        assert not any(s.send_frame(bytes(10)) for _ in range(500))
    finally:
        s.close()
    lines = [r.getMessage() for r in records if "refused" in r.getMessage()]
    assert lines[0] == "[stream] frame of 10 bytes refused: 64x48 RGB frames are 9216 bytes"
    assert len(lines) <= 3, lines


# What Python programs expect beside the described surface.
def test_error_classes_keep_their_texts():
    s = vv.Stream(vv.Src.test(), [])
    with pytest.raises(vv.ConfigError, match="^configuration error: sink list is empty$") as e:
        s.open()
    assert isinstance(e.value, vv.Error) and isinstance(e.value, RuntimeError)
    with pytest.raises(vv.Error, match="^stream not open — call open"):
        s.run()
    with pytest.raises(vv.BuildError, match="^pipeline build failed: "):
        vv.Stream(vv.Src.custom("no_such_element_here"), vv.Sink.fake()).open()
    assert [c.__name__ for c in vv.Error.__subclasses__()] == [
        "GstInitError", "BuildError", "ConfigError", "PipelineError", "WhipNegotiationError",
        "NotPlayingError", "ClosedWhileOpeningError"]


def test_reprs_and_is_open():
    s = vv.Stream(vv.Src.app(64, 48, auto_timestamp=False), [vv.Sink.app(), vv.Sink.fake()])
    assert (repr(s), s.is_open) == ("<vantrel_video.Stream closed App>", False)
    assert repr(vv.Stream(vv.Src.rtsp("rtsp://user:secret@cam/1"), vv.Sink.fake())) == \
        "<vantrel_video.Stream closed RTSP>"
    s.open()
    try:
        assert s.is_open and repr(s).startswith("<vantrel_video.Stream open App")
        frame = None
        for _ in range(100):
            s.send_frame(bytes(64 * 48 * 3), timestamp_ns=7)
            frame = s.recv_frame(timeout_ms=50)
            if frame:
                break
        assert repr(frame) == "<vantrel_video.Frame 64x48 RGB timestamp_ns=7>"
    finally:
        s.close()
    assert not s.is_open
    assert isinstance(vv.__version__, str) and vv.__version__


@pytest.mark.parametrize("make", [
    lambda: vv.Crop(1, 2, 3, 4),
    lambda: vv.ReconnectOptions(0.5, None, 3.25),
    lambda: vv.ReconnectOptions(1.0, 7, 0.0),
    lambda: vv.StreamOptions(),
    lambda: vv.StreamOptions(codec=vv.Codec.AV1, bitrate=99, resolution="640x480", overlay=True,
                             fps=15, keyframe_interval=5, flip=vv.FlipMode.Rotate270,
                             crop=vv.Crop(top=8), reconnect=vv.ReconnectOptions(max_retries=2),
                             transcode=True, congestion_control=False,
                             encoder_profile=vv.EncoderProfile.HighQuality),
])
def test_option_values_pickle_and_deep_copy(make):
    import copy
    import pickle

    def fields(v):
        out = {}
        for name in dir(v):
            if name.startswith("_"):
                continue
            value = getattr(v, name)
            if isinstance(value, (vv.Crop, vv.ReconnectOptions)):
                value = fields(value)
            elif isinstance(value, (vv.Codec, vv.FlipMode, vv.EncoderProfile)):
                value = repr(value)
            out[name] = value
        return out

    original = make()
    for twin in (pickle.loads(pickle.dumps(original)), copy.deepcopy(original),
                 copy.copy(original)):
        assert type(twin) is type(original) and twin is not original
        assert fields(twin) == fields(original)


def test_async_methods_are_coroutine_functions():
    import inspect
    for name in ("recv_frame_async", "recv_encoded_async", "open_async", "close_async",
                 "run_async"):
        method = getattr(vv.Stream, name)
        assert inspect.iscoroutinefunction(method), name
        assert method.__qualname__ == f"Stream.{name}"
