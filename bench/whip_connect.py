"""Connect time against an aiortc WHIP endpoint that takes trickled candidates, beside an aiortc
publisher connecting to the same endpoint in the same run: open() to "[WHIP] Connected", and
open() to the first frame the endpoint decoded (for the aiortc publisher: from its offer).
Runs in a private network namespace.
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

RUNS = 5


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

    async def aiortc_publish(ep):
        url = ep.url()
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
        session = ep.sessions[-1]
        for _ in range(1500):  # the endpoint's first decoded frame, within 30 s
            if session.first_frame_at is not None:
                break
            await asyncio.sleep(0.02)
        await pc.close()
        return took, session.first_frame_at - t0

    ours, theirs, ours_frame, theirs_frame = [], [], [], []
    with AiortcWhipEndpoint() as ep:
        for _ in range(RUNS):
            connected.clear()
            s = vv.Stream(vv.Src.test(), vv.Sink.whip(ep.url()))
            t0 = time.monotonic()
            s.open()
            connected.wait(30)
            ours.append(time.monotonic() - t0)
            session = ep.sessions[-1]
            deadline = time.monotonic() + 30
            while session.first_frame_at is None and time.monotonic() < deadline:
                time.sleep(0.01)
            ours_frame.append(session.first_frame_at - t0)
            s.close()
            connect, frame = asyncio.run(aiortc_publish(ep))
            theirs.append(connect)
            theirs_frame.append(frame)
    return {"ours": ours, "aiortc": theirs, "ours_frame": ours_frame,
            "aiortc_frame": theirs_frame}


def line(what, values):
    return (f"{what}, median of {RUNS}: {statistics.median(values) * 1000:.0f} ms "
            f"(min {min(values) * 1000:.0f}, max {max(values) * 1000:.0f})")


def main():
    reason = netns.unavailable_reason()
    if reason:
        print(f"skipped: {reason}")
        return
    r = netns.run_scenario(os.path.abspath(__file__), "inner", timeout=300)
    ours, theirs = statistics.median(r["ours"]), statistics.median(r["aiortc"])
    print(line("open() -> [WHIP] Connected", r["ours"]))
    print(line("aiortc publisher -> connected", r["aiortc"]))
    print(f"ratio ours/aiortc (connected): {ours / theirs:.2f}")
    ours, theirs = statistics.median(r["ours_frame"]), statistics.median(r["aiortc_frame"])
    print(line("open() -> first frame decoded by the endpoint", r["ours_frame"]))
    print(line("aiortc publisher -> first frame decoded", r["aiortc_frame"]))
    print(f"ratio ours/aiortc (first frame): {ours / theirs:.2f} (goal <= 1.0)")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "inner":
        import json
        print(json.dumps(measure()), flush=True)
    else:
        main()
