"""How soon a WHIP publisher notices that its receiver is gone, and whether ordinary loss is ever
taken for a vanished receiver. Runs in a private network namespace against an aiortc endpoint:

- vanish by silence: every UDP packet of the namespace dropped (a receiver that crashed or lost
  its network): time from the drop to "[WHIP] Connection lost", median and worst of RUNS;
- vanish by close: the receiver closes its peer connection (RTCP BYE, DTLS close);
- baseline, same run: an aiortc publisher to the same endpoint, time from the same drop until its
  peer connection leaves "connected" (its ICE consent checks);
- false alarms: loss lines during LOSS_MINUTES (default 10) at 10 % loss of every UDP packet.

Usage: whip_liveness.py [--loss-minutes M]   (goal: worst <= 5 s, no false alarm)
"""
import argparse
import asyncio
import logging
import os
import random
import statistics
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "python"), os.path.join(ROOT, "tests", "peers")]

import netns  # noqa: E402

RUNS = 10
LOST = "[WHIP] Connection lost"


def measure(loss_minutes):
    import aiohttp
    from aiortc import RTCPeerConnection, RTCSessionDescription, VideoStreamTrack

    import vantrel_video as vv
    from aiortc_whip_endpoint import AiortcWhipEndpoint
    from helpers import wait_for

    lost_at = []

    class OnLost(logging.Handler):
        def emit(self, record):
            if record.getMessage().startswith(LOST):
                lost_at.append(time.monotonic())

    logging.getLogger("vantrel_video").setLevel(logging.INFO)
    logging.getLogger("vantrel_video").addHandler(OnLost())

    def vanish_once(ep, how):
        lost_at.clear()
        s = vv.Stream(vv.Src.test(), vv.Sink.whip(ep.url()))
        s.open()
        wait_for(lambda: ep.frames(-1) >= 30, 20)
        time.sleep(1.0 + random.random())  # anywhere between two receiver reports
        if how == "drop":
            netns.drop_udp(True)
            t0 = time.monotonic()  # from when the rule is in place: nothing arrives after it
        else:
            t0 = time.monotonic()
            ep.close_all()
        wait_for(lambda: lost_at, 30)
        took = (lost_at[0] - t0) if lost_at else None
        if how == "drop":
            netns.drop_udp(False)
        s.close()
        return took

    async def aiortc_baseline(url):
        pc = RTCPeerConnection()
        left = asyncio.Event()
        connected = asyncio.Event()

        @pc.on("connectionstatechange")
        def on_state():
            if pc.connectionState == "connected":
                connected.set()
            elif connected.is_set():
                left.set()

        pc.addTrack(VideoStreamTrack())
        await pc.setLocalDescription(await pc.createOffer())
        async with aiohttp.ClientSession() as http:
            async with http.post(url, data=pc.localDescription.sdp,
                                 headers={"Content-Type": "application/sdp"}) as resp:
                answer = await resp.text()
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
        await asyncio.wait_for(connected.wait(), 30)
        await asyncio.sleep(2)
        t0 = time.monotonic()
        netns.drop_udp(True)
        try:
            await asyncio.wait_for(left.wait(), 120)
            took = time.monotonic() - t0
        except asyncio.TimeoutError:
            took = None
        netns.drop_udp(False)
        await pc.close()
        return took

    out = {}
    with AiortcWhipEndpoint() as ep:
        out["drop"] = [vanish_once(ep, "drop") for _ in range(RUNS)]
        out["close"] = [vanish_once(ep, "close") for _ in range(RUNS)]
        out["aiortc_drop"] = asyncio.run(aiortc_baseline(ep.url()))
        lost_at.clear()
        s = vv.Stream(vv.Src.test(), vv.Sink.whip(ep.url()))
        s.open()
        netns.loss(True, percent=10, all_udp=True)
        time.sleep(loss_minutes * 60)
        netns.loss(False)
        s.close()
        out["false_alarms"] = len(lost_at)
    return out


def summary(label, values):
    got = [v for v in values if v is not None]
    missed = len(values) - len(got)
    if not got:
        return f"{label}: never noticed"
    return (f"{label}: median {statistics.median(got):.2f} s, worst {max(got):.2f} s, "
            f"best {min(got):.2f} s" + (f", {missed} not noticed in 30 s" if missed else ""))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--loss-minutes", type=float, default=10.0)
    opts = parser.parse_args()
    reason = netns.unavailable_reason()
    if reason:
        print(f"skipped: {reason}")
        return
    r = netns.run_scenario(os.path.abspath(__file__), "inner",
                           timeout=600 + opts.loss_minutes * 60, minutes=opts.loss_minutes)
    print(summary(f"receiver silent (all packets dropped) -> '{LOST}', {RUNS} runs", r["drop"]))
    print(summary(f"receiver closed its connection -> '{LOST}', {RUNS} runs", r["close"]))
    base = r["aiortc_drop"]
    print("baseline, aiortc publisher: receiver silent -> connection leaves 'connected': " +
          (f"{base:.2f} s" if base is not None else "not within 120 s"))
    worst = max([v for v in r["drop"] if v is not None], default=None)
    if worst is not None and base:
        print(f"ratio worst ours/aiortc: {worst / base:.2f} (goal: worst <= 5 s)")
    print(f"false alarms in {opts.loss_minutes:g} min at 10 % loss of every UDP packet: "
          f"{r['false_alarms']} (goal 0)")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "inner":
        import json
        args = json.loads(sys.argv[2])
        print(json.dumps(measure(args["minutes"])), flush=True)
    else:
        main()
