"""An independent WHIP endpoint: aiohttp for the HTTP side, aiortc for WebRTC.

It answers offers on POST /whip (201, the SDP answer, Location: /whip/session/<id>), decodes
the video it receives and counts frames per session; DELETE /whip/session/<id> closes that
session. With trickle on (the default) the 201 carries Accept-Patch and an ETag, and PATCHes of
trickle ICE fragments on the session add their candidates to aiortc; patch_status answers every
PATCH with that status instead (405: an endpoint without PATCH). The test can close every peer
connection (a receiver going away), make the endpoint
refuse new offers, and let it answer again. Runs its asyncio loop in a background thread.
"""
import asyncio
import itertools
import time

from aiohttp import web
from multidict import CIMultiDict
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp
from aiortc.mediastreams import MediaStreamError

from loop_thread import LoopThread, serve


class Session:
    def __init__(self, sid, pc):
        self.id = sid
        self.pc = pc
        self.frames = 0
        self.first_frame_at = None   # monotonic
        self.connected_at = None     # monotonic
        self.frame_times = []        # monotonic arrival of each decoded frame (first 2000)
        self.states = []
        self.offer = ""
        self.posted_at = None        # monotonic
        self.authorization = None
        self.deleted = False
        self.deletes = 0             # DELETE requests for this session
        self.track_ended_at = None   # monotonic: the track ended (the publisher's RTCP BYE)
        self.rtp_packets = 0         # RTP packets decrypted here (whoever the answer named)
        self.extension_ids = []      # one-byte header extension IDs per packet, first 300
        self.payload_types = set()
        self.answer = ""             # the answer as sent, after any filter
        self.etag = f'"v{sid}"'
        self.patches = []            # (headers, body) of each PATCH, in order
        self.remote_candidates = []  # "candidate:…" lines taken from PATCHes
        self.end_of_candidates = False


def one_byte_extension_ids(data):
    """The IDs of an RTP packet's one-byte header extension elements, in order ([] without)."""
    if len(data) < 12 or not data[0] & 0x10:
        return []
    pos = 12 + 4 * (data[0] & 0x0F)
    if len(data) < pos + 4 or data[pos:pos + 2] != b"\xbe\xde":
        return []
    end = pos + 4 + 4 * int.from_bytes(data[pos + 2:pos + 4], "big")
    pos += 4
    ids = []
    while pos < min(end, len(data)):
        if data[pos] == 0:  # padding
            pos += 1
            continue
        ident, length = data[pos] >> 4, (data[pos] & 0x0F) + 1
        if ident == 15:
            break
        ids.append(ident)
        pos += 1 + length
    return ids


class AiortcWhipEndpoint:
    def __init__(self, host="127.0.0.1", port=0, frame_hook=None, send_pli=True,
                 answer_delay=0.0, answer_filter=None, ignore_delete=False, location=True, pli_interval=None,
                 link_headers=(), rtcp=True, close_connections=False, trickle=True,
                 patch_status=None, patch_delay=0.0):
        self.host = host
        self.close_connections = close_connections  # True: no HTTP connection outlives its reply
        self.rtcp = rtcp                      # False: the receiver sends no RTCP at all
        self.patch_delay = patch_delay        # seconds before a PATCH is answered (a slow server)
        self.trickle = trickle                # Accept-Patch and ETag on the 201
        self.patch_status = patch_status      # every PATCH answered with this status
        self.link_headers = list(link_headers)  # Link header values sent with each 201
        self.pli_interval = pli_interval      # seconds: the receiver asks for a key frame this often
        self.plis_sent = 0
        self.location = location              # False: a 201 without Location (a broken server)
        self.ignore_delete = ignore_delete    # DELETE answered but the session kept (a lax server)
        self.answer_delay = answer_delay      # seconds before the answer goes out (a slow server)
        self.answer_filter = answer_filter    # rewrites the answer's SDP text (a broken server)
        self.send_pli = send_pli
        self.port = port
        self.frame_hook = frame_hook  # called as frame_hook(session, av_frame, monotonic_now)
        self.sessions = []
        self.refuse_status = None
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

    def url(self, path="/whip"):
        return f"http://{self.host}:{self.port}{path}"

    def call(self, coro, timeout=10):
        """Runs a coroutine on the endpoint's loop and returns its result."""
        return self._loop.call(coro, timeout)

    # ----- controls -----
    def close_all(self):
        """The receiver goes away: every peer connection is closed."""
        async def close():
            for s in self.sessions:
                await s.pc.close()
        self.call(close())

    def frames(self, index=-1):
        return self.sessions[index].frames if self.sessions else 0

    # ----- internals -----
    async def _start(self):
        app = web.Application()
        app.router.add_post("/whip", self._on_offer)
        app.router.add_delete("/whip/session/{sid}", self._on_delete)
        app.router.add_patch("/whip/session/{sid}", self._on_patch)
        self._runner, self.port = await serve(app, self.host, self.port)

    async def _shutdown(self):
        for s in self.sessions:
            await s.pc.close()
        if self._runner:
            await self._runner.cleanup()

    async def _on_offer(self, request):
        if self.refuse_status:
            return web.Response(status=self.refuse_status, text="refused")
        offer = await request.text()
        pc = RTCPeerConnection()
        session = Session(next(self._ids), pc)
        session.offer = offer
        session.posted_at = time.monotonic()
        session.authorization = request.headers.get("Authorization")
        self.sessions.append(session)

        @pc.on("connectionstatechange")
        def on_state():
            session.states.append(pc.connectionState)
            if pc.connectionState == "connected" and session.connected_at is None:
                session.connected_at = time.monotonic()

        @pc.on("track")
        def on_track(track):
            # Every RTP packet this receiver decrypts, counted before aiortc reads it.
            transport = pc.getReceivers()[0].transport
            handle = transport._handle_rtp_data

            async def counted(data, arrival_time_ms):
                if len(data) >= 2 and not 192 <= data[1] <= 223:  # RTP, not RTCP
                    session.rtp_packets += 1
                    session.payload_types.add(data[1] & 0x7F)
                    if len(session.extension_ids) < 300:
                        session.extension_ids.append(one_byte_extension_ids(data))
                await handle(data, arrival_time_ms)
            transport._handle_rtp_data = counted
            if not self.send_pli:
                # The receiver never asks for key frames: what it decodes first must be one
                # the publisher sent by itself.
                for receiver in pc.getReceivers():
                    async def no_pli(media_ssrc):
                        return None
                    receiver._send_rtcp_pli = no_pli
            if not self.rtcp:
                # No reports, NACKs, key-frame requests or estimates: a receiver that only
                # answers the ICE agent's checks.
                for receiver in pc.getReceivers():
                    async def no_rtcp(packet):
                        return None
                    receiver._send_rtcp = no_rtcp
            asyncio.ensure_future(self._consume(session, track))
            if self.pli_interval:
                asyncio.ensure_future(self._ask_for_key_frames(pc, offer))

        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
        answer = await pc.createAnswer()
        await pc.setLocalDescription(answer)
        if self.answer_delay:
            await asyncio.sleep(self.answer_delay)
        text = pc.localDescription.sdp
        if self.answer_filter:
            text = self.answer_filter(text)
        session.answer = text
        headers = CIMultiDict({"Location": f"/whip/session/{session.id}"} if self.location else {})
        for value in self.link_headers:
            headers.add("Link", value)
        if self.trickle:
            headers["Accept-Patch"] = "application/trickle-ice-sdpfrag"
            headers["ETag"] = session.etag
        response = web.Response(status=201, text=text, content_type="application/sdp",
                                headers=headers)
        if self.close_connections:
            response.force_close()
        return response

    async def _on_patch(self, request):
        response = await self._patch_reply(request)
        if self.close_connections:
            response.force_close()
        return response

    async def _patch_reply(self, request):
        sid = int(request.match_info["sid"])
        session = next((s for s in self.sessions if s.id == sid), None)
        body = await request.text()
        if session is None:
            return web.Response(status=404)
        session.patches.append((dict(request.headers), body))
        if self.patch_delay:
            await asyncio.sleep(self.patch_delay)
        if self.patch_status:
            return web.Response(status=self.patch_status)
        if request.content_type != "application/trickle-ice-sdpfrag":
            return web.Response(status=415)
        if request.headers.get("If-Match", session.etag) != session.etag:
            return web.Response(status=412)
        mid = None
        for line in body.splitlines():
            if line.startswith("a=mid:"):
                mid = line[len("a=mid:"):]
            elif line.startswith("a=candidate:"):
                candidate = candidate_from_sdp(line[len("a=candidate:"):])
                candidate.sdpMid = mid
                session.remote_candidates.append(line[2:])
                await session.pc.addIceCandidate(candidate)
            elif line == "a=end-of-candidates":
                session.end_of_candidates = True
                await session.pc.addIceCandidate(None)
        return web.Response(status=204)

    async def _on_delete(self, request):
        sid = int(request.match_info["sid"])
        for s in self.sessions:
            if s.id == sid:
                s.deleted = True
                s.deletes += 1
                if not self.ignore_delete:
                    await s.pc.close()
        return web.Response(status=200)

    async def _ask_for_key_frames(self, pc, offer):
        # The media SSRC: the first of the offer's FID group (the second is its RTX stream).
        group = next(line for line in offer.splitlines() if line.startswith("a=ssrc-group:FID "))
        ssrc = int(group.split()[1])
        receiver = pc.getReceivers()[0]
        while pc.connectionState not in ("closed", "failed"):
            await asyncio.sleep(self.pli_interval)
            if pc.connectionState == "connected":
                await receiver._send_rtcp_pli(ssrc)
                self.plis_sent += 1

    async def _consume(self, session, track):
        while True:
            try:
                frame = await track.recv()
            except MediaStreamError:
                session.track_ended_at = time.monotonic()
                return
            now = time.monotonic()
            session.frames += 1
            if session.first_frame_at is None:
                session.first_frame_at = now
            if len(session.frame_times) < 2000:
                session.frame_times.append(now)
            if self.frame_hook:
                self.frame_hook(session, frame, now)
