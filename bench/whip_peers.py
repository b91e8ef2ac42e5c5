"""WHIP against real receivers, beside baselines measured in the same run, in a private network
namespace:
- time from open() to "[WHIP] Connected" against the aiortc endpoint, Janus (WHIP front end) and
  a headless Chromium page, beside an aiortc publisher (its own RTCPeerConnection sending an
  H.264 track with the same WHIP exchange) to the same receivers;
- decoded frame rate at a Janus subscriber under 0, 5 and 10 % loss of the publisher's packets to
  Janus, ours beside the aiortc publisher;
- publisher CPU seconds per 10 s of 640x360 at 30 fps to Janus, ours beside a minimal PyGObject
  publisher (Debian's python3) with the same chain and the same WHIP exchange, and ours with four
  viewers behind the SFU instead of one.
"""
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "tests", "peers")
sys.path[:0] = [os.path.join(ROOT, "tests", "python"), PEERS]

RUNS = 5
LOSSES = (0, 5, 10)
FPS_WINDOW = 5.0
CPU_SECONDS = 10.0
SYSTEM_PYTHON = "/usr/bin/python3"

# The minimal PyGObject publisher: the module's own chain for a test stream at 640x360, element
# for element and property for property (as its graph shows: the test source with its label
# overlay, the leaky queue, conversion, scaling, the LowLatency x264 settings, parser and
# payloader), so that the comparison measures what the module adds around the same work.
GST_CHAIN = ("videotestsrc is-live=true do-timestamp=true ! "
             "timeoverlay text=\"Stream #1234\" time-mode=elapsed-running-time valignment=bottom ! "
             "queue max-size-buffers=1 leaky=downstream ! videoconvert n-threads=2 ! "
             "video/x-raw,format={I420,NV12} ! videoscale ! video/x-raw,width=640,height=360 ! "
             "x264enc bitrate=4000 speed-preset=ultrafast tune=zerolatency me=dia subme=1 "
             "bframes=0 rc-lookahead=0 sync-lookahead=0 sliced-threads=true key-int-max=30 ! "
             "h264parse config-interval=-1 ! "
             "rtph264pay pt=96 config-interval=-1 aggregate-mode=zero-latency ! "
             "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000 ! "
             "webrtcbin name=pc bundle-policy=max-bundle")


# ---------------------------------------------------------------- publishers in child processes

def gst_publish(url, seconds):
    """Runs under Debian's python3 with python3-gi: webrtcbin, one WHIP POST, `seconds` of
    media after the connection; prints its CPU seconds over that time."""
    import resource
    import threading
    import urllib.request

    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstWebRTC", "1.0")
    gi.require_version("GstSdp", "1.0")
    from gi.repository import GLib, Gst, GstSdp, GstWebRTC

    Gst.init(None)
    pipe = Gst.parse_launch(GST_CHAIN)
    pc = pipe.get_by_name("pc")
    loop = GLib.MainLoop()
    connected = threading.Event()

    def post_offer():
        offer = pc.get_property("local-description").sdp.as_text()
        req = urllib.request.Request(url, data=offer.encode(), method="POST",
                                     headers={"Content-Type": "application/sdp"})
        with urllib.request.urlopen(req, timeout=10) as r:
            answer = r.read().decode()
        _, msg = GstSdp.SDPMessage.new_from_text(answer)
        desc = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, msg)
        pc.emit("set-remote-description", desc, None)

    def on_gathering(element, _param):
        state = element.get_property("ice-gathering-state")
        if state == GstWebRTC.WebRTCICEGatheringState.COMPLETE:
            GLib.idle_add(lambda: post_offer() and False)

    def on_state(element, _param):
        if element.get_property("connection-state") == \
                GstWebRTC.WebRTCPeerConnectionState.CONNECTED:
            connected.set()

    def on_offer(promise, *_):
        reply = promise.get_reply()
        if reply is None or not reply.has_field("offer"):
            sys.stderr.write(f"no offer: {reply.to_string() if reply else None}\n")
            loop.quit()
            return
        pc.emit("set-local-description", reply.get_value("offer"), None)

    def on_negotiation_needed(element):
        element.emit("create-offer", None, Gst.Promise.new_with_change_func(on_offer, None))

    pc.connect("on-negotiation-needed", on_negotiation_needed)
    pc.connect("notify::ice-gathering-state", on_gathering)
    pc.connect("notify::connection-state", on_state)
    pipe.set_state(Gst.State.PLAYING)
    threading.Thread(target=loop.run, daemon=True).start()
    if not connected.wait(20):
        print(json.dumps({"error": "not connected"}), flush=True)
        return
    time.sleep(1.0)
    before = resource.getrusage(resource.RUSAGE_SELF)
    time.sleep(seconds)
    after = resource.getrusage(resource.RUSAGE_SELF)
    pipe.set_state(Gst.State.NULL)
    print(json.dumps({"cpu": (after.ru_utime - before.ru_utime)
                      + (after.ru_stime - before.ru_stime)}), flush=True)


def vv_publish(url, seconds):
    """The module publishing the test pattern at 640x360 to `url`; prints its CPU seconds."""
    import resource

    import vantrel_video as vv
    s = vv.Stream(vv.Src.test(), vv.Sink.whip(url), vv.StreamOptions(resolution="640x360"))
    s.open()  # returns once connected
    time.sleep(1.0)
    before = resource.getrusage(resource.RUSAGE_SELF)
    time.sleep(seconds)
    after = resource.getrusage(resource.RUSAGE_SELF)
    s.close()
    print(json.dumps({"cpu": (after.ru_utime - before.ru_utime)
                      + (after.ru_stime - before.ru_stime)}), flush=True)


def child_cpu(python, mode, janus, whip, viewers=1):
    """CPU seconds of a publisher child process, and the frame rate the first of `viewers` Janus
    subscribers decodes from it meanwhile (proof that it really sends the stream)."""
    room = janus.create_room()
    proc = subprocess.Popen([python, os.path.abspath(__file__), mode, whip.url(room),
                             str(CPU_SECONDS)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        fps = None
        for _ in range(400):
            if janus.publishers(room) or proc.poll() is not None:
                break
            time.sleep(0.05)
        if janus.publishers(room):
            subs = [janus.subscribe(room) for _ in range(viewers)]
            sub = subs[0]
            if all(x.wait_frames(30, 15) for x in subs):
                start = time.monotonic()
                time.sleep(FPS_WINDOW)
                fps = sub.fps(start, start + FPS_WINDOW)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    lines = [ln for ln in out.splitlines() if ln.startswith("{")]
    if not lines:
        return {"error": f"rc {proc.returncode}: {err[-500:]}"}
    return dict(json.loads(lines[-1]), fps=fps)


# ---------------------------------------------------------------- the aiortc publisher

def aiortc_h264(pc):
    from aiortc import RTCRtpSender
    caps = RTCRtpSender.getCapabilities("video")
    for t in pc.getTransceivers():
        t.setCodecPreferences([c for c in caps.codecs if c.mimeType == "video/H264"])


def make_pattern_track():
    """640x360 frames at 30 fps with a moving bar, so that every frame has something to code."""
    import fractions

    import av
    import numpy as np
    from aiortc import VideoStreamTrack

    class Pattern(VideoStreamTrack):
        def __init__(self):
            super().__init__()
            self.n = 0

        async def recv(self):
            pts, time_base = await self.next_timestamp()
            img = np.zeros((360, 640, 3), np.uint8)
            img[:, :, 1] = np.arange(640, dtype=np.uint16)[None, :] % 256
            x = (self.n * 8) % 640
            img[:, x:x + 40] = 255
            self.n += 1
            frame = av.VideoFrame.from_ndarray(img, format="rgb24")
            frame.pts, frame.time_base = pts, time_base or fractions.Fraction(1, 90000)
            return frame

    return Pattern()


class AiortcPublisher:
    """aiortc's RTCPeerConnection publishing an H.264 track with one WHIP POST."""

    def __init__(self, loop_owner, url):
        self.owner = loop_owner  # anything with call(coro, timeout)
        self.url = url
        self.pc = None
        self.connect_seconds = None

    async def _open(self):
        import asyncio

        import aiohttp
        from aiortc import RTCPeerConnection, RTCSessionDescription
        self.pc = RTCPeerConnection()
        done = asyncio.Event()

        @self.pc.on("connectionstatechange")
        def on_state():
            if self.pc.connectionState == "connected":
                done.set()

        t0 = time.monotonic()
        self.pc.addTrack(make_pattern_track())
        aiortc_h264(self.pc)
        await self.pc.setLocalDescription(await self.pc.createOffer())
        async with aiohttp.ClientSession() as http:
            async with http.post(self.url, data=self.pc.localDescription.sdp,
                                 headers={"Content-Type": "application/sdp"}) as resp:
                answer = await resp.text()
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
        await asyncio.wait_for(done.wait(), 30)
        self.connect_seconds = time.monotonic() - t0

    def open(self):
        self.owner.call(self._open(), timeout=40)
        return self.connect_seconds

    def close(self):
        self.owner.call(self.pc.close())


# ---------------------------------------------------------------- measurements (in the namespace)

def measure():
    import logging
    import threading

    import vantrel_video as vv
    from aiortc_whip_endpoint import AiortcWhipEndpoint
    from chromium_receiver import ChromiumBrowser, ChromiumWhipEndpoint
    from janus_sfu import HOST as JANUS_HOST, JanusSfu
    from loop_thread import LoopThread
    from packet_loss import PacketLoss

    connected = threading.Event()

    class OnConnected(logging.Handler):
        def emit(self, record):
            if record.getMessage() == "[WHIP] Connected":
                connected.set()

    logging.getLogger("vantrel_video").setLevel(logging.INFO)
    logging.getLogger("vantrel_video").addHandler(OnConnected())
    loop = LoopThread()  # for the aiortc publishers
    loop.start()

    def ours_connect(url):
        connected.clear()
        s = vv.Stream(vv.Src.test(), vv.Sink.whip(url), vv.StreamOptions(resolution="640x360"))
        t0 = time.monotonic()
        s.open()
        connected.wait(30)
        took = time.monotonic() - t0
        s.close()
        return took

    def theirs_connect(url):
        p = AiortcPublisher(loop, url)
        took = p.open()
        p.close()
        return took

    out = {"connect": {}, "fps": {}, "cpu": {}}
    with AiortcWhipEndpoint() as ep:
        out["connect"]["aiortc endpoint"] = {
            "ours": [ours_connect(ep.url()) for _ in range(RUNS)],
            "aiortc": [theirs_connect(ep.url()) for _ in range(RUNS)]}

    with JanusSfu() as janus, janus.whip_front_end() as whip:
        out["janus_started_in"] = janus.started_in
        rooms = [janus.create_room() for _ in range(2 * RUNS)]
        out["connect"]["Janus"] = {
            "ours": [ours_connect(whip.url(r)) for r in rooms[:RUNS]],
            "aiortc": [theirs_connect(whip.url(r)) for r in rooms[RUNS:]]}

        def fps_under(loss, publish):
            room = janus.create_room()
            stop = publish(whip.url(room))
            try:
                for _ in range(200):
                    if janus.publishers(room):
                        break
                    time.sleep(0.05)
                sub = janus.subscribe(room)
                sub.wait_frames(30, 15)
                rule = PacketLoss(loss, JANUS_HOST, janus.rtp_ports) if loss else None
                if rule:
                    rule.on()
                    time.sleep(1.0)
                start = time.monotonic()
                time.sleep(FPS_WINDOW)
                if rule:
                    rule.off()
                return sub.fps(start, start + FPS_WINDOW)
            finally:
                stop()

        def ours_publish(url):
            s = vv.Stream(vv.Src.test(), vv.Sink.whip(url),
                          vv.StreamOptions(resolution="640x360"))
            s.open()
            return s.close

        def theirs_publish(url):
            p = AiortcPublisher(loop, url)
            p.open()
            return p.close

        for loss in LOSSES:
            out["fps"][str(loss)] = {"ours": fps_under(loss, ours_publish),
                                     "aiortc": fps_under(loss, theirs_publish)}
        out["cpu"]["ours"] = child_cpu(sys.executable, "vv-publish", janus, whip)
        if os.path.exists(SYSTEM_PYTHON):
            out["cpu"]["pygobject"] = child_cpu(SYSTEM_PYTHON, "gst-publish", janus, whip)
        # The SFU fans out: four viewers cost the publisher what one does.
        out["cpu"]["ours_4_viewers"] = child_cpu(sys.executable, "vv-publish", janus, whip,
                                                 viewers=4)

    with ChromiumBrowser() as browser, ChromiumWhipEndpoint(browser) as ep:
        out["chromium_started_in"] = browser.started_in
        out["connect"]["Chromium"] = {
            "ours": [ours_connect(ep.url()) for _ in range(RUNS)],
            "aiortc": [theirs_connect(ep.url()) for _ in range(RUNS)]}
    return out


def main():
    import netns
    reason = netns.unavailable_reason()
    if reason:
        print(f"skipped: {reason}")
        return
    r = netns.run_scenario(os.path.abspath(__file__), "inner", timeout=600)
    print(f"start-up: Janus {r['janus_started_in'] * 1000:.0f} ms, "
          f"Chromium {r['chromium_started_in'] * 1000:.0f} ms")
    for receiver, t in r["connect"].items():
        ours, theirs = statistics.median(t["ours"]), statistics.median(t["aiortc"])
        print(f"open() -> connected to {receiver}, median of {RUNS}: ours {ours * 1000:.0f} ms "
              f"(min {min(t['ours']) * 1000:.0f}, max {max(t['ours']) * 1000:.0f}), "
              f"aiortc publisher {theirs * 1000:.0f} ms; ratio ours/aiortc {ours / theirs:.2f}")
    for loss, f in r["fps"].items():
        ratio = f["ours"] / f["aiortc"] if f["aiortc"] else float("nan")
        print(f"Janus subscriber at {loss:>2} % loss to Janus: ours {f['ours']:.1f} fps, "
              f"aiortc publisher {f['aiortc']:.1f} fps; ratio {ratio:.2f}")
    cpu = r["cpu"]
    if cpu:
        ours, base = cpu["ours"].get("cpu"), cpu.get("pygobject", {}).get("cpu")
        if ours is not None and base is not None:
            print(f"publisher CPU per {CPU_SECONDS:.0f} s of 640x360 at 30 fps to Janus: ours "
                  f"{ours:.2f} s, PyGObject webrtcbin {base:.2f} s; ratio {ours / base:.2f} "
                  f"(subscriber meanwhile: ours {cpu['ours']['fps']} fps, "
                  f"PyGObject {cpu['pygobject']['fps']} fps)")
        else:
            print(f"publisher CPU: {cpu}")
        one, four = cpu["ours"].get("cpu"), cpu["ours_4_viewers"].get("cpu")
        if one is not None and four is not None:
            print(f"publisher CPU per {CPU_SECONDS:.0f} s through Janus with 1 viewer {one:.2f} s, "
                  f"with 4 viewers {four:.2f} s; ratio {four / one:.2f} "
                  f"(first viewer meanwhile: {cpu['ours_4_viewers']['fps']} fps)")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "inner":
        print(json.dumps(measure()), flush=True)
    elif len(sys.argv) > 1 and sys.argv[1] == "gst-publish":
        gst_publish(sys.argv[2], float(sys.argv[3]))
    elif len(sys.argv) > 1 and sys.argv[1] == "vv-publish":
        vv_publish(sys.argv[2], float(sys.argv[3]))
    else:
        main()
