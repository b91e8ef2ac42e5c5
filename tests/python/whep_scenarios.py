"""WHEP source scenarios run inside a private network namespace (see netns.py), against the
aiortc endpoint of tests/peers.

Usage: whep_scenarios.py <scenario> <json args>. Each scenario prints one JSON object.
"""
import json
import sys
import threading
import time

import numpy as np

import vantrel_video as vv

from aiortc_whep_endpoint import LEFT, RIGHT, AiortcWhepEndpoint
from helpers import wait_for
from whip_scenarios import RECORDS, open_result


def halves(frame):
    """The mean RGB of the left and right quarters' middles (away from the edge between them)."""
    rgb = np.asarray(frame)
    w = rgb.shape[1]
    return (rgb[:, w // 8:3 * w // 8].reshape(-1, 3).mean(0).round().tolist(),
            rgb[:, 5 * w // 8:7 * w // 8].reshape(-1, 3).mean(0).round().tolist())


def first_frame(stream, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        f = stream.recv_frame(timeout_ms=200)
        if f is not None:
            return f
    return None


def timed_close(stream):
    t0 = time.monotonic()
    stream.close()
    return time.monotonic() - t0


def scenario_frames(args):
    """Raw frames in Python, then close(): the picture, the token's travels, the DELETE."""
    token = args["token"]
    with AiortcWhepEndpoint() as ep:
        s = vv.Stream(vv.Src.whep(ep.url(), token=token), vv.Sink.app())
        t0 = time.monotonic()
        error, open_s = open_result(s)
        frame = first_frame(s) if not error else None
        first_s = time.monotonic() - t0
        out = {"error": error, "open_s": open_s, "first_frame_s": first_s}
        if frame is not None:
            out.update(shape=list(np.asarray(frame).shape), halves=halves(frame),
                       timestamp_ns=frame.timestamp_ns, now_ns=time.time_ns())
        out["close_s"] = timed_close(s)
        out["requests"] = [(r["method"], r["path"], r["headers"].get("Authorization"))
                           for r in ep.requests]
        out["offer"] = ep.sessions[0].offer if ep.sessions else ""
        out["logs"] = RECORDS.since(t0)
        out["expected"] = [list(LEFT), list(RIGHT)]
        return out


def scenario_sender_clock(args):
    """Frame times from a sender whose reports run on a clock `offset_s` off: the time source of
    each frame and how far its time lies from now."""
    with AiortcWhepEndpoint(report_clock_offset_s=args["offset_s"]) as ep:
        s = vv.Stream(vv.Src.whep(ep.url()), vv.Sink.app())
        error, _ = open_result(s)
        frames = []
        deadline = time.monotonic() + args["seconds"]
        while not error and time.monotonic() < deadline:
            f = s.recv_frame(timeout_ms=200)
            if f is not None:
                frames.append((f.timestamp_source, (f.timestamp_ns - time.time_ns()) / 1e9))
        s.close()
        return {"error": error, "frames": frames}


def scenario_encoded(args):
    """An encoded sink takes the received H.264 as it came."""
    with AiortcWhepEndpoint() as ep:
        s = vv.Stream(vv.Src.whep(ep.url()), vv.Sink.app_encoded())
        error, _ = open_result(s)
        units = []
        deadline = time.monotonic() + 20
        while not error and len(units) < 10 and time.monotonic() < deadline:
            e = s.recv_encoded(timeout_ms=200)
            if e is not None:
                units.append(bytes(e.data))
        s.close()
        # NAL unit types after each Annex B start code.
        types = sorted({u[i + 3] & 0x1F for u in units for i in range(len(u) - 3)
                        if u[i:i + 3] == b"\x00\x00\x01"})
        return {"error": error, "units": len(units), "nal_types": types}


def scenario_refused(args):
    with AiortcWhepEndpoint() as ep:
        ep.refuse_status = args["status"]
        s = vv.Stream(vv.Src.whep(ep.url(), token=args["token"]), vv.Sink.app())
        error, seconds = open_result(s)
        s.close()
        return {"error": error, "seconds": seconds, "logs": RECORDS.since(0)}


def scenario_server_lost(args):
    """The server goes away ("vanish": its connections close, offers refused for a while) or its
    sender stops sending ("stall"): a new session follows and frames come again."""
    with AiortcWhepEndpoint() as ep:
        rc = vv.ReconnectOptions(retry_delay_s=0.5, disconnect_grace_s=1.0)
        s = vv.Stream(vv.Src.whep(ep.url()), vv.Sink.app(), vv.StreamOptions(reconnect=rc))
        t0 = time.monotonic()
        error, _ = open_result(s)
        if error:
            return {"error": error}
        before = first_frame(s) is not None
        if args["how"] == "vanish":
            ep.vanish()
            # Refused at least once, then back.
            wait_for(lambda: len(ep.posts()) >= 2, 30)
            ep.back()
        else:
            ep.stalled = True
            wait_for(lambda: len(ep.posts()) >= 2, 40)
            ep.stalled = False
        sessions = wait_for(lambda: len(ep.sessions) >= 2 and ep.sessions, 40) or ep.sessions
        # Frames of the new session: drain what is left from before, then wait for fresh ones.
        after = wait_for(lambda: len(ep.sessions) >= 2 and s.recv_frame(timeout_ms=200), 30)
        out = {"error": None, "before": before, "after": after is not None and after is not False,
               "after_halves": halves(after) if after else None,
               "sessions": len(sessions), "posts": len(ep.posts()),
               "deleted": [r["path"] for r in ep.deletes()]}
        out["close_s"] = timed_close(s)
        out["deleted_after_close"] = [r["path"] for r in ep.deletes()]
        out["logs"] = RECORDS.since(t0)
        return out


def scenario_close_prompt(args):
    """close() during the negotiation, while streaming and during a retry delay."""
    out = {}
    with AiortcWhepEndpoint() as ep:
        # Negotiating: open() blocks on another thread until close() cancels it.
        ep.answer_delay = 5.0
        s = vv.Stream(vv.Src.whep(ep.url()), vv.Sink.app())
        opened = {}
        opener = threading.Thread(target=lambda: opened.update(r=open_result(s)))
        opener.start()
        wait_for(lambda: ep.posts(), 20)
        out["negotiating"] = timed_close(s)
        opener.join(10)
        out["negotiating_open_error"] = opened.get("r", (None,))[0]
        ep.answer_delay = 0.0

        # Streaming.
        s = vv.Stream(vv.Src.whep(ep.url()), vv.Sink.app())
        open_result(s)
        first_frame(s)
        posts = len(ep.posts())
        out["streaming"] = timed_close(s)
        out["streaming_deletes"] = len(ep.deletes())

        # In a retry delay: the server is gone and refuses; the next try is 30 s away.
        rc = vv.ReconnectOptions(retry_delay_s=30.0, disconnect_grace_s=0.5)
        s = vv.Stream(vv.Src.whep(ep.url()), vv.Sink.app(), vv.StreamOptions(reconnect=rc))
        open_result(s)
        first_frame(s)
        ep.vanish()
        wait_for(lambda: any("reconnecting in" in m for _, _, _, m in RECORDS.since(0)), 30)
        out["retry_delay"] = timed_close(s)
        out["posts_before"] = posts
        return out


if __name__ == "__main__":
    scenario = globals()["scenario_" + sys.argv[1]]
    res = scenario(json.loads(sys.argv[2]) if len(sys.argv) > 2 else {})
    sys.stdout.flush()
    print(json.dumps(res), flush=True)
