"""Trickle ICE against aiortc endpoints that take PATCHes, take them unannounced, or refuse them,
and close() while a PATCH is in flight. Run inside a private network namespace (see netns.py).

Usage: whip_trickle_scenarios.py <scenario> <json args>. Each scenario prints one JSON object.
"""
import json
import sys
import threading
import time

import vantrel_video as vv

from aiortc_whip_endpoint import AiortcWhipEndpoint
from helpers import wait_for
from whip_scenarios import RECORDS, open_result

ENDPOINTS = {
    "announced": {},                                # Accept-Patch and ETag on the 201
    "unannounced": {"trickle": False},              # PATCH taken, but not announced
    "refused": {"trickle": False, "patch_status": 405},
    "announced_refused": {"patch_status": 405},     # announced, yet every PATCH refused
}


def session_record(x):
    return {"offer": x.offer, "etag": x.etag, "frames": x.frames, "deletes": x.deletes,
            "patches": [{"if_match": h.get("If-Match"), "content_type": h.get("Content-Type"),
                         "authorization": h.get("Authorization"), "body": b}
                        for h, b in x.patches],
            "remote_candidates": x.remote_candidates, "end_of_candidates": x.end_of_candidates}


def publish_once(ep):
    s = vv.Stream(vv.Src.test(), vv.Sink.whip(ep.url(), token="tr1ckle-T0ken"))
    before = len(ep.sessions)
    error, _ = open_result(s)
    ok = error is None and wait_for(
        lambda: len(ep.sessions) > before and ep.sessions[-1].frames >= 30, 20)
    s.close()
    return {"error": error, "frames_ok": bool(ok),
            "sessions": [session_record(x) for x in ep.sessions[before:]]}


def scenario_trickle(args):
    """Two publishes in a row against each kind of endpoint (the second shows what the sink
    remembered of the first)."""
    out = {}
    for name in args["endpoints"]:
        with AiortcWhipEndpoint(**ENDPOINTS[name]) as ep:
            out[name] = [publish_once(ep), publish_once(ep)]
    out["logs"] = RECORDS.messages()
    return out


def scenario_close_during_trickle(args):
    """close() from another thread while a PATCH waits for its answer."""
    with AiortcWhipEndpoint(patch_delay=5.0) as ep:
        s = vv.Stream(vv.Src.test(), vv.Sink.whip(ep.url()))
        out = {}
        opener = threading.Thread(target=lambda: out.update(error=open_result(s)[0]))
        opener.start()
        out["patch_seen"] = bool(wait_for(lambda: ep.sessions and ep.sessions[0].patches, 10))
        t0 = time.monotonic()
        s.close()
        out["close_seconds"] = time.monotonic() - t0
        opener.join(5)
        out["open_returned"] = not opener.is_alive()
        out["threads"] = threading.active_count()
        return out


if __name__ == "__main__":
    scenario = globals()["scenario_" + sys.argv[1]]
    res = scenario(json.loads(sys.argv[2]) if len(sys.argv) > 2 else {})
    sys.stdout.flush()
    print(json.dumps(res), flush=True)
