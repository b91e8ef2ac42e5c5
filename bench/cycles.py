"""200 open/close cycles of a multi-sink stream: resident memory and thread count stay flat."""
import os
import sys
import time

import vantrel_video as vv

CYCLES = 200


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def threads():
    return len(os.listdir("/proc/self/task"))


def cycle():
    s = vv.Stream(vv.Src.test(), [vv.Sink.app(), vv.Sink.fake(), vv.Sink.fake()])
    s.open()
    s.recv_frame(timeout_ms=1000)
    s.close()


def main():
    for _ in range(10):  # warm-up: plugins loaded, GStreamer's own threads started
        cycle()
    time.sleep(1.5)
    start_rss, start_threads = rss_kib(), threads()
    t0 = time.perf_counter()
    for i in range(1, CYCLES + 1):
        cycle()
        if i in (50, 100, 200):
            time.sleep(0.2)
            print(f"after {i:3d} cycles: RSS {rss_kib() / 1024:7.1f} MiB "
                  f"(start {start_rss / 1024:.1f}), threads {threads()} (start {start_threads})")
    per = (time.perf_counter() - t0) / CYCLES * 1e3
    time.sleep(1.5)  # detached watchdogs notice their pipeline is gone within a second
    print(f"settled: RSS {rss_kib() / 1024:.1f} MiB, threads {threads()} (start {start_threads})")
    growth = (rss_kib() - start_rss) / 1024
    print(f"{per:.1f} ms per cycle; RSS growth over {CYCLES} cycles {growth:+.1f} MiB "
          f"({growth * 1024 / CYCLES:+.1f} KiB per cycle)")


if __name__ == "__main__":
    sys.exit(main())
