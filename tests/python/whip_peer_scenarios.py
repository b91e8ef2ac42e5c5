"""WHIP publishing to real receivers (Janus as an SFU, a headless Chromium), run inside a private
network namespace (see netns.py).

Usage: whip_peer_scenarios.py <scenario> <json args>. Each scenario prints one JSON object.
"""
import io
import json
import logging
import math
import os
import sys
import threading
import time

import vantrel_video as vv

from chromium_receiver import ChromiumBrowser, ChromiumWhipEndpoint
from helpers import wait_for
from janus_sfu import HOST as JANUS_HOST, JanusSfu
from packet_loss import PacketLoss

TOKEN = "peer-T0ken-42"
NTP_UNIX_OFFSET_MS = 2208988800 * 1000

logging.getLogger("vantrel_video").setLevel(logging.INFO)


def open_stream(stream):
    """Error text or None of one open()."""
    try:
        stream.open()
        return None
    except RuntimeError as e:
        return str(e)


def whip_stats(stream):
    stats = stream.stats()
    return stats.get("whip") if stats else None


# ---------------------------------------------------------------- Janus

def scenario_janus_publish(args):
    """One publisher, one subscriber; optional loss on the publisher's media to Janus."""
    loss = args.get("loss", 0)
    window = args.get("window", 5.0)
    with JanusSfu() as janus, janus.whip_front_end() as whip:
        room = janus.create_room()
        s = vv.Stream(vv.Src.test(), vv.Sink.whip(whip.url(room), token=TOKEN),
                      vv.StreamOptions(resolution="640x360"))
        error = open_stream(s)
        out = {"error": error}
        if error:
            out["janus_log"] = janus.log_tail()
            return out
        wait_for(lambda: janus.publishers(room), 10)
        sub = janus.subscribe(room)
        out["subscribed"] = sub.wait_frames(30, 15)
        rule = PacketLoss(loss, JANUS_HOST, janus.rtp_ports) if loss else None
        if rule:
            rule.on()
            time.sleep(1.0)  # let the receivers' reports of the loss reach the publisher
        start = time.monotonic()
        polls = []  # what stats() shows once a second meanwhile
        while time.monotonic() < start + window:
            time.sleep(1.0)
            w = whip_stats(s) or {}
            polls.append({"loss_pct": w.get("loss_pct"), "pli_count": w.get("pli_count")})
        out["polls"] = polls
        out["fps"] = sub.fps(start, start + window)
        out["dropped_packets"] = rule.dropped() if rule else 0
        if rule:
            rule.off()
        out["size"] = [sub.width, sub.height]
        out["whip_stats"] = whip_stats(s)
        s.close()
        out["empty_after_close"] = bool(wait_for(lambda: janus.participants(room) == [], 5))
        out["participants_after_close"] = janus.participants(room)
        out["requests"] = [{"method": r["method"], "path": r["path"],
                            "authorization": r["headers"].get("Authorization"),
                            "status": r["status"]} for r in whip.requests]
        return out


def scenario_janus_cap(args):
    """A room capped at `cap` kbit/s: the publisher's target over the first seconds."""
    cap = args.get("cap", 500)
    with JanusSfu() as janus, janus.whip_front_end() as whip:
        room = janus.create_room(bitrate_kbps=cap)
        s = vv.Stream(vv.Src.test(), vv.Sink.whip(whip.url(room)),
                      vv.StreamOptions(resolution="640x360"))
        error = open_stream(s)
        if error:
            return {"error": error}
        t0 = time.monotonic()  # open() returns once connected
        series = []
        while time.monotonic() - t0 < args.get("watch", 8.0):
            w = whip_stats(s)
            if w:
                series.append([round(time.monotonic() - t0, 2), w.get("target_kbps"),
                               w.get("actual_kbps")])
            time.sleep(0.2)
        s.close()
        return {"error": None, "series": series}


def scenario_janus_subscribers(args):
    """`count` subscribers at once, and their frame rates over one window."""
    window = args.get("window", 5.0)
    with JanusSfu() as janus, janus.whip_front_end() as whip:
        room = janus.create_room()
        s = vv.Stream(vv.Src.test(), vv.Sink.whip(whip.url(room)),
                      vv.StreamOptions(resolution="640x360"))
        error = open_stream(s)
        if error:
            return {"error": error}
        wait_for(lambda: janus.publishers(room), 10)
        subs = [janus.subscribe(room) for _ in range(args.get("count", 4))]
        ready = all(sub.wait_frames(30, 15) for sub in subs)
        start = time.monotonic()
        time.sleep(window)
        fps = [sub.fps(start, start + window) for sub in subs]
        s.close()
        return {"error": None, "ready": ready, "fps": fps,
                "sizes": [[sub.width, sub.height] for sub in subs]}


def scenario_janus_late(args):
    """A subscriber that joins well after the publisher: its first picture, measured from the
    moment its connection is up (media can flow) and from its join request."""
    interval = args["keyframe_interval"]
    with JanusSfu() as janus, janus.whip_front_end() as whip:
        room = janus.create_room()
        s = vv.Stream(vv.Src.test(), vv.Sink.whip(whip.url(room)),
                      vv.StreamOptions(resolution="640x360", keyframe_interval=interval))
        error = open_stream(s)
        if error:
            return {"error": error}
        wait_for(lambda: janus.publishers(room), 10)
        first = janus.subscribe(room)
        first_ok = first.wait_frames(30, 15)
        time.sleep(args.get("join_after", 4.3))
        late = janus.subscribe(room)
        late.wait_frames(1, args.get("wait", 20))
        s.close()
        pic = late.first_picture_at
        return {"error": None, "first_ok": first_ok,
                "after_connected": pic - late.connected_at if pic and late.connected_at else None,
                "after_join": pic - late.joined_at if pic else None,
                "frames": late.frames}


# ---------------------------------------------------------------- Chromium

# Screenshot regions of a 640x360 picture (CSS pixels = picture pixels: the video is shown at its
# natural size at the page's top left, device scale 1). The overlay's line "source ts:
# HH:MM:SS.ffffff" is drawn at the top left (10 px pad, 18 pt bold), its glyphs within y 12..36;
# x 100..400 of that band lies over the yellow, cyan, green and magenta bars, flat colours that
# any text visibly breaks up. Its clock starts near x 165. The test source's own line, "Stream
# #NNNN H:MM:SS.mmm", sits at the bottom left over the lower colour blocks, its clock within
# x 205..365, y 300..335. Right of x 420 between y 100 and 200 nothing is drawn: a control.
OVERLAY_TEXT = (100, 12, 300, 20)
OVERLAY_CLOCK = (165, 12, 235, 20)
SOURCE_CLOCK = (205, 300, 160, 35)
CONTROL = (420, 100, 200, 100)
BAR_ROW = 150  # a row of plain bars, the reference colour of each column


def decode_png(data):
    import av
    with av.open(io.BytesIO(data)) as c:
        return next(c.decode(video=0)).to_ndarray(format="rgb24")


def _region(img, r):
    x, y, w, h = r
    return img[y:y + h, x:x + w].astype(int)


def text_share(img, r):
    """Share of the region's pixels far from the plain bar colour of their column."""
    import numpy as np
    x, _, w, _ = r
    ref = img[BAR_ROW, x:x + w].astype(int)[None, :, :]
    return float((np.abs(_region(img, r) - ref).max(axis=2) > 96).mean())


def changed_share(a, b, r):
    """Share of the region's pixels that changed clearly between two pictures."""
    import numpy as np
    return float((np.abs(_region(a, r) - _region(b, r)).max(axis=2) > 64).mean())


class AppTimestamps:
    """Capture times of the frames an application sink receives, collected in a thread."""

    def __init__(self, stream):
        self.stream = stream
        self.times = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._pull, daemon=True)
        self._thread.start()

    def _pull(self):
        while not self._stop.is_set():
            f = self.stream.recv_frame(timeout_ms=100)
            if f is not None:
                self.times.append(f.timestamp_ns)

    def stop(self):
        self._stop.set()
        self._thread.join(5)


def capture_ms_as_unix(value):
    """A captureTimestamp in Unix-epoch milliseconds. Chromium reports the header extension's
    value as sent, in milliseconds of the NTP epoch (1900), without correcting it for the
    sender's clock offset (checked with a sender whose stamps were 0.5 s early)."""
    return value - NTP_UNIX_OFFSET_MS


def connected_at(ep):
    return next((t for t, st in ep.states() if st == "connected"), None)


def chromium_frames(browser, resolution, candidates, settle=3.0):
    """Publish one test pattern to the page; figures from its first seconds."""
    with ChromiumWhipEndpoint(browser, candidates=candidates) as ep:
        s = vv.Stream(vv.Src.test(), [vv.Sink.whip(ep.url()), vv.Sink.app()],
                      vv.StreamOptions(resolution=resolution))
        error = open_stream(s)
        out = {"error": error}
        if error:
            return out
        app = AppTimestamps(s)
        out["connected"] = bool(wait_for(lambda: connected_at(ep), 10))
        t_conn = connected_at(ep) or time.time()
        # Stats of the first `settle` seconds after the connection came up.
        time.sleep(max(0.0, t_conn + settle - time.time()))
        stats = ep.stats() or {}
        out["stats"] = {k: stats.get(k) for k in (
            "framesDecoded", "framesDropped", "pliCount", "nackCount", "frameWidth",
            "frameHeight", "packetsLost", "keyFramesDecoded", "firCount")}
        out["info"] = ep.info()
        samples = []
        for _ in range(5):
            for src in ep.sync_sources():
                samples.append(src)
            time.sleep(0.1)
        app.stop()
        s.close()
        answer = ep.answers[ep.sessions[-1]].split("\r\n")
        out["answer_candidates"] = sum(1 for ln in answer if ln.startswith("a=candidate:"))
        out["answer_extmaps"] = [ln for ln in answer if ln.startswith("a=extmap:")]
        out["sync_sources"] = samples
        matches = []
        for src in samples:
            c = src.get("captureTimestamp")
            if c is None:
                continue
            unix_ms = capture_ms_as_unix(c)
            nearest = min((abs(t / 1e6 - unix_ms) for t in app.times), default=None)
            matches.append({"capture_ms": unix_ms, "arrival_ms": src["timestamp"],
                            "latency_ms": src["timestamp"] - unix_ms,
                            "nearest_app_frame_ms": nearest})
        out["capture_matches"] = matches
        out["app_frames"] = len(app.times)
        return out


FILLER = b"\x00\x00\x00\x01\x0c" + b"\xff" * 40 + b"\x80"


def chromium_filler(browser, settle=4.0):
    """Access units from Python that end in filler data (as CBR hardware encoders send them)."""
    producer = vv.Stream(vv.Src.test(), vv.Sink.app_encoded(),
                         vv.StreamOptions(resolution="640x360", keyframe_interval=30))
    producer.open()
    with ChromiumWhipEndpoint(browser, candidates="host") as ep:
        s = vv.Stream(vv.Src.app_encoded(), vv.Sink.whip(ep.url()))
        stop = threading.Event()

        def feed():
            while not stop.is_set():
                f = producer.recv_encoded(timeout_ms=200)
                if f is not None:
                    s.send_encoded(f.data + FILLER)

        feeder = threading.Thread(target=feed)
        feeder.start()
        try:
            error = open_stream(s)
            out = {"error": error}
            if error:
                return out
            # With frames from Python the session is set up once they arrive, after open().
            out["connected"] = bool(wait_for(lambda: ep.sessions and connected_at(ep), 15))
            t_conn = (connected_at(ep) if ep.sessions else None) or time.time()
            time.sleep(max(0.0, t_conn + settle - time.time()))
            stats = (ep.stats() if ep.sessions else None) or {}
            out["stats"] = {k: stats.get(k) for k in (
                "framesReceived", "framesDecoded", "framesDropped", "pliCount")}
            return out
        finally:
            stop.set()
            feeder.join()
            s.close()
            producer.close()


def chromium_close(browser, watch=5.0):
    """close() while the endpoint ignores DELETE: when does the page see the connection go?"""
    with ChromiumWhipEndpoint(browser, candidates="host", ignore_delete=True) as ep:
        s = vv.Stream(vv.Src.test(), vv.Sink.whip(ep.url()),
                      vv.StreamOptions(resolution="640x360"))
        error = open_stream(s)
        if error:
            return {"error": error}
        ok = bool(wait_for(lambda: ep.frame_callbacks() > 30, 10))
        closed_at = time.time()
        s.close()

        # The page's clock counts whole milliseconds: a change within the millisecond of the
        # close() call carries a time up to 1 ms before closed_at.
        def dtls_left():
            return next((t / 1000 for t, st in ep.info()["dtls"]
                         if t >= math.floor(closed_at * 1000) and st != "connected"), None)

        left = wait_for(dtls_left, watch)
        info = ep.info()
        return {"error": None, "frames_ok": ok, "deletes": ep.count("DELETE"),
                "dtls_left_connected_after": max(0.0, left - closed_at) if left else None,
                "states": [(round(t - closed_at, 3), st) for t, st in ep.states()],
                "dtls": [(round(t / 1000 - closed_at, 3), st) for t, st in info["dtls"]],
                "track": [(round(t / 1000 - closed_at, 3), st) for t, st in info["track"]],
                "ice": [(round(t / 1000 - closed_at, 3), st) for t, st in info["ice"]]}


def chromium_overlay(browser, gap=1.2, save_to=None):
    """Two screenshots of the overlay `gap` seconds apart, measured in their regions (and
    written to `save_to` as overlay-1.png, overlay-2.png when given)."""
    with ChromiumWhipEndpoint(browser, candidates="host") as ep:
        s = vv.Stream(vv.Src.test(), vv.Sink.whip(ep.url()),
                      vv.StreamOptions(resolution="640x360", overlay=True))
        error = open_stream(s)
        if error:
            return {"error": error}
        ok = bool(wait_for(lambda: ep.frame_callbacks() > 30, 10))
        shots = [ep.screenshot((0, 0, 640, 360))]
        time.sleep(gap)
        shots.append(ep.screenshot((0, 0, 640, 360)))
        s.close()
        if save_to:
            for i, png in enumerate(shots, 1):
                with open(os.path.join(save_to, f"overlay-{i}.png"), "wb") as f:
                    f.write(png)
        first, second = (decode_png(png) for png in shots)
        return {"error": None, "frames_ok": ok,
                "text_share": text_share(first, OVERLAY_TEXT),
                "control_text_share": text_share(first, CONTROL),
                "overlay_clock_changed": changed_share(first, second, OVERLAY_CLOCK),
                "source_clock_changed": changed_share(first, second, SOURCE_CLOCK),
                "control_changed": changed_share(first, second, CONTROL)}


def scenario_chromium(args):
    """Every Chromium case with one browser: `frames` cases as [resolution, candidates], then
    the close and overlay cases when asked for."""
    out = {}
    with ChromiumBrowser() as browser:
        out["browser_started_in"] = browser.started_in
        for resolution, candidates in args.get("frames", []):
            out[f"{resolution}/{candidates}"] = chromium_frames(browser, resolution, candidates)
        if args.get("close"):
            out["close"] = chromium_close(browser)
        if args.get("filler"):
            out["filler"] = chromium_filler(browser)
        if args.get("overlay"):
            out["overlay"] = chromium_overlay(browser, save_to=args.get("save_to"))
    return out


if __name__ == "__main__":
    scenario = globals()["scenario_" + sys.argv[1]]
    res = scenario(json.loads(sys.argv[2]) if len(sys.argv) > 2 else {})
    sys.stdout.flush()
    print(json.dumps(res), flush=True)
