"""Headless Chromium as a receiving browser, with a WHIP endpoint that hands offers to a page.

`ChromiumBrowser` starts `/usr/lib/chromium/chromium` headless (fresh profile, no sandbox since
tests run as root, background networking, component updates, sync and extensions off) with
`--remote-debugging-port=0`, and drives it over its DevTools protocol with aiohttp's websocket
client. Start one per test module: it takes about half a second and a third of a gigabyte. It runs
in its own process group, which is killed on every exit, and dies with the starting process.

`ChromiumWhipEndpoint` serves the receiving page and answers WHIP: POST /whip → the page answers
the offer (setRemoteDescription, createAnswer, gathering complete) → 201 with the answer and
`Location: /whip/session/<n>`; DELETE → the page closes that peer connection. Modes:
- candidates="host": the page holds a camera permission (a fake device, granted without a
  prompt), so its answer carries its host candidates;
- candidates="none": every `a=candidate` line removed, as a page without a media permission
  effectively answers (its candidates are mDNS names nobody here resolves): the connection then
  comes up through the browser's connectivity checks towards the offer's candidates;
- ignore_delete=True: a DELETE is answered 200 and nothing else happens.
The page shows the newest session's track in a `<video>` at the top left, at its natural size.

Readers (per session number): `stats()` inbound-rtp figures, `states()` connectionState changes
with wall-clock times, `frame_callbacks()` requestVideoFrameCallback count and last metadata,
`sync_sources()` getSynchronizationSources entries; `screenshot(clip)` PNG bytes of the page.
"""
import asyncio
import itertools
import json
import os
import shutil
import tempfile
import time

import aiohttp
from aiohttp import web

from loop_thread import LoopThread, serve
from peer_process import PeerProcess

CHROMIUM = "/usr/lib/chromium/chromium"
HOST = "10.99.0.2"  # the namespace address the endpoint listens on (see netns.ADDRESSES)
VIEWPORT = (1280, 720)

FLAGS = [
    "--headless", "--no-sandbox", "--remote-debugging-port=0",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-extensions", "--no-first-run", "--no-default-browser-check",
    "--disable-default-apps", "--disable-breakpad", "--mute-audio", "--no-proxy-server",
    "--password-store=basic", "--use-mock-keychain",
    "--autoplay-policy=no-user-gesture-required",
    # A page that asks for the camera gets it without a prompt, from a fake device: with that
    # permission the browser offers its real host candidates (the "host" mode).
    "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
    # Newer receiver attributes (getSynchronizationSources().captureTimestamp).
    "--enable-experimental-web-platform-features",
    f"--window-size={VIEWPORT[0]},{VIEWPORT[1]}",
]

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>vv receiver</title>
<style>
html, body { margin: 0; padding: 0; background: #000; overflow: hidden; }
video { position: absolute; left: 0; top: 0; display: block; }
</style></head>
<body><script>
"use strict";
const vv = { sessions: {} };

vv.answer = async (sid, offer) => {
  const pc = new RTCPeerConnection();
  const s = { pc, states: [[Date.now(), pc.connectionState]], ice: [], dtls: [], track: [],
              frames: 0, lastFrame: null, firstFrameAt: null, video: null };
  vv.sessions[sid] = s;
  pc.onconnectionstatechange = () => {
    s.states.push([Date.now(), pc.connectionState]);
    // The receiver's DTLS transport exists once the connection is up.
    const transport = s.receiver ? s.receiver.transport : null;
    if (transport && !s.dtlsWatched) {
      s.dtlsWatched = true;
      s.dtls.push([Date.now(), transport.state]);
      transport.onstatechange = () => s.dtls.push([Date.now(), transport.state]);
    }
  };
  pc.oniceconnectionstatechange = () => s.ice.push([Date.now(), pc.iceConnectionState]);
  pc.ontrack = (e) => {
    // What the publisher's goodbye on the media path changes: the DTLS transport's state (a
    // close alert makes it "closed"; the peer connection itself stays "connected" by the rules
    // of its state) and the track (an RTCP BYE mutes it).
    s.receiver = e.receiver;
    e.track.onmute = () => s.track.push([Date.now(), "muted"]);
    e.track.onended = () => s.track.push([Date.now(), "ended"]);
    for (const old of document.querySelectorAll("video")) old.remove();
    const v = document.createElement("video");
    v.muted = true; v.autoplay = true; v.playsInline = true;
    v.srcObject = new MediaStream([e.track]);
    document.body.appendChild(v);
    s.video = v;
    const onFrame = (now, meta) => {
      s.frames += 1;
      if (s.firstFrameAt === null) s.firstFrameAt = Date.now();
      s.lastFrame = { width: meta.width, height: meta.height,
                      presentedFrames: meta.presentedFrames,
                      captureTime: meta.captureTime ?? null,
                      receiveTime: meta.receiveTime ?? null,
                      rtpTimestamp: meta.rtpTimestamp ?? null };
      v.requestVideoFrameCallback(onFrame);
    };
    v.requestVideoFrameCallback(onFrame);
    v.play().catch(() => {});
  };
  await pc.setRemoteDescription({ type: "offer", sdp: offer });
  await pc.setLocalDescription(await pc.createAnswer());
  if (pc.iceGatheringState !== "complete") {
    await new Promise((done) => {
      pc.addEventListener("icegatheringstatechange", () => {
        if (pc.iceGatheringState === "complete") done();
      });
      setTimeout(done, 5000);
    });
  }
  return pc.localDescription.sdp;
};

// With a media permission the browser gathers host candidates on every interface, unobscured.
vv.grant = async () => {
  const media = await navigator.mediaDevices.getUserMedia({ video: true });
  for (const t of media.getTracks()) t.stop();
  return true;
};

vv.close = (sid) => { const s = vv.sessions[sid]; if (s) s.pc.close(); };

vv.stats = async (sid) => {
  const report = await vv.sessions[sid].pc.getStats();
  let found = null;
  report.forEach((r) => { if (r.type === "inbound-rtp" && r.kind === "video") found = r; });
  return found ? JSON.parse(JSON.stringify(found)) : null;
};

vv.syncSources = (sid) => {
  const rx = vv.sessions[sid].pc.getReceivers().find((r) => r.track.kind === "video");
  return rx ? rx.getSynchronizationSources().map((x) => ({
    source: x.source, timestamp: x.timestamp, rtpTimestamp: x.rtpTimestamp,
    captureTimestamp: x.captureTimestamp ?? null,
    senderCaptureTimeOffset: x.senderCaptureTimeOffset ?? null })) : [];
};

vv.info = (sid) => {
  const s = vv.sessions[sid];
  return { states: s.states, ice: s.ice, dtls: s.dtls, track: s.track, frames: s.frames,
           lastFrame: s.lastFrame,
           firstFrameAt: s.firstFrameAt, now: Date.now(),
           videoWidth: s.video ? s.video.videoWidth : 0,
           videoHeight: s.video ? s.video.videoHeight : 0 };
};
</script></body></html>
"""


class CdpError(RuntimeError):
    pass


class ChromiumBrowser:
    """A headless Chromium driven over DevTools (see module doc). Context manager."""

    def __init__(self, start_timeout=20):
        self.start_timeout = start_timeout
        self.process = None
        self.started_in = None
        self._profile = None
        self._loop = LoopThread()
        self._http = None
        self._ws = None
        self._reader = None
        self._ids = itertools.count(1)
        self._pending = {}
        self._events = []  # (method, params, session id) of recent events

    def __enter__(self):
        self._profile = tempfile.mkdtemp(prefix="vv-chromium-")
        try:
            t0 = time.monotonic()
            self.process = PeerProcess(
                [CHROMIUM, *FLAGS, f"--user-data-dir={self._profile}", "about:blank"],
                os.path.join(self._profile, "chromium.log"))
            self._loop.start()
            self.call(self._connect(), timeout=self.start_timeout + 5)
            self.started_in = time.monotonic() - t0
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        self._loop.stop(self._disconnect(), timeout=5)
        if self.process:
            self.process.stop()
        if self._profile:
            shutil.rmtree(self._profile, ignore_errors=True)

    def call(self, coro, timeout=20):
        """Runs a coroutine on the browser's loop and returns its result."""
        return self._loop.call(coro, timeout)

    def log_tail(self, chars=4000):
        return self.process.log_tail(chars) if self.process else ""

    def new_page(self, url):
        """A new tab showing `url`, loaded (ChromiumPage)."""
        return self.call(self._new_page(url))

    async def cdp(self, method, params=None, session=None, timeout=20):
        """One DevTools command; returns its result or raises CdpError."""
        mid = next(self._ids)
        msg = {"id": mid, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        fut = self._loop.loop.create_future()
        self._pending[mid] = fut
        try:
            await self._ws.send_str(json.dumps(msg))
            reply = await asyncio.wait_for(fut, timeout)
        finally:
            self._pending.pop(mid, None)
        if "error" in reply:
            raise CdpError(f"{method}: {reply['error']}")
        return reply.get("result", {})

    # ----- internals -----
    async def _connect(self):
        port_file = os.path.join(self._profile, "DevToolsActivePort")
        deadline = time.monotonic() + self.start_timeout
        while not os.path.exists(port_file):
            if not self.process.alive():
                raise CdpError(f"chromium exited:\n{self.log_tail()}")
            if time.monotonic() > deadline:
                raise CdpError(f"no DevTools port in {self.start_timeout} s:\n{self.log_tail()}")
            await asyncio.sleep(0.02)
        lines = []
        while len(lines) < 2:  # the file is written in two steps: port, then path
            with open(port_file, encoding="utf-8") as f:
                lines = f.read().split()
            await asyncio.sleep(0.01)
        self._http = aiohttp.ClientSession()
        self._ws = await self._http.ws_connect(f"ws://127.0.0.1:{lines[0]}{lines[1]}",
                                               max_msg_size=64 * 1024 * 1024)
        self._reader = asyncio.ensure_future(self._read())

    async def _disconnect(self):
        if self._reader:
            self._reader.cancel()
        if self._ws:
            await self._ws.close()
        if self._http:
            await self._http.close()

    async def _read(self):
        async for msg in self._ws:
            if msg.type != aiohttp.WSMsgType.TEXT:
                continue
            data = json.loads(msg.data)
            fut = self._pending.get(data.get("id"))
            if fut and not fut.done():
                fut.set_result(data)
            elif "method" in data:
                self._events = self._events[-200:] + [
                    (data["method"], data.get("params"), data.get("sessionId"))]

    async def _new_page(self, url):
        target = (await self.cdp("Target.createTarget", {"url": "about:blank"}))["targetId"]
        session = (await self.cdp("Target.attachToTarget",
                                  {"targetId": target, "flatten": True}))["sessionId"]
        page = ChromiumPage(self, target, session)
        await self.cdp("Emulation.setDeviceMetricsOverride",
                       {"width": VIEWPORT[0], "height": VIEWPORT[1], "deviceScaleFactor": 1,
                        "mobile": False}, session)
        await self.cdp("Page.enable", {}, session)
        await self.cdp("Page.navigate", {"url": url}, session)
        deadline = time.monotonic() + 10
        while not await page._evaluate("typeof vv === 'object' && document.readyState"
                                       " === 'complete'"):
            if time.monotonic() > deadline:
                raise CdpError(f"page {url} did not load")
            await asyncio.sleep(0.02)
        return page


class ChromiumPage:
    """One tab of the browser, attached in flat mode."""

    def __init__(self, browser, target, session):
        self.browser = browser
        self.target = target
        self.session = session

    def evaluate(self, expression, timeout=20):
        """The value of a JavaScript expression (promises are awaited)."""
        return self.browser.call(self._evaluate(expression, timeout), timeout=timeout + 5)

    def screenshot(self, clip=None):
        """PNG bytes of the page, or of clip = (x, y, width, height) in CSS pixels."""
        return self.browser.call(self._screenshot(clip))

    def close(self):
        self.browser.call(self.browser.cdp("Target.closeTarget", {"targetId": self.target}))

    async def _evaluate(self, expression, timeout=20):
        r = await self.browser.cdp("Runtime.evaluate",
                                   {"expression": expression, "awaitPromise": True,
                                    "returnByValue": True}, self.session, timeout=timeout)
        if "exceptionDetails" in r:
            raise CdpError(f"{expression[:80]}: {r['exceptionDetails']}")
        return r["result"].get("value")

    async def _screenshot(self, clip):
        import base64
        params = {"format": "png", "captureBeyondViewport": False}
        if clip:
            x, y, w, h = clip
            params["clip"] = {"x": x, "y": y, "width": w, "height": h, "scale": 1}
        r = await self.browser.cdp("Page.captureScreenshot", params, self.session)
        return base64.b64decode(r["data"])


def strip_candidates(sdp):
    """The SDP without its a=candidate and a=end-of-candidates lines."""
    keep = [ln for ln in sdp.split("\r\n")
            if not ln.startswith(("a=candidate:", "a=end-of-candidates"))]
    return "\r\n".join(keep)


class ChromiumWhipEndpoint:
    """WHIP answered by a page of `browser` (see module doc). Context manager."""

    def __init__(self, browser, candidates="host", ignore_delete=False, host=HOST, port=0):
        if candidates not in ("host", "none"):
            raise ValueError(f"candidates must be 'host' or 'none', not {candidates!r}")
        self.browser = browser
        self.candidates = candidates
        self.ignore_delete = ignore_delete
        self.host = host
        self.port = port
        self.page = None
        self.page_port = None  # the page comes from loopback: a secure origin may ask for a camera
        self.requests = []   # method, path, headers, status, monotonic time
        self.sessions = []   # session numbers in order of their POST
        self.answers = {}    # session number -> SDP answer as sent
        self._ids = itertools.count(1)
        self._runner = None

    def __enter__(self):
        self.browser.call(self._start())
        try:
            self.page = self.browser.new_page(f"http://127.0.0.1:{self.page_port}/")
            if self.candidates == "host":
                self.page.evaluate("vv.grant()")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        try:
            if self.page:
                self.page.close()
            self.browser.call(self._runner.cleanup())
        except Exception:  # noqa: BLE001 - best effort at the end of a case
            pass

    def url(self):
        return f"http://{self.host}:{self.port}/whip"

    def count(self, method):
        return sum(1 for r in self.requests if r["method"] == method)

    # ----- readers (sid defaults to the newest session) -----
    def _sid(self, sid):
        if sid is None:
            if not self.sessions:
                raise LookupError("no WHIP session yet")
            return self.sessions[-1]
        return sid

    def stats(self, sid=None):
        """The inbound-rtp video entry of getStats() (dict), or None before there is one."""
        return self.page.evaluate(f"vv.stats({self._sid(sid)})")

    def info(self, sid=None):
        """connectionState changes ([epoch ms, state]), ICE state changes, frame callbacks
        count, first frame time (epoch ms), last frame metadata, the video's size, now."""
        return self.page.evaluate(f"vv.info({self._sid(sid)})")

    def states(self, sid=None):
        """[(epoch seconds, connectionState), ...] from the page."""
        return [(t / 1000.0, s) for t, s in self.info(sid)["states"]]

    def frame_callbacks(self, sid=None):
        return self.info(sid)["frames"]

    def sync_sources(self, sid=None):
        """getSynchronizationSources() of the video receiver as dicts."""
        return self.page.evaluate(f"vv.syncSources({self._sid(sid)})")

    def screenshot(self, clip=None):
        return self.page.screenshot(clip)

    # ----- internals -----
    async def _start(self):
        app = web.Application()
        app.router.add_get("/", self._on_page)
        app.router.add_post("/whip", self._on_post)
        app.router.add_delete("/whip/session/{sid}", self._on_delete)
        self._runner, self.port = await serve(app, self.host, self.port)
        page_site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await page_site.start()
        self.page_port = page_site._server.sockets[0].getsockname()[1]

    def _record(self, request, status):
        self.requests.append({"method": request.method, "path": request.path,
                              "headers": dict(request.headers), "status": status,
                              "at": time.monotonic()})

    async def _on_page(self, request):
        return web.Response(text=PAGE, content_type="text/html")

    async def _on_post(self, request):
        offer = await request.text()
        sid = next(self._ids)
        try:
            answer = await self.page._evaluate(f"vv.answer({sid}, {json.dumps(offer)})")
        except CdpError as e:
            self._record(request, 400)
            return web.Response(status=400, text=str(e))
        if self.candidates == "none":
            answer = strip_candidates(answer)
        self.sessions.append(sid)
        self.answers[sid] = answer
        self._record(request, 201)
        return web.Response(status=201, text=answer, content_type="application/sdp",
                            headers={"Location": f"/whip/session/{sid}"})

    async def _on_delete(self, request):
        sid = int(request.match_info["sid"])
        if sid not in self.sessions:
            self._record(request, 404)
            return web.Response(status=404)
        self._record(request, 200)
        if not self.ignore_delete:
            await self.page._evaluate(f"vv.close({sid})")
        return web.Response(status=200)
