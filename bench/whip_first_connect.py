"""Time from open() to "[WHIP] Connected" for the first WHIP stream of a fresh process, beside a
second stream opened in that same process afterwards: what the first connect costs on top of
any later one (plugin loading, one-time set-up). Each run is a new interpreter in a new private
network namespace, since the first connect happens only once per process; the endpoint is the
aiortc WHIP endpoint the other WHIP benches use.
"""
import logging
import os
import statistics
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "python"), os.path.join(ROOT, "tests", "peers")]

import netns  # noqa: E402

RUNS = 5
GOAL = 1.2


def measure():
    import vantrel_video as vv
    from aiortc_whip_endpoint import AiortcWhipEndpoint

    connected = threading.Event()

    class OnConnected(logging.Handler):
        def emit(self, record):
            if record.getMessage() == "[WHIP] Connected":
                connected.set()

    logging.getLogger("vantrel_video").setLevel(logging.INFO)
    logging.getLogger("vantrel_video").addHandler(OnConnected())

    took = []
    with AiortcWhipEndpoint() as ep:
        for _ in range(2):
            connected.clear()
            s = vv.Stream(vv.Src.test(), vv.Sink.whip(ep.url()))
            t0 = time.monotonic()
            s.open()
            if not connected.wait(30):
                raise RuntimeError("no [WHIP] Connected within 30 s")
            took.append(time.monotonic() - t0)
            s.close()
    return {"first": took[0], "later": took[1]}


def main():
    reason = netns.unavailable_reason()
    if reason:
        print(f"skipped: {reason}")
        return
    runs = [netns.run_scenario(os.path.abspath(__file__), "inner", timeout=120)
            for _ in range(RUNS)]
    first = statistics.median(r["first"] for r in runs)
    later = statistics.median(r["later"] for r in runs)
    print(f"first WHIP open() -> connected in a process, median of {RUNS}: {first * 1000:.0f} ms "
          f"(min {min(r['first'] for r in runs) * 1000:.0f}, "
          f"max {max(r['first'] for r in runs) * 1000:.0f})")
    print(f"later WHIP open() -> connected (baseline), median of {RUNS}: {later * 1000:.0f} ms "
          f"(min {min(r['later'] for r in runs) * 1000:.0f}, "
          f"max {max(r['later'] for r in runs) * 1000:.0f})")
    print(f"ratio first/later: {first / later:.2f} (goal <= {GOAL})")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "inner":
        import json
        print(json.dumps(measure()), flush=True)
    else:
        main()
