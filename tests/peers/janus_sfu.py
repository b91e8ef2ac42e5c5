"""The Janus WebRTC server as an SFU test peer, with a small WHIP front end and aiortc subscribers.

`JanusSfu` starts `janus -C <conf>/janus.jcfg -F <conf>` from a private config folder whose plugin
and transport folders hold only the VideoRoom plugin and the HTTP transport. Media and ICE stay on
the namespace's veth (`interface`, `ice_enforce_list`, no STUN/TURN, a fixed RTP port range); the
HTTP API listens on the namespace address only. Janus dies with the process that started it.

On top of it, in one asyncio loop running in a background thread:
- `JanusWhipFrontEnd`: POST /whip/<room> → VideoRoom publisher `joinandconfigure` with the
  offer → 201, Janus's answer and `Location: /whip/session/<n>`; DELETE → `leave` and detach. Every
  request is recorded (method, path, headers); DELETE can be ignored (answered, nothing done).
- `JanusSubscriber`: an aiortc VideoRoom subscriber that decodes the room's publisher and counts
  frames (first picture, rate over a window, decoded size).

Use it inside a namespace made by netns.py:

    with JanusSfu() as janus, janus.whip_front_end() as whip:
        room = janus.create_room(bitrate_kbps=500)
        url = whip.url(room)            # publish here
        sub = janus.subscribe(room)     # once a publisher is in the room
        sub.wait_frames(30)
"""
import asyncio
import itertools
import os
import shutil
import tempfile
import time

import aiohttp
from aiohttp import web
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import MediaStreamError

from loop_thread import LoopThread, serve
from peer_process import PeerProcess

JANUS = "/usr/bin/janus"
LIB_DIR = "/usr/lib/x86_64-linux-gnu/janus"
VIDEOROOM = "janus.plugin.videoroom"
HOST = "10.99.0.2"          # the namespace address Janus uses (see netns.ADDRESSES)
VETH = "vv1"                # the veth that holds it
RTP_PORTS = (20000, 20999)  # Janus's media ports: what a loss rule aimed at it matches

_JANUS_JCFG = """general: {{
    configs_folder = "{conf}"
    plugins_folder = "{conf}/plugins"
    transports_folder = "{conf}/transports"
    events_folder = "{conf}/events"
    loggers_folder = "{conf}/loggers"
    interface = "{host}"
    debug_level = 4
    debug_timestamps = true
    session_timeout = 0
}}
certificates: {{
}}
media: {{
    rtp_port_range = "{rtp_min}-{rtp_max}"
}}
nat: {{
    nice_debug = false
    ice_enforce_list = "{veth}"
    ice_ignore_list = ""
}}
plugins: {{
}}
transports: {{
}}
loggers: {{
}}
events: {{
}}
"""

_HTTP_JCFG = """general: {{
    json = "plain"
    base_path = "/janus"
    http = true
    port = {port}
    ip = "{host}"
    https = false
}}
admin: {{
    admin_http = false
    admin_https = false
}}
cors: {{
}}
certificates: {{
}}
"""

_VIDEOROOM_JCFG = """general: {
}
"""


class JanusError(RuntimeError):
    pass


class JanusSfu:
    """A private Janus in the current namespace (see module doc). Context manager."""

    def __init__(self, host=HOST, veth=VETH, port=8088, rtp_ports=RTP_PORTS, ready_timeout=10):
        self.host = host
        self.veth = veth
        self.port = port
        self.rtp_ports = rtp_ports
        self.ready_timeout = ready_timeout
        self.api_url = f"http://{host}:{port}/janus"
        self.started_in = None   # seconds from exec to /janus/info listing the VideoRoom
        self.process = None
        self._conf = None
        self._loop = LoopThread()
        self._client = None
        self._rooms = itertools.count(1001)
        self.subscribers = []

    # ----- lifecycle -----
    def __enter__(self):
        self._conf = tempfile.mkdtemp(prefix="vv-janus-")
        try:
            self._write_config()
            t0 = time.monotonic()
            self.process = PeerProcess([JANUS, "-C", os.path.join(self._conf, "janus.jcfg"),
                                        "-F", self._conf],
                                       os.path.join(self._conf, "janus.log"))
            self._loop.start()
            self.call(self._wait_ready(), timeout=self.ready_timeout + 5)
            self.started_in = time.monotonic() - t0
            self._client = self.call(JanusClient.open(self.api_url))
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        self._loop.stop(self._close_all(), timeout=15)
        if self.process:
            self.process.stop()
        if self._conf:
            shutil.rmtree(self._conf, ignore_errors=True)

    def call(self, coro, timeout=20):
        """Runs a coroutine on the fixture's loop and returns its result."""
        return self._loop.call(coro, timeout)

    def log_tail(self, chars=4000):
        return self.process.log_tail(chars) if self.process else ""

    # ----- rooms -----
    def create_room(self, bitrate_kbps=None, publishers=4):
        """A new H.264 VideoRoom; with `bitrate_kbps` Janus caps its publishers there (REMB).
        Returns the room id."""
        room = next(self._rooms)
        body = {"request": "create", "room": room, "publishers": publishers,
                "videocodec": "h264", "audiocodec": "opus", "fir_freq": 0,
                "permanent": False}
        if bitrate_kbps:
            body.update(bitrate=int(bitrate_kbps) * 1000, bitrate_cap=True)
        self.call(self._client.plugin_request(body))
        return room

    def participants(self, room):
        """The room's participants as Janus lists them (dicts with id, display, publisher)."""
        data = self.call(self._client.plugin_request({"request": "listparticipants",
                                                      "room": room}))
        return data.get("participants", [])

    def publishers(self, room):
        return [p for p in self.participants(room) if p.get("publisher")]

    # ----- peers -----
    def whip_front_end(self, ignore_delete=False):
        """A WHIP front end for this Janus (context manager, see JanusWhipFrontEnd)."""
        return JanusWhipFrontEnd(self, ignore_delete=ignore_delete)

    def subscribe(self, room, feed=None, timeout=15):
        """A new aiortc subscriber to `feed` (default: the room's first publisher)."""
        if feed is None:
            pubs = self.publishers(room)
            if not pubs:
                raise JanusError(f"room {room} has no publisher")
            feed = pubs[0]["id"]
        sub = JanusSubscriber(self, room, feed)
        self.subscribers.append(sub)
        self.call(sub._start(), timeout=timeout)
        return sub

    # ----- internals -----
    def _write_config(self):
        c = self._conf
        for kind, lib in (("plugins", "libjanus_videoroom.so"),
                          ("transports", "libjanus_http.so")):
            os.makedirs(os.path.join(c, kind))
            os.symlink(os.path.join(LIB_DIR, kind, lib), os.path.join(c, kind, lib))
        os.makedirs(os.path.join(c, "events"))
        os.makedirs(os.path.join(c, "loggers"))
        files = {
            "janus.jcfg": _JANUS_JCFG.format(conf=c, host=self.host, veth=self.veth,
                                             rtp_min=self.rtp_ports[0],
                                             rtp_max=self.rtp_ports[1]),
            "janus.transport.http.jcfg": _HTTP_JCFG.format(port=self.port, host=self.host),
            "janus.plugin.videoroom.jcfg": _VIDEOROOM_JCFG,
        }
        for name, text in files.items():
            with open(os.path.join(c, name), "w", encoding="utf-8") as f:
                f.write(text)

    async def _wait_ready(self):
        deadline = time.monotonic() + self.ready_timeout
        async with aiohttp.ClientSession() as http:
            while time.monotonic() < deadline:
                if not self.process.alive():
                    raise JanusError(f"janus exited:\n{self.log_tail()}")
                try:
                    async with http.get(f"{self.api_url}/info",
                                        timeout=aiohttp.ClientTimeout(total=1)) as r:
                        info = await r.json(content_type=None)
                        if VIDEOROOM in info.get("plugins", {}):
                            return
                except (aiohttp.ClientError, asyncio.TimeoutError, ValueError):
                    pass
                await asyncio.sleep(0.01)
        raise JanusError(f"janus not ready in {self.ready_timeout} s:\n{self.log_tail()}")

    async def _close_all(self):
        for sub in self.subscribers:
            await sub.pc.close()
        if self._client:
            await self._client.close()


class JanusClient:
    """Janus's HTTP API: one session, a long poll that routes events, plugin handles."""

    def __init__(self, url, http):
        self.url = url
        self.http = http
        self.session = None
        self._tx = itertools.count(1)
        self._waiting = {}        # transaction -> future of its asynchronous event
        self._handle_events = {}  # handle id -> list of events without a known transaction
        self._poller = None
        self._admin_handle = None

    @classmethod
    async def open(cls, url):
        self = cls(url, aiohttp.ClientSession())
        reply = await self._post(self.url, {"janus": "create"})
        self.session = reply["data"]["id"]
        self._poller = asyncio.ensure_future(self._poll())
        self._admin_handle = await self.attach()
        return self

    async def close(self):
        if self._poller:
            self._poller.cancel()
        try:
            await self._post(f"{self.url}/{self.session}", {"janus": "destroy"})
        except Exception:  # noqa: BLE001 - Janus is being stopped anyway
            pass
        await self.http.close()

    async def attach(self):
        reply = await self._post(f"{self.url}/{self.session}",
                                 {"janus": "attach", "plugin": VIDEOROOM})
        return reply["data"]["id"]

    async def detach(self, handle):
        await self._post(f"{self.url}/{self.session}/{handle}", {"janus": "detach"})

    async def plugin_request(self, body, handle=None):
        """A synchronous VideoRoom request; returns its plugin data or raises JanusError."""
        reply = await self._post(f"{self.url}/{self.session}/{handle or self._admin_handle}",
                                 {"janus": "message", "body": body})
        data = reply.get("plugindata", {}).get("data", {})
        if "error" in data:
            raise JanusError(f"{body['request']}: {data['error']}")
        return data

    async def message(self, handle, body, jsep=None, timeout=15):
        """An asynchronous VideoRoom request; returns (plugin data, jsep) of its event."""
        msg = {"janus": "message", "body": body}
        if jsep:
            msg["jsep"] = jsep
        tx = str(next(self._tx))
        fut = asyncio.get_running_loop().create_future()
        self._waiting[tx] = fut
        try:
            await self._post(f"{self.url}/{self.session}/{handle}", msg, tx=tx)
            event = await asyncio.wait_for(fut, timeout)
        finally:
            self._waiting.pop(tx, None)
        data = event.get("plugindata", {}).get("data", {})
        if "error" in data:
            raise JanusError(f"{body['request']}: {data['error']}")
        return data, event.get("jsep")

    async def _post(self, url, msg, tx=None):
        msg = dict(msg, transaction=tx or str(next(self._tx)))
        async with self.http.post(url, json=msg) as r:
            reply = await r.json(content_type=None)
        if reply.get("janus") == "error":
            raise JanusError(f"{msg['janus']}: {reply.get('error')}")
        return reply

    async def _poll(self):
        while True:
            try:
                async with self.http.get(f"{self.url}/{self.session}?maxev=10",
                                         timeout=aiohttp.ClientTimeout(total=40)) as r:
                    events = await r.json(content_type=None)
            except asyncio.CancelledError:
                raise
            except Exception:  # noqa: BLE001 - a failed poll is retried
                await asyncio.sleep(0.05)
                continue
            for event in events if isinstance(events, list) else [events]:
                fut = self._waiting.get(event.get("transaction"))
                if fut and not fut.done() and event.get("janus") == "event":
                    fut.set_result(event)
                elif event.get("sender"):
                    self._handle_events.setdefault(event["sender"], []).append(event)


class JanusWhipFrontEnd:
    """WHIP in front of the VideoRoom: POST /whip/<room>, DELETE /whip/session/<n>.

    `requests` lists every request (method, path, headers, status, monotonic time);
    `sessions` maps session number to its publisher (handle, participant id, room, deleted).
    With `ignore_delete` a DELETE is recorded and answered 200 but the publisher stays."""

    def __init__(self, janus, ignore_delete=False, port=0):
        self.janus = janus
        self.ignore_delete = ignore_delete
        self.port = port
        self.requests = []
        self.sessions = {}
        self._ids = itertools.count(1)
        self._runner = None

    def __enter__(self):
        self.janus.call(self._start())
        return self

    def __exit__(self, *exc):
        try:
            self.janus.call(self._runner.cleanup())
        except Exception:  # noqa: BLE001 - best effort at the end of a test
            pass

    def url(self, room):
        return f"http://{self.janus.host}:{self.port}/whip/{room}"

    def count(self, method):
        return sum(1 for r in self.requests if r["method"] == method)

    async def _start(self):
        app = web.Application()
        app.router.add_post("/whip/{room}", self._on_post)
        app.router.add_delete("/whip/session/{sid}", self._on_delete)
        self._runner, self.port = await serve(app, self.janus.host, self.port)

    def _record(self, request, status):
        self.requests.append({"method": request.method, "path": request.path,
                              "headers": dict(request.headers), "status": status,
                              "at": time.monotonic()})

    async def _on_post(self, request):
        offer = await request.text()
        room = int(request.match_info["room"])
        client = self.janus._client
        handle = await client.attach()
        try:
            data, jsep = await client.message(
                handle, {"request": "joinandconfigure", "ptype": "publisher", "room": room,
                         "display": "whip"},
                jsep={"type": "offer", "sdp": offer, "trickle": False})
        except JanusError as e:
            await client.detach(handle)
            self._record(request, 400)
            return web.Response(status=400, text=str(e))
        if not jsep or jsep.get("type") != "answer":
            await client.detach(handle)
            self._record(request, 500)
            return web.Response(status=500, text="Janus gave no answer")
        sid = next(self._ids)
        self.sessions[sid] = {"handle": handle, "id": data.get("id"), "room": room,
                              "deleted": False}
        self._record(request, 201)
        return web.Response(status=201, text=jsep["sdp"], content_type="application/sdp",
                            headers={"Location": f"/whip/session/{sid}"})

    async def _on_delete(self, request):
        session = self.sessions.get(int(request.match_info["sid"]))
        if session is None:
            self._record(request, 404)
            return web.Response(status=404)
        self._record(request, 200)
        if not self.ignore_delete and not session["deleted"]:
            session["deleted"] = True
            client = self.janus._client
            try:
                await client.message(session["handle"], {"request": "leave"})
            finally:
                await client.detach(session["handle"])
        return web.Response(status=200)


class JanusSubscriber:
    """An aiortc VideoRoom subscriber: decodes the feed and keeps the arrival time of each
    frame and the size of the last one."""

    def __init__(self, janus, room, feed):
        self.janus = janus
        self.room = room
        self.feed = feed
        self.pc = RTCPeerConnection()
        self.handle = None
        self.joined_at = None        # monotonic, when the join was sent
        self.connected_at = None     # monotonic
        self.frame_times = []        # monotonic arrival of each decoded frame
        self.width = self.height = None

    # ----- figures -----
    @property
    def frames(self):
        return len(self.frame_times)

    @property
    def first_picture_at(self):
        return self.frame_times[0] if self.frame_times else None

    def fps(self, start, end):
        """Decoded frames per second between two monotonic times."""
        n = sum(1 for t in self.frame_times if start <= t < end)
        return n / (end - start)

    def wait_frames(self, n, timeout=20):
        deadline = time.monotonic() + timeout
        while self.frames < n and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.frames >= n

    # ----- internals -----
    async def _start(self):
        client = self.janus._client
        self.handle = await client.attach()
        self.joined_at = time.monotonic()
        _, jsep = await client.message(self.handle, {
            "request": "join", "ptype": "subscriber", "room": self.room,
            "streams": [{"feed": self.feed}]})

        @self.pc.on("connectionstatechange")
        def on_state():
            if self.pc.connectionState == "connected" and self.connected_at is None:
                self.connected_at = time.monotonic()

        @self.pc.on("track")
        def on_track(track):
            if track.kind == "video":
                asyncio.ensure_future(self._consume(track))

        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=jsep["sdp"], type="offer"))
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        await client.message(self.handle, {"request": "start"},
                             jsep={"type": "answer", "sdp": self.pc.localDescription.sdp,
                                   "trickle": False})

    async def _consume(self, track):
        while True:
            try:
                frame = await track.recv()
            except MediaStreamError:
                return
            self.frame_times.append(time.monotonic())
            self.width, self.height = frame.width, frame.height
