"""The asyncio surface: the event loop keeps running while frames are awaited, streams open and
close; frames arrive in order with their capture times, through await, async for and for;
cancelled and closed waits leave nothing behind; errors match the blocking calls'; waiters keep
working across a rebuilt pipeline."""
import asyncio
import contextlib
import os
import re
import subprocess
import sys
import threading
import time

import pytest

import vantrel_video as vv
import netns
from helpers import messages
from loop_ticker import Ticker

W, H = 64, 48
NOT_OPEN = "stream not open — call open() first or use as a context manager"


def frame_bytes(i):
    """A frame whose every byte says which one it is."""
    return bytes([i % 256]) * (W * H * 3)


def app_stream(sink=None):
    return vv.Stream(vv.Src.app(W, H, "RGB", auto_timestamp=False), sink or vv.Sink.app())


async def prime(s):
    """Sends until a frame comes back: the first pushes may race the pipeline's start."""
    for _ in range(50):
        assert s.send_frame(frame_bytes(0), timestamp_ns=1)
        if await s.recv_frame_async(timeout_ms=100) is not None:
            return
    pytest.fail("no frame came back")


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


# ---------------------------------------------------------------- the loop stays responsive

def test_the_loop_ticks_on_while_frames_are_awaited_and_the_stream_opens_and_closes():
    async def main():
        s = vv.Stream(vv.Src.test(), vv.Sink.app(), vv.StreamOptions(resolution="160x120"))
        async with Ticker() as opening:
            await s.open_async()
        async with Ticker() as receiving:
            frames = 0
            async for _ in s.frames(timeout_ms=5000):
                frames += 1
                if frames == 45:  # 1.5 s at the test source's 30 frames/s
                    break
        async with Ticker() as closing:
            await s.close_async()
        return frames, opening, receiving, closing

    frames, *tickers = run(main())
    assert frames == 45
    assert tickers[1].ticks >= 100  # 1.5 s at 100 Hz, with room for a slow machine
    assert all(t.worst <= 2 for t in tickers), [(t.worst, t.worst_wall) for t in tickers]


@pytest.mark.timeout(150)
def test_the_loop_ticks_on_while_open_async_negotiates_with_a_slow_whip_endpoint():
    reason = netns.unavailable_reason()
    if reason:
        pytest.skip(reason)
    r = netns.run_scenario(os.path.join(os.path.dirname(__file__), "asyncio_scenarios.py"),
                           "open_slow_whip", timeout=120, answer_delay=2.0)
    assert r["open_seconds"] >= 2.0  # open waited for the late answer
    opening, closing = r["ticks"]["opening"], r["ticks"]["closing"]
    assert opening[0] <= 2 and closing[0] <= 2, r["ticks"]
    assert opening[2] >= 100  # the loop ran on through the two seconds
    # Cancelled while the endpoint had not answered: closed at once, nothing published.
    assert r["cancel"] == "cancelled" and r["cancel_seconds"] < 5
    assert r["stats_after_cancel"] == {}
    assert r["endpoint"]["frames"][0] > 0 and r["endpoint"]["frames"][1:] == [0]


# ---------------------------------------------------------------- frames, in order and in time

def test_frames_round_trip_in_order_with_their_capture_times():
    async def main():
        async with app_stream() as s:
            await prime(s)
            got = []
            for i in range(1, 31):
                assert s.send_frame(frame_bytes(i), timestamp_ns=1_000_000 + i)
                f = await s.recv_frame_async(timeout_ms=5000)
                got.append((f.timestamp_ns, f.data[0], f.width, f.height))
            return got

    assert run(main()) == [(1_000_000 + i, i, W, H) for i in range(1, 31)]


def test_encoded_units_arrive_in_order_through_async_for():
    async def main():
        producer = vv.Stream(vv.Src.test(), vv.Sink.app_encoded(),
                             vv.StreamOptions(resolution="160x120", bitrate=300))
        units = []
        async with producer:
            async for u in producer.encoded_frames(timeout_ms=5000):
                units.append(u)
                if len(units) == 30:
                    break
        assert [u.timestamp_ns for u in units] == sorted(u.timestamp_ns for u in units)

        async with vv.Stream(vv.Src.app_encoded(), vv.Sink.app_encoded()) as consumer:
            for i, u in enumerate(units):
                assert consumer.send_encoded(u.data, timestamp_ns=1_000 + i)
            # The parser may hold the last unit back until the next one comes: the iteration
            # ends by its time-out once the rest are through.
            return [u.timestamp_ns async for u in consumer.encoded_frames(timeout_ms=2000)]

    stamps = run(main())
    assert len(stamps) >= 20 and stamps == sorted(set(stamps)) and stamps[0] >= 1_000


def test_blocking_iteration_yields_new_frames_and_ends_when_closed_from_another_thread():
    s = vv.Stream(vv.Src.test(), vv.Sink.app(), vv.StreamOptions(resolution="160x120"))
    s.open()
    stamps = []
    closer = threading.Timer(1.0, s.close)
    closer.start()
    start = time.monotonic()
    for f in s.frames():
        stamps.append(f.timestamp_ns)
    closer.join()
    assert time.monotonic() - start < 10
    assert len(stamps) >= 5 and stamps == sorted(set(stamps))  # each frame once, in order


def test_ctrl_c_ends_a_blocking_iteration():
    script = (
        "import os, signal, threading, time, vantrel_video as vv\n"
        "s = vv.Stream(vv.Src.test(), vv.Sink.app())\n"
        "s.open()\n"
        "threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()\n"
        "t0 = time.monotonic()\n"
        "try:\n"
        "    for _ in s.frames():\n"
        "        pass\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', time.monotonic() - t0)\n"
        "s.close()\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("interrupted ") and float(out.stdout.split()[1]) < 10


def test_iterations_end_after_their_timeout_without_frames():
    async def main():
        async with app_stream() as s:
            return [f async for f in s.frames(timeout_ms=300)]

    assert run(main()) == []
    with app_stream() as s:
        start = time.monotonic()
        assert list(s.frames(timeout_ms=300)) == []
        assert 0.25 <= time.monotonic() - start < 10


# ---------------------------------------------------------------- cancelled and closed waits

def test_a_cancelled_wait_leaves_no_waiter_and_the_next_wait_gets_the_frame():
    async def main():
        async with app_stream() as s:
            await prime(s)
            for _ in range(3):
                task = asyncio.create_task(s.recv_frame_async(timeout_ms=60_000))
                await asyncio.sleep(0.05)
                assert s._waiter_count() == 1
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
                assert s._waiter_count() == 0
            assert s.send_frame(frame_bytes(9), timestamp_ns=99)
            f = await s.recv_frame_async(timeout_ms=5000)
            assert (f.timestamp_ns, f.data[0]) == (99, 9)
            # Timed out and woken waits take their registration back too.
            assert await s.recv_frame_async(timeout_ms=50) is None
            assert s._waiter_count() == 0

    run(main())


@pytest.mark.parametrize("closer", ["thread", "task"])
def test_close_during_a_wait_ends_every_wait(closer):
    async def main():
        s = app_stream()
        await s.open_async()
        await prime(s)
        waits = [asyncio.create_task(s.recv_frame_async(timeout_ms=60_000)) for _ in range(3)]

        async def iterate():
            return [f async for f in s.frames()]
        waits.append(asyncio.create_task(iterate()))
        await asyncio.sleep(0.2)
        assert s._waiter_count() == 4
        start = time.monotonic()
        if closer == "thread":
            t = threading.Thread(target=s.close)
            t.start()
            results = await asyncio.wait_for(asyncio.gather(*waits), 10)
            t.join()
        else:
            await s.close_async()
            results = await asyncio.wait_for(asyncio.gather(*waits), 10)
        return results, time.monotonic() - start

    results, seconds = run(main())
    assert results == [None, None, None, []]
    assert seconds < 10


# ---------------------------------------------------------------- lifecycle

def test_run_async_returns_at_its_deadline_or_at_the_end_of_the_stream_and_closes():
    async def main():
        s = vv.Stream(vv.Src.test(), vv.Sink.app())
        await s.open_async()
        await s.run_async(0.3)
        with pytest.raises(RuntimeError, match=re.escape(NOT_OPEN)):
            s.recv_frame(0)

        finite = vv.Stream(vv.Src.custom("videotestsrc num-buffers=20 ! x264enc ! h264parse"),
                           vv.Sink.app())
        await finite.open_async()
        frames = [f async for f in finite.frames(timeout_ms=20_000)]  # ends with the stream
        await finite.run_async(30)
        return frames

    assert 1 <= len(run(main())) <= 20


@pytest.mark.parametrize("operation", ["open_async", "run_async"])
def test_cancelling_open_or_run_closes_the_stream(operation):
    async def main():
        s = vv.Stream(vv.Src.test(), vv.Sink.app())
        if operation == "run_async":
            await s.open_async()
        task = asyncio.create_task(getattr(s, operation)())
        await asyncio.sleep(0.1 if operation == "run_async" else 0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        with pytest.raises(RuntimeError, match=re.escape(NOT_OPEN)):
            s.recv_frame(0)  # closed once the cancellation went on
        await s.open_async()  # and can be opened again
        await s.close_async()

    run(main())


def test_async_with_opens_and_closes_and_propagates():
    async def main():
        s = vv.Stream(vv.Src.test(), vv.Sink.app())
        with pytest.raises(KeyError):
            async with s as entered:
                assert entered is s
                assert await s.recv_frame_async(timeout_ms=5000) is not None
                raise KeyError("body")
        with pytest.raises(RuntimeError, match=re.escape(NOT_OPEN)):
            s.recv_frame(0)

    run(main())


def test_waits_keep_working_across_whole_stream_reconnects(records):
    async def main():
        rc = vv.ReconnectOptions(retry_delay_s=0.2)
        s = vv.Stream(vv.Src.custom(
            "videotestsrc is-live=true ! video/x-raw,width=160,height=120 ! x264enc "
            "tune=zerolatency ! identity error-after=15 ! h264parse"), vv.Sink.app(),
            vv.StreamOptions(reconnect=rc))
        after = 0
        async with s:
            async for _ in s.frames(timeout_ms=15_000):
                if len(messages(records, "[stream] reconnected")) >= 2:
                    after += 1
                    if after == 3:
                        break
        return after

    assert run(main()) == 3


# ---------------------------------------------------------------- errors as the blocking calls'

def failed_stream():
    """An open stream whose pipeline has failed."""
    s = vv.Stream(vv.Src.custom(
        "videotestsrc is-live=true ! x264enc tune=zerolatency ! identity error-after=5 ! "
        "h264parse"), vv.Sink.app())
    s.open()
    return s


def closed(sink=None):
    return lambda: vv.Stream(vv.Src.test(), sink or vv.Sink.app())


def opened(sink=None):
    def make():
        s = vv.Stream(vv.Src.test(), sink or vv.Sink.app())
        s.open()
        return s
    return make


async def aiter_first(it):
    return await it.__anext__()


# (case, stream maker, blocking call, asyncio call). A call on a failed pipeline is repeated
# until the error comes: it may return no frame first.
ERRORS = [
    ("recv_frame closed", closed(), lambda s: s.recv_frame(0), lambda s: s.recv_frame_async(0)),
    ("recv_encoded closed", closed(vv.Sink.app_encoded()), lambda s: s.recv_encoded(0),
     lambda s: s.recv_encoded_async(0)),
    ("recv_encoded without its sink", opened(), lambda s: s.recv_encoded(),
     lambda s: s.recv_encoded_async()),
    ("negative timeout", opened(), lambda s: s.recv_frame(-1), lambda s: s.recv_frame_async(-1)),
    ("timeout too large", opened(), lambda s: s.recv_frame(2**63),
     lambda s: s.recv_frame_async(2**63)),
    ("timeout of the wrong type", opened(), lambda s: s.recv_frame("5"),
     lambda s: s.recv_frame_async("5")),
    ("failed pipeline", failed_stream, lambda s: s.recv_frame(),
     lambda s: s.recv_frame_async()),
    ("frames closed", closed(), lambda s: next(s.frames()), lambda s: aiter_first(s.frames())),
    ("encoded_frames closed", closed(vv.Sink.app_encoded()), lambda s: next(s.encoded_frames()),
     lambda s: aiter_first(s.encoded_frames())),
    ("frames failed pipeline", failed_stream, lambda s: next(s.frames()),
     lambda s: aiter_first(s.frames())),
    ("run closed", closed(), lambda s: s.run(), lambda s: s.run_async()),
    ("run bad seconds", opened(), lambda s: s.run(-1), lambda s: s.run_async(-1)),
    ("run seconds of the wrong type", opened(), lambda s: s.run("1"), lambda s: s.run_async("1")),
    ("run failed pipeline", failed_stream, lambda s: s.run(30), lambda s: s.run_async(30)),
    ("open bad resolution",
     lambda: vv.Stream(vv.Src.test(), vv.Sink.app(), vv.StreamOptions(resolution="wide")),
     lambda s: s.open(), lambda s: s.open_async()),
    ("open bad retry delay",
     lambda: vv.Stream(vv.Src.test(), vv.Sink.app(), vv.StreamOptions(
         reconnect=vv.ReconnectOptions(retry_delay_s=float("inf")))),
     lambda s: s.open(), lambda s: s.open_async()),
]


def described(e):
    """An exception's type and text, element numbers left out."""
    return type(e), re.sub(r"\d+", "N", str(e))


def outcome(call, stream, repeat):
    deadline = time.monotonic() + 20
    while True:
        try:
            result = call(stream)
        except Exception as e:  # noqa: BLE001 - the exception is what is compared
            return described(e)
        if result is not None and not isinstance(result, vv.Frame):
            return "value", result
        if not repeat or time.monotonic() > deadline:
            return "no error", None


@pytest.mark.parametrize("case, make, blocking, awaited", ERRORS, ids=[e[0] for e in ERRORS])
def test_errors_match_the_blocking_calls(case, make, blocking, awaited):
    repeat = "failed" in case
    b = make()
    a = make()
    try:
        expected = outcome(blocking, b, repeat)

        async def main():
            deadline = time.monotonic() + 20
            while True:
                try:
                    result = await awaited(a)
                except Exception as e:  # noqa: BLE001
                    return described(e)
                if result is not None and not isinstance(result, vv.Frame):
                    return "value", result
                if not repeat or time.monotonic() > deadline:
                    return "no error", None

        got = run(main())
    finally:
        for s in (b, a):
            with contextlib.suppress(RuntimeError):
                s.close()
    assert got == expected
    assert issubclass(expected[0], (RuntimeError, OverflowError, ValueError, TypeError)), expected
