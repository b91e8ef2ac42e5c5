"""Time from open() to "[WHIP] Connected" against an aiortc WHIP endpoint, beside an aiortc
publisher connecting to the same endpoint in the same run. Runs in a private network namespace.
"""
import asyncio
import logging
import os
import statistics
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "python"), os.path.join(ROOT, "tests", "peers")]

import netns  # noqa: E402

RUNS = 7


def measure():
    import aiohttp
    from aiortc import RTCPeerConnection, RTCSessionDescription, VideoStreamTrack

    import vantrel_video as vv
    from aiortc_whip_endpoint import AiortcWhipEndpoint

    connected = threading.Event()

    class OnConnected(logging.Handler):
        def emit(self, record):
            if record.getMessage() == "[WHIP] Connected":
                connected.set()

    logging.getLogger("vantrel_video").setLevel(logging.INFO)
    logging.getLogger("vantrel_video").addHandler(OnConnected())

    async def aiortc_publish(url):
        pc = RTCPeerConnection()
        done = asyncio.Event()

        @pc.on("connectionstatechange")
        def on_state():
            if pc.connectionState == "connected":
                done.set()

        t0 = time.monotonic()
        pc.addTrack(VideoStreamTrack())
        await pc.setLocalDescription(await pc.createOffer())
        async with aiohttp.ClientSession() as http:
            async with http.post(url, data=pc.localDescription.sdp,
                                 headers={"Content-Type": "application/sdp"}) as resp:
                answer = await resp.text()
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
        await asyncio.wait_for(done.wait(), 30)
        took = time.monotonic() - t0
        await pc.close()
        return took

    ours, theirs = [], []
    with AiortcWhipEndpoint() as ep:
        for _ in range(RUNS):
            connected.clear()
            s = vv.Stream(vv.Src.test(), vv.Sink.whip(ep.url()))
            t0 = time.monotonic()
            s.open()
            connected.wait(30)
            ours.append(time.monotonic() - t0)
            s.close()
            theirs.append(asyncio.run(aiortc_publish(ep.url())))
    return {"ours": ours, "aiortc": theirs}


def main():
    reason = netns.unavailable_reason()
    if reason:
        print(f"skipped: {reason}")
        return
    r = netns.run_scenario(os.path.abspath(__file__), "inner", timeout=300)
    ours, theirs = statistics.median(r["ours"]), statistics.median(r["aiortc"])
    print(f"open() -> [WHIP] Connected, median of {RUNS}: {ours * 1000:.0f} ms "
          f"(min {min(r['ours']) * 1000:.0f}, max {max(r['ours']) * 1000:.0f})")
    print(f"aiortc publisher -> connected, median of {RUNS}: {theirs * 1000:.0f} ms "
          f"(min {min(r['aiortc']) * 1000:.0f}, max {max(r['aiortc']) * 1000:.0f})")
    print(f"ratio ours/aiortc: {ours / theirs:.2f} (goal <= 1.0)")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "inner":
        import json
        print(json.dumps(measure()), flush=True)
    else:
        main()
