"""Receiving a WHEP stream into numpy: CPU per decoded 720p30 frame, and the time from open() to
the first frame, against an aiortc receiver that decodes to numpy through PyAV (what Python
programs use today). Both receive the same stream from the aiortc WHEP endpoint of tests/peers
(a moving gradient), each in a process of its own so that its CPU time is its own; the endpoint
runs in a third. Everything runs in a private network namespace.
"""
import json
import os
import resource
import statistics
import subprocess
import sys
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "python"), os.path.join(ROOT, "tests", "peers")]

import netns  # noqa: E402

RUNS = 5
SECONDS = 6.0
SIZE = (1280, 720)
GOAL = 0.33


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def receive_vv(url):
    import numpy as np
    import vantrel_video as vv

    s = vv.Stream(vv.Src.whep(url), vv.Sink.app("RGB"))
    t0 = time.monotonic()
    s.open()
    first = None
    frames = 0
    cpu0 = None
    end = None
    while end is None or time.monotonic() < end:
        f = s.recv_frame(timeout_ms=200)
        if f is None:
            if first is None and time.monotonic() - t0 > 30:
                raise RuntimeError("no frame within 30 s")
            continue
        np.asarray(f)
        if first is None:
            first = time.monotonic() - t0
            cpu0, end = cpu_seconds(), time.monotonic() + SECONDS
            continue
        frames += 1
    cpu = cpu_seconds() - cpu0
    s.close()
    return {"first_frame_s": first, "frames": frames, "cpu_s": cpu}


def receive_aiortc(url):
    import asyncio

    import aiohttp
    from aiortc import RTCPeerConnection, RTCSessionDescription

    async def run():
        pc = RTCPeerConnection()
        pc.addTransceiver("video", direction="recvonly")
        got = asyncio.get_running_loop().create_future()
        pc.on("track", lambda track: got.done() or got.set_result(track))
        t0 = time.monotonic()
        await pc.setLocalDescription(await pc.createOffer())
        async with aiohttp.ClientSession() as http:
            async with http.post(url, data=pc.localDescription.sdp,
                                 headers={"Content-Type": "application/sdp"}) as reply:
                answer = await reply.text()
                location = reply.headers.get("Location")
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
        track = await asyncio.wait_for(got, 30)
        (await track.recv()).to_ndarray(format="rgb24")
        first = time.monotonic() - t0
        cpu0, end = cpu_seconds(), time.monotonic() + SECONDS
        frames = 0
        while time.monotonic() < end:
            (await track.recv()).to_ndarray(format="rgb24")
            frames += 1
        cpu = cpu_seconds() - cpu0
        await pc.close()
        if location:
            async with aiohttp.ClientSession() as http:
                await http.delete(urllib.parse.urljoin(url, location))
        return {"first_frame_s": first, "frames": frames, "cpu_s": cpu}

    return asyncio.run(run())


def serve():
    """The endpoint, until its stdin closes; prints its URL first."""
    from aiortc_whep_endpoint import AiortcWhepEndpoint
    with AiortcWhepEndpoint(size=SIZE, moving=True) as ep:
        print(ep.url(), flush=True)
        sys.stdin.read()


def child(*args):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), *args], capture_output=True,
                         text=True, timeout=120)
    lines = [x for x in out.stdout.splitlines() if x.startswith("{")]
    if out.returncode != 0 or not lines:
        raise RuntimeError(f"{args[0]} failed: {out.stderr[-3000:]}")
    return json.loads(lines[-1])


def inner():
    """In the namespace: one endpoint, then the two receivers in turn, RUNS times."""
    server = subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        url = server.stdout.readline().strip()
        runs = {"vv": [], "aiortc": []}
        for _ in range(RUNS):
            runs["vv"].append(child("recv_vv", url))
            runs["aiortc"].append(child("recv_aiortc", url))
        return runs
    finally:
        server.stdin.close()
        server.wait(20)


def main():
    reason = netns.unavailable_reason()
    if reason:
        print(f"skipped: {reason}")
        return
    runs = netns.run_scenario(os.path.abspath(__file__), "inner", timeout=900)

    def per_frame_ms(r):
        return 1000 * r["cpu_s"] / max(r["frames"], 1)

    ours = statistics.median(per_frame_ms(r) for r in runs["vv"])
    base = statistics.median(per_frame_ms(r) for r in runs["aiortc"])
    fps = statistics.median(r["frames"] / SECONDS for r in runs["vv"])
    base_fps = statistics.median(r["frames"] / SECONDS for r in runs["aiortc"])
    print(f"CPU per decoded {SIZE[1]}p frame into numpy, median of {RUNS}: {ours:.2f} ms "
          f"({fps:.1f} frames/s) vs aiortc+PyAV {base:.2f} ms ({base_fps:.1f} frames/s), "
          f"ratio {ours / base:.2f} (goal <= {GOAL})")
    first = statistics.median(r["first_frame_s"] for r in runs["vv"])
    base_first = statistics.median(r["first_frame_s"] for r in runs["aiortc"])
    print(f"open() to first frame, median of {RUNS}: {first * 1000:.0f} ms vs aiortc "
          f"{base_first * 1000:.0f} ms, ratio {first / base_first:.2f}")


if __name__ == "__main__":
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "inner":
        print(json.dumps(inner()), flush=True)
    elif mode == "serve":
        serve()
    elif mode in ("recv_vv", "recv_aiortc"):
        fn = receive_vv if mode == "recv_vv" else receive_aiortc
        print(json.dumps(fn(sys.argv[2])), flush=True)
    else:
        main()
