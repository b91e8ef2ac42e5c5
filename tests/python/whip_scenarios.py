"""WHIP scenarios run inside a private network namespace (see netns.py).

Usage: whip_scenarios.py <scenario> <json args>. Each scenario prints one JSON object.
"""
import glob
import json
import logging
import os
import sys
import tempfile
import threading
import time
import urllib.parse

DUMPS = tempfile.mkdtemp(prefix="vv-whip-dumps-")
os.environ["GST_DEBUG_DUMP_DOT_DIR"] = DUMPS

import vantrel_video as vv  # noqa: E402

from aiortc_whip_endpoint import AiortcWhipEndpoint  # noqa: E402
from plain_whip_server import PlainWhipServer  # noqa: E402
from turn_server import TurnOnly, TurnServer  # noqa: E402
import netns  # noqa: E402
from helpers import wait_for  # noqa: E402


class Records(logging.Handler):
    def __init__(self):
        super().__init__(level=logging.DEBUG)
        self.items = []
        self.items_lock = threading.Lock()

    def emit(self, record):
        with self.items_lock:
            self.items.append((time.monotonic(), record.name, record.levelname,
                               record.getMessage()))

    def messages(self):
        with self.items_lock:
            return [m for _, _, _, m in self.items]

    def since(self, t0):
        with self.items_lock:
            return [(round(t - t0, 3), n, lv, m) for t, n, lv, m in self.items]


RECORDS = Records()
logging.getLogger("vantrel_video").setLevel(logging.DEBUG)
logging.getLogger("vantrel_video").addHandler(RECORDS)


def open_result(stream):
    """(error text or None, seconds) of one open()."""
    t0 = time.monotonic()
    try:
        stream.open()
        return None, time.monotonic() - t0
    except RuntimeError as e:
        return str(e), time.monotonic() - t0


def dumps_text():
    text = ""
    for f in glob.glob(os.path.join(DUMPS, "*.dot")):
        with open(f, encoding="utf-8", errors="replace") as fh:
            text += fh.read()
    return text


# ---------------------------------------------------------------- signalling (plain endpoint)

SIGNALLING_CASES = {
    # name: (path, token)
    "no_token": ("/reject/403?body=denied", None),
    "token": ("/reject/401?body=who%20are%20you", "s3cr3t-T0ken"),
    "not_found": ("/reject/404?body=no%20such%20stream", None),
    "teapot": ("/reject/418?body=", None),
    "unknown_status": ("/reject/599?body=odd", None),
    "utf8_body": ("/reject/503?body=%C3%BCberlastet", None),
    "unreadable_body": ("/truncated/500", None),
    "echoed_token": ("/echo-auth", "s3cr3t-T0ken"),
    "redirects": ("/redirect/3", "s3cr3t-T0ken"),
    "redirect_loop": ("/loop", None),
    "empty_answer": ("/empty", None),
    "not_sdp": ("/notsdp", None),
    "silent": ("/silent", None),
    "refused": (None, None),
}


def scenario_signalling(args):
    out = {}
    with PlainWhipServer() as server:
        for name in args["cases"]:
            path, token = SIGNALLING_CASES[name]
            url = server.url(path) if path else "http://127.0.0.1:9/whip"
            before = len(server.requests)
            s = vv.Stream(vv.Src.test(), vv.Sink.whip(url, token=token))
            error, seconds = open_result(s)
            s.close()
            reqs = server.requests[before:]
            out[name] = {"error": error, "seconds": seconds, "requests": reqs}
    logs = RECORDS.messages()
    out["_logs"] = logs
    out["_dumps"] = dumps_text()
    return out


# ---------------------------------------------------------------- publishing (aiortc endpoint)

def scenario_publish(args):
    with AiortcWhipEndpoint(send_pli=args.get("send_pli", True)) as ep:
        opts = vv.StreamOptions(keyframe_interval=args.get("keyframe_interval", 30),
                                congestion_control=args.get("congestion_control", True))
        sinks = [vv.Sink.whip(ep.url(), token="pub-T0ken-xyz") for _ in range(args.get("sinks", 1))]
        s = vv.Stream(vv.Src.test(), sinks if len(sinks) > 1 else sinks[0], opts)
        t0 = time.monotonic()
        error, seconds = open_result(s)
        frames_ok = error is None and wait_for(
            lambda: len(ep.sessions) == len(sinks) and all(x.frames >= 30 for x in ep.sessions), 20)
        result = {
            "error": error, "open_seconds": seconds, "frames_ok": bool(frames_ok),
            "sessions": [{
                "frames": x.frames, "offer": x.offer, "authorization": x.authorization,
                "posted_after_open": x.posted_at - t0,
                "connected_after_open": (x.connected_at - t0) if x.connected_at else None,
                "first_frame_after_connect": (x.first_frame_at - x.connected_at)
                if x.first_frame_at and x.connected_at else None,
                "states": x.states} for x in ep.sessions],
        }
        time.sleep(args.get("run_seconds", 0))
        close_start = time.monotonic()
        s.close()
        result["close_seconds"] = time.monotonic() - close_start
        # close() ends each session on the server (DELETE to its Location).
        result["deleted"] = [x.deleted for x in ep.sessions]
        result["logs"] = RECORDS.since(t0)
        result["dumps"] = dumps_text()
        return result


def scenario_publish_from_app(args):
    """Frames pushed from Python, published over WHIP: open() returns before the negotiation,
    which needs the first encoded frame for its offer."""
    with AiortcWhipEndpoint() as ep:
        s = vv.Stream(vv.Src.app(320, 240), vv.Sink.whip(ep.url()))
        t0 = time.monotonic()
        error, seconds = open_result(s)
        frame = bytes(320 * 240 * 3)
        sent = 0
        end = time.monotonic() + args.get("seconds", 4)
        while error is None and time.monotonic() < end:
            sent += s.send_frame(frame)
            time.sleep(1 / 30)
        frames_ok = bool(wait_for(lambda: ep.sessions and ep.frames(0) >= 30, 5))
        stats = s.stats()
        close_start = time.monotonic()
        s.close()
        return {"error": error, "open_seconds": seconds, "sent": sent, "frames_ok": frames_ok,
                "close_seconds": time.monotonic() - close_start,
                "deleted": [x.deleted for x in ep.sessions], "stats": stats,
                "logs": RECORDS.since(t0)}


def scenario_publish_twice(args):
    """Two WHIP streams one after the other in one process: the offer each posted."""
    with AiortcWhipEndpoint() as ep:
        errors = []
        for _ in range(2):
            s = vv.Stream(vv.Src.test(), vv.Sink.whip(ep.url()))
            errors.append(open_result(s)[0])
            s.close()
        return {"errors": errors, "offers": [x.offer for x in ep.sessions]}


def scenario_exit_while_opening(args):
    """The process's first WHIP stream closed at once and the interpreter left straight after:
    whatever set-up the open started must not keep the process or crash it on its way out."""
    s = vv.Stream(vv.Src.test(), vv.Sink.whip("http://10.99.0.2:9/whip"))
    opener = threading.Thread(target=open_result, args=(s,))
    opener.start()
    time.sleep(args.get("delay", 0.02))
    s.close()
    opener.join(10)
    return {"opener_done": not opener.is_alive()}


LOSS_PREFIX = "[WHIP] Connection lost"


def scenario_receiver_vanishes(args):
    """The receiver goes away while an application sink keeps receiving: it closes its peer
    connection ("close"), or every packet of the namespace is dropped for a while ("drop"), or
    a receiver that never sends RTCP falls silent ("silent")."""
    silent = args["how"] == "silent"
    with AiortcWhipEndpoint(rtcp=not silent) as ep:
        rc = vv.ReconnectOptions(retry_delay_s=0.5, disconnect_grace_s=args.get("grace", 1.0))
        s = vv.Stream(vv.Src.test(), [vv.Sink.app(), vv.Sink.whip(ep.url())],
                      vv.StreamOptions(reconnect=rc))
        t0 = time.monotonic()
        error, _ = open_result(s)
        if error:
            return {"error": error, "logs": RECORDS.since(t0)}
        first_ok = bool(wait_for(lambda: ep.frames(0) >= 30, 20))
        # The receiver reports now and then; stats() tells how long ago it last did.
        report_age = (s.stats()["sinks"][1]["receiver_report_age_s"] if silent else
                      wait_for(lambda: s.stats()["sinks"][1]["receiver_report_age_s"], 10))
        app_frames = []
        stop = threading.Event()

        def pull():
            while not stop.is_set():
                f = s.recv_frame(timeout_ms=200)
                if f is not None:
                    app_frames.append(time.monotonic())

        puller = threading.Thread(target=pull)
        puller.start()
        time.sleep(1.5)
        vanished_at = time.monotonic()
        if args["how"] == "close":
            ep.close_all()
        else:
            netns.drop_udp(True)

        def loss_line_at():
            return next((t for t, _, _, m in RECORDS.since(0) if t >= vanished_at and
                         (m.startswith(LOSS_PREFIX) or m.startswith("[WHIP] ICE failed"))), None)

        lost_at = wait_for(loss_line_at, 15)
        if args["how"] != "close":
            # The network comes back once the branch is given up, so that its rebuild can connect
            # (back during the grace period, the same connection would simply go on).
            wait_for(lambda: any(m.startswith("[stream] branch 1 error, removing")
                                 for m in RECORDS.messages()), 10)
            netns.drop_udp(False)
        rebuilt = bool(wait_for(lambda: len(ep.sessions) >= 2 and ep.frames(-1) >= 30, 60))
        rebuilt_at = time.monotonic()
        first_deleted = ep.sessions[0].deleted
        wait_for(lambda: "[stream] branch 1: reconnected" in RECORDS.messages(), 10)
        stop.set()
        puller.join()
        s.close()
        gaps = [b - a for a, b in zip(app_frames, app_frames[1:])
                if a >= vanished_at - 0.5 and b <= rebuilt_at]
        return {
            "error": None, "first_ok": first_ok, "report_age": report_age,
            "loss_after": (lost_at - vanished_at) if lost_at else None,
            "rebuilt": rebuilt, "sessions": len(ep.sessions), "second_frames": ep.frames(-1),
            "first_deleted": first_deleted,
            "app_frames_during_gap": len([t for t in app_frames if vanished_at <= t <= rebuilt_at]),
            "app_max_gap": max(gaps) if gaps else None,
            "logs": RECORDS.since(t0),
        }


def scenario_report_intervals(args):
    """Healthy receivers that report seldom: every `interval` seconds (aiortc's receiver reports
    are timed as 0.5 s plus a random fraction, made here to come out at `interval`), declaring
    `trr_int` milliseconds in the answer where given. None of them may count as lost."""
    import aiortc.rtcrtpreceiver as receiver_module

    out = {}
    for row in args["rows"]:
        class Timing:
            @staticmethod
            def random(interval=row["interval"]):
                return interval - 0.5

        receiver_module.random = Timing
        trr = row.get("trr_int")

        def declare(sdp, trr=trr):
            if trr is None:
                return sdp
            return sdp.replace("a=rtcp-mux\r\n", f"a=rtcp-mux\r\na=rtcp-fb:* trr-int {trr}\r\n")
        with AiortcWhipEndpoint(send_pli=False, answer_filter=declare) as ep:
            rc = vv.ReconnectOptions(retry_delay_s=0.5, disconnect_grace_s=0.5)
            s = vv.Stream(vv.Src.test(), vv.Sink.whip(ep.url()), vv.StreamOptions(reconnect=rc))
            mark = len(RECORDS.messages())
            error, _ = open_result(s)
            time.sleep(row["seconds"])
            ages = s.stats()["sinks"][0]["receiver_report_age_s"] if error is None else None
            s.close()
            out[row["name"]] = {
                "error": error, "sessions": len(ep.sessions), "last_report_age": ages,
                "declared": trr is None or f"trr-int {trr}" in ep.sessions[0].answer,
                "lost": [m for m in RECORDS.messages()[mark:] if m.startswith(LOSS_PREFIX)]}
    return out


def scenario_steady_loss(args):
    """Ordinary loss on every UDP packet (RTCP and ICE checks included) for a while: a receiver
    that still reports is never taken for gone."""
    with AiortcWhipEndpoint() as ep:
        s = vv.Stream(vv.Src.test(), vv.Sink.whip(ep.url()),
                      vv.StreamOptions(reconnect=vv.ReconnectOptions(retry_delay_s=0.5)))
        t0 = time.monotonic()
        error, _ = open_result(s)
        if error:
            return {"error": error, "logs": RECORDS.since(t0)}
        netns.loss(True, percent=args.get("percent", 10), all_udp=True)
        time.sleep(args["seconds"])
        netns.loss(False)
        frames = ep.frames(0)
        s.close()
        return {"error": None, "sessions": len(ep.sessions), "frames": frames,
                "logs": RECORDS.since(t0)}


def scenario_loss_with_plis(args):
    """Media loss with retransmissions flowing and a key-frame request every second: what
    stats() shows once a second, and the bitrate rule's lines."""
    with AiortcWhipEndpoint(pli_interval=1.0) as ep:
        s = vv.Stream(vv.Src.test(), vv.Sink.whip(ep.url()), vv.StreamOptions(bitrate=2000))
        t0 = time.monotonic()
        error, _ = open_result(s)
        if error:
            return {"error": error, "logs": RECORDS.since(t0)}
        time.sleep(2)
        netns.loss(True, percent=args.get("percent", 10))
        polls = []
        for _ in range(args.get("polls", 12)):
            time.sleep(1)
            whip = s.stats()["whip"]
            polls.append({"loss_pct": whip["loss_pct"], "pli_count": whip["pli_count"]})
        netns.loss(False)
        plis_sent = ep.plis_sent
        s.close()
        return {"error": None, "polls": polls, "plis_sent": plis_sent,
                "logs": RECORDS.since(t0)}


def scenario_aimd(args):
    bitrate = args.get("bitrate", 2000)
    with AiortcWhipEndpoint() as ep:
        s = vv.Stream(vv.Src.test(), vv.Sink.whip(ep.url()),
                      vv.StreamOptions(bitrate=bitrate, resolution=args.get("resolution")))
        t0 = time.monotonic()
        error, _ = open_result(s)
        if error:
            return {"error": error, "logs": RECORDS.since(t0)}
        time.sleep(args.get("clean_before", 4))
        netns.loss(True, percent=args.get("percent", 10))
        loss_on = time.monotonic() - t0
        time.sleep(args.get("loss_seconds", 10))
        netns.loss(False)
        loss_off = time.monotonic() - t0
        time.sleep(args.get("clean_after", 8))
        s.close()
        return {"error": None, "loss_on": loss_on, "loss_off": loss_off,
                "frames": ep.frames(), "logs": RECORDS.since(t0)}


# ---------------------------------------------------------------- TURN-only network

def scenario_turn(args):
    """Publishing where only relayed UDP gets through: the TURN server given as `ice_servers`
    ("sink"), named by the endpoint's Link headers ("links"), or not at all ("none")."""
    transport = args.get("transport", "udp")
    credentials = {k: args[k] for k in ("username", "password") if k in args}
    with TurnServer(**credentials) as turn, TurnOnly(turn) as network:
        given = args.get("given", "sink")
        links = [turn.link_header(transport)] if given == "links" else []
        with AiortcWhipEndpoint(link_headers=links) as ep:
            servers = ([vv.IceServer(turn.url(transport), turn.username, turn.password)]
                       if given == "sink" else None)
            s = vv.Stream(vv.Src.test(), vv.Sink.whip(ep.url(), token="pub-T0ken-xyz",
                                                      ice_servers=servers,
                                                      relay_only=args.get("relay_only", False)))
            t0 = time.monotonic()
            error, seconds = open_result(s)
            frames_ok = error is None and bool(
                wait_for(lambda: ep.sessions and ep.frames(-1) >= 30, 10))
            stats = s.stats()
            close_start = time.monotonic()
            s.close()
            return {"error": error, "open_seconds": seconds, "frames_ok": frames_ok,
                    "close_seconds": time.monotonic() - close_start,
                    "stats": stats, "dropped": network.dropped(),
                    "offer": ep.sessions[-1].offer if ep.sessions else "",
                    "trickled": ep.sessions[-1].remote_candidates if ep.sessions else [],
                    "password": turn.password, "logs": RECORDS.since(t0),
                    "dumps": dumps_text(),
                    "turn_log": turn.log_tail(args.get("log_chars", 4000))
                    if not frames_ok or args.get("keep_log") else ""}


def scenario_credential_echo(args):
    """An endpoint whose refusal repeats the TURN credential and the token."""
    with TurnServer() as turn, PlainWhipServer() as server:
        body = urllib.parse.quote(f"{turn.password} / pub-T0ken-xyz")
        sink = vv.Sink.whip(server.url(f"/reject/403?body={body}"), token="pub-T0ken-xyz",
                            ice_servers=[vv.IceServer(turn.url(), turn.username, turn.password)])
        s = vv.Stream(vv.Src.test(), sink)
        t0 = time.monotonic()
        error, _ = open_result(s)
        s.close()
        return {"error": error, "password": turn.password, "logs": RECORDS.since(t0),
                "dumps": dumps_text()}


if __name__ == "__main__":
    scenario = globals()["scenario_" + sys.argv[1]]
    res = scenario(json.loads(sys.argv[2]) if len(sys.argv) > 2 else {})
    sys.stdout.flush()
    print(json.dumps(res), flush=True)
