"""Many streams in one process: eight Python threads open eight test streams at once, close them
at once, twenty rounds; nothing fails and the process's threads return to where they started."""
import os
import threading

import vantrel_video as vv
from helpers import wait_for

THREADS, ROUNDS = 8, 20


def native_threads():
    return len(os.listdir("/proc/self/task"))


def test_eight_threads_open_and_close_streams_together_twenty_times():
    # The first stream of the process starts what lasts (the log dispatcher): not counted.
    warm = vv.Stream(vv.Src.test(), vv.Sink.fake())
    warm.open()
    warm.close()
    python_before, native_before = threading.active_count(), native_threads()

    together = threading.Barrier(THREADS, timeout=60)
    failures = []

    def worker():
        try:
            for _ in range(ROUNDS):
                s = vv.Stream(vv.Src.test(), vv.Sink.fake())
                s.open()
                try:
                    states = [k["state"] for k in s.stats()["sinks"]]
                    assert states == ["streaming"], states
                    together.wait()  # all eight are open now
                finally:
                    s.close()
                together.wait()  # all eight are closed
        except Exception as e:  # noqa: BLE001 - reported below, with the others
            failures.append(repr(e))
            together.abort()

    workers = [threading.Thread(target=worker) for _ in range(THREADS)]
    for t in workers:
        t.start()
    for t in workers:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in workers), "a worker hangs"
    assert failures == []
    assert threading.active_count() == python_before
    # Streaming threads go back to GLib's pool as the pipelines stop; idle pool threads end
    # after 15 s.
    assert wait_for(lambda: native_threads() <= native_before, timeout=60), \
        f"{native_threads()} native threads, {native_before} before"
