"""WHIP sessions against misbehaving endpoints, run inside a private network namespace (see
netns.py): tokens that redaction must not trip over, session URLs on other origins, sessions
abandoned after the server said 2xx, a refusing endpoint under a retry limit, a first frame that
comes late, and open() cancelled by close() or Ctrl+C.

Usage: whip_session_scenarios.py <scenario> <json args>. Each scenario prints one JSON object.
"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import vantrel_video as vv

import netns
from aiortc_whip_endpoint import AiortcWhipEndpoint
from helpers import free_port, wait_for
from plain_whip_server import PlainWhipServer
from whip_scenarios import RECORDS, open_result

# A live H.264 RTP sender for the UDP source.
RTP_SENDER = ("videotestsrc is-live=true ! "
              "video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! "
              "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 ! "
              "rtph264pay pt=96 config-interval=-1 ! udpsink host=127.0.0.1 port={port}")


def requests_of(server, method=None):
    return [r for r in server.requests if method is None or r["method"] == method]


def scenario_redaction(args):
    """Tokens that occur inside "[redacted]" against an endpoint answering 403 "denied"."""
    out = {}
    with PlainWhipServer() as server:
        for token in args["tokens"]:
            s = vv.Stream(vv.Src.test(), vv.Sink.whip(server.url("/reject/403?body=denied"),
                                                      token=token))
            error, seconds = open_result(s)
            s.close()
            out[token] = {"error": error, "seconds": seconds}
    return out


def scenario_token_origins(args):
    """Where the token goes: the endpoint on 127.0.0.1, another origin on the namespace's own
    address (another host) and on another port of 127.0.0.1."""
    token = args["token"]
    with PlainWhipServer() as home, PlainWhipServer(host=netns.ADDRESSES[1]) as other_host, \
            PlainWhipServer() as other_port:
        q = urllib.parse.quote
        cases = {
            # The session URL on another host, and on another port of the same host.
            "location_other_host": home.url("/created-at?location=" +
                                            q(other_host.url("/session/1"))),
            "location_other_port": home.url("/created-at?location=" +
                                            q(other_port.url("/session/2"))),
            # The POST redirected to another host, which creates the session there.
            "redirect_other_host": home.url("/redirect-to?to=" + q(other_host.url(
                "/created-at?location=/session/3"))),
            # A session URL on the endpoint's own origin keeps the token.
            "location_same_origin": home.url("/created-at?location=/session/4"),
        }
        out = {}
        for name, url in cases.items():
            marks = [len(x.requests) for x in (home, other_host, other_port)]
            s = vv.Stream(vv.Src.test(), vv.Sink.whip(url, token=token))
            error, _ = open_result(s)
            s.close()
            out[name] = {"error": error, "requests": {
                label: x.requests[m:] for label, x, m in zip(
                    ("home", "other_host", "other_port"), (home, other_host, other_port), marks)}}
        return out


SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def trust_test_ca(directory):
    """A CA and a certificate for 127.0.0.1 signed by it; the CA replaces the system's trusted
    bundle in this private mount namespace, so the HTTP client verifies the server as it would a
    real one. Returns an SSL context for the server."""
    import datetime
    import ipaddress
    import ssl

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    def name(text):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = (x509.CertificateBuilder().subject_name(name("vv test CA")).issuer_name(name("vv test CA"))
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(name("127.0.0.1")).issuer_name(ca.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName(
                [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    pem = serialization.Encoding.PEM
    paths = {n: os.path.join(directory, n) for n in ("ca.pem", "cert.pem", "key.pem")}
    with open(paths["ca.pem"], "wb") as f:
        f.write(ca.public_bytes(pem))
    with open(paths["cert.pem"], "wb") as f:
        f.write(cert.public_bytes(pem))
    with open(paths["key.pem"], "wb") as f:
        f.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    subprocess.run(["mount", "--bind", paths["ca.pem"], SYSTEM_CA_BUNDLE], check=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(paths["cert.pem"], paths["key.pem"])
    return context


def scenario_https_origins(args):
    """An https endpoint: a session URL on plain http, and a redirect to plain http."""
    token = args["token"]
    context = trust_test_ca(tempfile.mkdtemp(prefix="vv-ca-"))
    with PlainWhipServer(ssl_context=context) as home, PlainWhipServer() as plain:
        q = urllib.parse.quote
        cases = {
            "location_http": home.url("/created-at?location=" + q(plain.url("/session/5"))),
            "redirect_to_http": home.url("/redirect-to?to=" + q(plain.url(
                "/created-at?location=/session/6"))),
            "location_same_origin": home.url("/created-at?location=/session/7"),
        }
        out = {}
        for case, url in cases.items():
            marks = (len(home.requests), len(plain.requests))
            s = vv.Stream(vv.Src.test(), vv.Sink.whip(url, token=token))
            error, _ = open_result(s)
            s.close()
            out[case] = {"error": error, "home": home.requests[marks[0]:],
                         "plain": plain.requests[marks[1]:]}
        return out


def scenario_session_after_2xx(args):
    """Every way a negotiation can end after the server created its session."""
    case = args["case"]
    if case == "answer_not_sdp":
        with PlainWhipServer() as server:
            s = vv.Stream(vv.Src.test(), vv.Sink.whip(server.url(
                "/created-at?location=/session/77"), token="tok"))
            error, seconds = open_result(s)
            s.close()
            time.sleep(0.5)  # a second DELETE would come now
            deletes = requests_of(server, "DELETE")
            return {"error": error, "seconds": seconds, "deletes": [d["path"] for d in deletes]}

    if case == "delete_syn_lost":
        # The server closes every connection after its reply, so close() needs a new one for the
        # DELETE, and that connection's first SYN is lost.
        with AiortcWhipEndpoint(close_connections=True) as ep:
            s = vv.Stream(vv.Src.test(), vv.Sink.whip(ep.url()))
            error, _ = open_result(s)
            lifter = netns.drop_first_syn(ep.port)
            close_seconds = timed(s.close)
            lifter.join()
            time.sleep(0.5)
            return {"error": error, "close_seconds": close_seconds, "syn_dropped": lifter.dropped,
                    "deletes": [x.deletes for x in ep.sessions]}

    def bad_fingerprint(sdp):
        # Somebody else's certificate: the handshake completes, the check after it must not.
        return "\r\n".join(("a=fingerprint:sha-256 " + ":".join(["AB"] * 32))
                           if line.startswith("a=fingerprint:") else line
                           for line in sdp.split("\r\n"))

    def declined(sdp):
        return re.sub(r"m=video \d+ ", "m=video 0 ", sdp)

    def bad_ice_password(sdp):
        # Every connectivity check fails its integrity check: ICE, then the connection, fail.
        return "\r\n".join("a=ice-pwd:" + "x" * 24 if line.startswith("a=ice-pwd:") else line
                           for line in sdp.split("\r\n"))

    filters = {"certificate_mismatch": bad_fingerprint, "peer_connection_failed": bad_ice_password,
               "answer_declines": declined, "close_during_connection": None}
    with AiortcWhipEndpoint(answer_filter=filters[case]) as ep:
        s = vv.Stream(vv.Src.test(), vv.Sink.whip(ep.url()))
        result = {}
        if case == "close_during_connection":
            # No connectivity check gets through: the connection wait goes on until close().
            netns.drop_udp(True)
            closer = threading.Timer(args.get("close_after", 2.0), lambda: result.update(
                close_seconds=timed(s.close)))
            closer.start()
            result["error"], result["seconds"] = open_result(s)
            closer.join()
            netns.drop_udp(False)
        else:
            result["error"], result["seconds"] = open_result(s)
            s.close()
        time.sleep(0.5)
        result["deletes"] = [x.deletes for x in ep.sessions]
        result["rtp_packets"] = [x.rtp_packets for x in ep.sessions]
        result["frames"] = [x.frames for x in ep.sessions]
        return result


def _lines(sdp):
    return sdp.split("\r\n")


def _with_fingerprint_before(line):
    def edit(sdp):
        out = []
        for x in _lines(sdp):
            if x.startswith("a=fingerprint:"):
                out.append(line)
            out.append(x)
        return "\r\n".join(out)
    return edit


def _renumbered(sdp):
    # H.264 96 -> 100 and its retransmissions 97 -> 101, as a receiver may number them.
    sdp = re.sub(r"(m=video \d+ \S+) 96 97", r"\1 100 101", sdp)
    for old, new in (("96", "100"), ("97", "101")):
        sdp = re.sub(rf"a=(rtpmap|fmtp|rtcp-fb):{old}\b", rf"a=\1:{new}", sdp)
    return sdp.replace("apt=96", "apt=100")


def _abs_capture_time_as(ident):
    def edit(sdp):
        out = [x for x in _lines(sdp) if not re.match(rf"a=extmap:{ident}\b", x)]
        at = next(i for i, x in enumerate(out) if x.startswith("a=mid:"))
        out.insert(at + 1, f"a=extmap:{ident} http://www.webrtc.org/experiments/rtp-hdrext/"
                   "abs-capture-time")
        return "\r\n".join(out)
    return edit


def _without_rtx(sdp):
    # Declines the retransmission format but keeps asking for retransmissions.
    rtx = re.findall(r"a=rtpmap:(\d+) rtx/", sdp)
    for pt in rtx:
        sdp = re.sub(rf"(m=video \d+ \S+(?: \d+)*?) {pt}\b", r"\1", sdp)
        sdp = "\r\n".join(x for x in _lines(sdp) if not re.match(rf"a=(rtpmap|fmtp):{pt} ", x))
    return sdp


ANSWER_SHAPES = {
    "plain": {},
    # Several fingerprints: a hash we do not support first, or another certificate's first.
    "sha224_first": {"answer_filter": _with_fingerprint_before(
        "a=fingerprint:sha-224 " + ":".join(["0A"] * 28))},
    "other_certificate_first": {"answer_filter": _with_fingerprint_before(
        "a=fingerprint:sha-256 " + ":".join(["AB"] * 32))},
    "renumbered": {"answer_filter": _renumbered},
    "abs_capture_time_as_id_1": {"answer_filter": _abs_capture_time_as(1)},
    "no_location": {"location": False},
    "declines_rtx": {"answer_filter": _without_rtx},
}


def scenario_answer_shapes(args):
    """One publisher per shape of answer: what the receiver got, and what open() said."""
    out = {}
    for name in args["shapes"]:
        with AiortcWhipEndpoint(**ANSWER_SHAPES[name]) as ep:
            mark = len(RECORDS.messages())
            s = vv.Stream(vv.Src.test(), vv.Sink.whip(ep.url()))
            error, _ = open_result(s)
            if error is None:
                wait_for(lambda: ep.frames() > 30, 10)
            s.close()
            session = ep.sessions[-1] if ep.sessions else None
            declared = sorted(int(m) for m in re.findall(r"a=extmap:(\d+)",
                                                         session.answer if session else ""))
            out[name] = {"error": error, "frames": session.frames if session else 0,
                         "rtp_packets": session.rtp_packets if session else 0,
                         "payload_types": sorted(session.payload_types) if session else [],
                         "extension_ids": session.extension_ids if session else [],
                         "declared_ids": declared, "deletes": session.deletes if session else 0,
                         "warnings": [m for m in RECORDS.messages()[mark:]
                                      if m.startswith("[WHIP] the server")],
                         "nack_warnings": [m for m in RECORDS.messages()[mark:]
                                           if m.startswith("[WHIP] the receiver asks")],
                         "rtx_in_answer": " rtx/" in (session.answer if session else "")}
    return out


def timed(fn):
    t0 = time.monotonic()
    fn()
    return time.monotonic() - t0


def scenario_app_source_refused(args):
    """Frames from Python, a WHIP endpoint that always refuses, and a retry limit."""
    with PlainWhipServer() as server:
        opts = vv.StreamOptions(reconnect=vv.ReconnectOptions(
            retry_delay_s=0.3, max_retries=args["max_retries"]))
        s = vv.Stream(vv.Src.app(320, 240), vv.Sink.whip(server.url("/reject/403?body=no")), opts)
        s.open()
        frame = bytes(320 * 240 * 3)
        stop = threading.Event()

        def feed():
            while not stop.is_set():
                s.send_frame(frame)
                time.sleep(1 / 30)

        feeder = threading.Thread(target=feed)
        feeder.start()
        t0 = time.monotonic()
        run_error = None
        try:
            s.run(seconds=args.get("run_seconds", 30))  # returns when the stream gives up
        except RuntimeError as e:
            run_error = str(e)
        run_seconds = time.monotonic() - t0
        stop.set()
        feeder.join()
        close_error = None
        try:
            s.close()
        except RuntimeError as e:
            close_error = str(e)
        return {"posts": len(requests_of(server, "POST")), "run_error": run_error,
                "run_seconds": run_seconds, "close_error": close_error,
                "logs": RECORDS.since(t0)}


def scenario_late_first_frame(args):
    """The source's first frame comes seconds after open(): the offer waits for it."""
    delay = args["delay"]
    with AiortcWhipEndpoint() as ep:
        sender = None
        if args["source"] == "app":
            s = vv.Stream(vv.Src.app(320, 240), vv.Sink.whip(ep.url()))
            error, _ = open_result(s)
            stop = threading.Event()

            def feed():
                if stop.wait(delay):
                    return
                frame = bytes(320 * 240 * 3)
                while not stop.is_set():
                    s.send_frame(frame)
                    time.sleep(1 / 30)

            feeder = threading.Thread(target=feed)
            feeder.start()
        else:
            port = free_port()
            s = vv.Stream(vv.Src.udp_rtp(port), vv.Sink.whip(ep.url()))

            def start_sender():
                nonlocal sender
                sender = subprocess.Popen(["gst-launch-1.0", "-q"] +
                                          RTP_SENDER.format(port=port).split(),
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

            timer = threading.Timer(delay, start_sender)
            timer.start()
            error, _ = open_result(s)  # blocks until connected
            timer.join()
        decoded = error is None and bool(wait_for(lambda: ep.frames(0) >= 30, 30))
        if args["source"] == "app":
            stop.set()
            feeder.join()
        s.close()
        if sender:
            sender.terminate()
            sender.wait(5)
        return {"error": error, "decoded": decoded, "sessions": len(ep.sessions)}


def scenario_open_cancelled(args):
    """close() from another thread, or Ctrl+C, while open() waits for a slow endpoint."""
    with AiortcWhipEndpoint(answer_delay=3.0) as ep:
        s = vv.Stream(vv.Src.test(), vv.Sink.whip(ep.url()))
        out = {}
        if args["by"] == "close":
            closer = threading.Timer(1.0, lambda: out.update(close_seconds=timed(s.close)))
            closer.start()
            t0 = time.monotonic()
            out["error"], _ = open_result(s)
            out["open_seconds"] = time.monotonic() - t0
            closer.join()
        else:
            threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
            t0 = time.monotonic()
            try:
                s.open()
                out["error"] = None
            except KeyboardInterrupt:
                out["error"] = "KeyboardInterrupt"
            out["open_seconds"] = time.monotonic() - t0
        # Nothing may publish afterwards: the late answer finds no one, no frame is decoded.
        time.sleep(4.0)
        out["frames"] = sum(x.frames for x in ep.sessions)
        out["threads"] = threading.active_count()
        out["native_threads"] = len(os.listdir("/proc/self/task"))
        try:
            s.close()
            out["second_close"] = None
        except RuntimeError as e:
            out["second_close"] = str(e)
        return out


def scenario_file_and_whip(args):
    """A file and a WHIP sink: close() waits for the file alone."""
    path = os.path.join(tempfile.mkdtemp(prefix="vv-file-whip-"), "out.mov")
    with AiortcWhipEndpoint() as ep:
        s = vv.Stream(vv.Src.test(), [vv.Sink.file(path), vv.Sink.whip(ep.url())])
        error, _ = open_result(s)
        time.sleep(args.get("seconds", 2.0))
        close_seconds = timed(s.close)
        probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path],
                               capture_output=True, text=True, timeout=60)
        return {"error": error, "close_seconds": close_seconds, "probe_rc": probe.returncode,
                "frames": probe.stdout.strip(), "probe_err": probe.stderr[-500:]}


def scenario_close_on_media_path(args):
    """close() while the server keeps the session despite the DELETE: the receiver learns of the
    end from the media path (the BYE ends its track)."""
    with AiortcWhipEndpoint(ignore_delete=True) as ep:
        s = vv.Stream(vv.Src.test(), vv.Sink.whip(ep.url()))
        error, _ = open_result(s)
        if error:
            return {"error": error}
        frames_ok = bool(wait_for(lambda: ep.frames() > 30, 10))
        closed_at = time.monotonic()
        s.close()
        session = ep.sessions[-1]
        wait_for(lambda: session.track_ended_at is not None, 3.0)
        return {"error": None, "frames_ok": frames_ok, "deletes": session.deletes,
                "track_ended_after": (session.track_ended_at - closed_at
                                      if session.track_ended_at else None),
                "ending": [m for m in RECORDS.messages() if "on the media path" in m]}



def scenario_loss_recovery(args):
    """Media loss for a while against receivers that take or decline the retransmission
    stream: frames the receiver decoded meanwhile, and what the publisher said."""
    out = {}
    for name in args["shapes"]:
        with AiortcWhipEndpoint(**ANSWER_SHAPES[name]) as ep:
            mark = len(RECORDS.messages())
            s = vv.Stream(vv.Src.test(), vv.Sink.whip(ep.url()), vv.StreamOptions(bitrate=2000))
            error, _ = open_result(s)
            if error is not None:
                out[name] = {"error": error}
                continue
            time.sleep(1)
            before = ep.frames(0)
            netns.loss(True, percent=args.get("percent", 10))
            time.sleep(args["seconds"])
            netns.loss(False)
            decoded = ep.frames(0) - before
            s.close()
            out[name] = {"error": None, "decoded": decoded,
                         "logs": [m for m in RECORDS.messages()[mark:]
                                  if "sent again" in m]}
    return out


if __name__ == "__main__":
    scenario = globals()["scenario_" + sys.argv[1]]
    res = scenario(json.loads(sys.argv[2]) if len(sys.argv) > 2 else {})
    sys.stdout.flush()
    print(json.dumps(res), flush=True)

