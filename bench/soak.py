"""Soak: 1,000 open/close cycles mixing failing sinks, reconnect policies and threads that send
and receive while the stream opens, fails, recovers and closes. Prints the thread count and
resident memory at cycles 0, 100 and 1,000 and the worst close() time.

Goals: threads back to the start, RSS growth under 5 MiB between cycles 100 and 1,000, worst
close() under 1 s. Not pass/fail: it prints figures. It runs twice: as the process comes, and
again with glibc's malloc arenas capped at 2 (MALLOC_ARENA_MAX=2), which tells growth of the
allocator's per-thread arenas (every stream starts and ends threads) from memory kept for good."""
import logging
import os
import subprocess
import sys
import threading
import time

import vantrel_video as vv

CYCLES = int(os.environ.get("VV_SOAK_CYCLES", "1000"))
RAW = b"\x00" * (64 * 48 * 3)
QUICK = vv.ReconnectOptions(retry_delay_s=0.02, max_retries=None)


def arena_note():
    cap = os.environ.get("MALLOC_ARENA_MAX")
    return f" (malloc arenas capped at {cap})" if cap else ""


def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def threads():
    return len(os.listdir("/proc/self/task"))


# (source, sinks, options, payload for the sending thread or None)
KINDS = [
    (lambda: vv.Src.test(), lambda: [vv.Sink.app(), vv.Sink.fake()], None, b""),
    (lambda: vv.Src.test(), lambda: vv.Sink.file("/dev/full"), QUICK, b""),
    (lambda: vv.Src.app(64, 48), lambda: [vv.Sink.app(), vv.Sink.file("/dev/full")], QUICK, RAW),
    (lambda: vv.Src.test(), lambda: vv.Sink.fake(), None, None),
]


def cycle(i):
    make_src, make_sinks, reconnect, payload = KINDS[i % len(KINDS)]
    s = vv.Stream(make_src(), make_sinks(), vv.StreamOptions(reconnect=reconnect))
    s.open()
    stop = threading.Event()

    def send():
        while not stop.is_set():
            s.send_frame(payload)
            time.sleep(0.002)

    def recv():
        while not stop.is_set():
            try:
                s.recv_frame(timeout_ms=5)
            except RuntimeError:
                return  # the stream ended with its error: nothing more to read

    helpers = [threading.Thread(target=recv)]
    if payload is not None:
        helpers.append(threading.Thread(target=send))
    for t in helpers:
        t.start()
    time.sleep(0.04)
    start = time.monotonic()
    try:
        s.close()
    except RuntimeError:
        pass  # a failing single sink may end the stream before close
    took = time.monotonic() - start
    stop.set()
    for t in helpers:
        t.join()
    return took


def settle(baseline):
    """Detached helpers end by themselves; give them a moment before counting."""
    deadline = time.monotonic() + 2
    while threads() > baseline and time.monotonic() < deadline:
        time.sleep(0.05)
    return threads()


def main():
    # The failing sinks log every failure; only the figures matter here.
    logging.getLogger("vantrel_video").setLevel(logging.CRITICAL)
    cycle(0)  # warm-up: GStreamer's own pools and the log dispatcher start once
    base_threads = threads()
    marks = {}
    worst = 0.0
    t0 = time.monotonic()
    for i in range(CYCLES + 1):
        if i in (0, 100, 1000, CYCLES):
            marks[i] = (settle(base_threads), rss_mib())
        if i < CYCLES:
            worst = max(worst, cycle(i))
    elapsed = time.monotonic() - t0
    print(f"soak{arena_note()}: {CYCLES} cycles in {elapsed:.1f} s ({elapsed / CYCLES * 1000:.1f} ms each)")
    print(f"  threads after warm-up: {base_threads}")
    for i, (n, rss) in marks.items():
        print(f"  cycle {i:5d}: threads {n:3d}  rss {rss:7.1f} MiB")
    if 100 in marks and CYCLES in marks:
        print(f"  rss growth 100 -> {CYCLES}: {marks[CYCLES][1] - marks[100][1]:+.2f} MiB (goal < 5)")
    print(f"  threads back to start: {marks[CYCLES][0] <= base_threads} "
          f"({marks[CYCLES][0]} vs {base_threads})")
    print(f"  worst close(): {worst * 1000:.1f} ms (goal < 1000)")
    sys.stdout.flush()
    if "MALLOC_ARENA_MAX" not in os.environ:
        print("again with MALLOC_ARENA_MAX=2:", flush=True)
        subprocess.run([sys.executable, __file__], env=dict(os.environ, MALLOC_ARENA_MAX="2"),
                       check=False)


if __name__ == "__main__":
    main()
