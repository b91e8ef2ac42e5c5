"""An independent WHEP endpoint: aiohttp for the HTTP side, aiortc for WebRTC.

POST /whep takes a player's offer and answers 201 with the SDP answer and Location
/whep/session/<id>; each session sends a known picture (left half red, right half blue, see
PICTURE) as a live video track. DELETE /whep/session/<id> closes that session. Every request is
recorded. The test can delay answers, make the endpoint refuse offers with a status, stall (stop sending media
while the connection stays up), vanish (close every connection and refuse further offers until
`back()`), and ignore DELETEs. Runs its asyncio loop in a background thread.
"""
import asyncio
import fractions
import itertools
import time

import numpy as np
from aiohttp import web
from aiortc import RTCPeerConnection, RTCSessionDescription, VideoStreamTrack
from av import VideoFrame

from loop_thread import LoopThread, serve

WIDTH, HEIGHT = 320, 240
LEFT, RIGHT = (220, 30, 30), (30, 30, 220)  # RGB of the two halves


def picture(width=WIDTH, height=HEIGHT):
    """The picture every session sends, as an RGB array of height x width x 3."""
    rgb = np.empty((height, width, 3), np.uint8)
    rgb[:, :width // 2] = LEFT
    rgb[:, width // 2:] = RIGHT
    return rgb


def moving_pictures(width, height, count=30):
    """`count` frames of a diagonal gradient moving by a few pixels a frame (for benchmarks:
    something to encode and decode that changes)."""
    y, x = np.mgrid[0:height, 0:width]
    out = []
    for i in range(count):
        rgb = np.empty((height, width, 3), np.uint8)
        rgb[..., 0] = (x + 8 * i) % 256
        rgb[..., 1] = (y + 4 * i) % 256
        rgb[..., 2] = (x + y) % 256
        out.append(VideoFrame.from_ndarray(rgb, format="rgb24").reformat(format="yuv420p"))
    return out


class PictureTrack(VideoStreamTrack):
    """30 frames a second of the picture (or the moving pictures); none while the endpoint
    stalls."""

    def __init__(self, endpoint):
        super().__init__()
        self._endpoint = endpoint
        self._frames = endpoint.frames_to_send()
        self._count = 0

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        while self._endpoint.stalled:
            await self._endpoint.sleep(0.05)
        frame = self._frames[self._count % len(self._frames)]
        self._count += 1
        frame.pts = pts
        frame.time_base = time_base if time_base else fractions.Fraction(1, 90000)
        return frame


class Session:
    def __init__(self, sid, pc):
        self.id = sid
        self.pc = pc
        self.offer = ""
        self.answer = ""
        self.states = []
        self.deletes = 0


class AiortcWhepEndpoint:
    def __init__(self, host="127.0.0.1", port=0, ignore_delete=False, size=(WIDTH, HEIGHT),
                 moving=False, report_clock_offset_s=0.0):
        if report_clock_offset_s:
            # The sender's reports give its wall clock this far off the real one (for the whole
            # process: aiortc reads the NTP time from one function).
            import aiortc.clock as aiortc_clock
            real_ntp_time = aiortc_clock.current_ntp_time
            shift = round(report_clock_offset_s * (1 << 32))
            aiortc_clock.current_ntp_time = lambda: real_ntp_time() + shift
        self.host = host
        self.size = size                    # of the pictures sent
        self.moving = moving                # a moving gradient instead of the two halves
        self.port = port
        self.ignore_delete = ignore_delete  # DELETE answered 200 but the session kept
        self.refuse_status = None           # answer every POST with this status
        self.stalled = False                # sessions send no media
        self.answer_delay = 0.0             # seconds before an answer goes out (a slow server)
        self.sessions = []
        self.requests = []                  # {"method", "path", "headers", "at"} per request
        self._ids = itertools.count(1)
        self._loop = LoopThread()
        self._runner = None

    # ----- lifecycle -----
    def __enter__(self):
        self._loop.start()
        try:
            self._loop.call(self._start(), timeout=10)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        self._loop.stop(self._shutdown(), timeout=10)

    def url(self, path="/whep"):
        return f"http://{self.host}:{self.port}{path}"

    def call(self, coro, timeout=10):
        return self._loop.call(coro, timeout)

    def frames_to_send(self):
        if self.moving:
            return moving_pictures(*self.size)
        return [VideoFrame.from_ndarray(picture(*self.size), format="rgb24")
                .reformat(format="yuv420p")]

    async def sleep(self, seconds):
        await asyncio.sleep(seconds)

    # ----- controls -----
    def vanish(self):
        """The server goes away: every connection closes and new offers get 503 until back()."""
        self.refuse_status = 503

        async def close():
            for s in self.sessions:
                await s.pc.close()
        self.call(close())

    def back(self):
        self.refuse_status = None

    def posts(self):
        return [r for r in self.requests if r["method"] == "POST"]

    def deletes(self):
        return [r for r in self.requests if r["method"] == "DELETE"]

    # ----- internals -----
    async def _start(self):
        app = web.Application()
        app.router.add_post("/whep", self._on_offer)
        app.router.add_delete("/whep/session/{sid}", self._on_delete)
        self._runner, self.port = await serve(app, self.host, self.port)

    async def _shutdown(self):
        for s in self.sessions:
            await s.pc.close()
        if self._runner:
            await self._runner.cleanup()

    def _record(self, request):
        self.requests.append({"method": request.method, "path": request.path_qs,
                              "headers": dict(request.headers), "at": time.monotonic()})

    async def _on_offer(self, request):
        self._record(request)
        offer = await request.text()
        if self.refuse_status:
            return web.Response(status=self.refuse_status, text="refused")
        pc = RTCPeerConnection()
        session = Session(next(self._ids), pc)
        session.offer = offer
        self.sessions.append(session)

        @pc.on("connectionstatechange")
        def on_state():
            session.states.append(pc.connectionState)

        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
        pc.addTrack(PictureTrack(self))  # takes the offer's video transceiver
        answer = await pc.createAnswer()
        await pc.setLocalDescription(answer)
        if self.answer_delay:
            await asyncio.sleep(self.answer_delay)
        session.answer = pc.localDescription.sdp
        return web.Response(status=201, text=session.answer, content_type="application/sdp",
                            headers={"Location": f"/whep/session/{session.id}"})

    async def _on_delete(self, request):
        self._record(request)
        sid = int(request.match_info["sid"])
        for s in self.sessions:
            if s.id == sid:
                s.deletes += 1
                if not self.ignore_delete:
                    await s.pc.close()
        return web.Response(status=200)
