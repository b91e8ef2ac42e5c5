"""An RTSP camera published over WHIP and recorded to a file at the same time.

    python examples/rtsp_to_whip.py RTSP_URL WHIP_URL [TOKEN] [seconds]

Without URLs it starts local peers: an RTSP server playing a test pattern (Debian's python3
with GstRtspServer) and a WHIP receiver (aiortc, as in tests/peers). WebRTC needs a network
interface besides loopback for its ICE candidates.
"""
import os
import socket
import subprocess
import sys
import time

import vantrel_video as vv

HERE = os.path.dirname(os.path.abspath(__file__))

RTSP_SERVER = """
import sys, gi
gi.require_version('Gst', '1.0'); gi.require_version('GstRtspServer', '1.0')
from gi.repository import Gst, GstRtspServer, GLib
Gst.init(None)
server = GstRtspServer.RTSPServer(); server.set_service(sys.argv[1])
factory = GstRtspServer.RTSPMediaFactory(); factory.set_shared(True)
factory.set_launch('( videotestsrc is-live=true ! video/x-raw,width=640,height=360 ! '
                   'x264enc tune=zerolatency key-int-max=30 ! rtph264pay name=pay0 pt=96 )')
server.get_mount_points().add_factory('/camera', factory); server.attach(None)
GLib.MainLoop().run()
"""


def local_rtsp_server():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = subprocess.Popen(["/usr/bin/python3", "-c", RTSP_SERVER, str(port)])
    for _ in range(100):
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return proc, f"rtsp://127.0.0.1:{port}/camera"
        time.sleep(0.1)
    proc.kill()
    raise RuntimeError("the local RTSP server did not start")


def main(rtsp_url=None, whip_url=None, token=None, seconds=5.0, location="camera.mp4"):
    peers = []
    receiver = None
    try:
        if rtsp_url is None:
            proc, rtsp_url = local_rtsp_server()
            peers.append(proc)
        if whip_url is None:
            sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers"))
            from aiortc_whip_endpoint import AiortcWhipEndpoint
            receiver = AiortcWhipEndpoint().__enter__()
            whip_url = receiver.url()
        sinks = [vv.Sink.whip(whip_url, token=token), vv.Sink.file(location)]
        options = vv.StreamOptions(bitrate=2000, reconnect=vv.ReconnectOptions(retry_delay_s=1))
        with vv.Stream(vv.Src.rtsp(rtsp_url), sinks, options) as stream:
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                time.sleep(1)
                whip = stream.stats()["whip"]
                if whip:
                    print(f"WHIP: target {whip['target_kbps']} kbit/s, actual "
                          f"{whip['actual_kbps']} kbit/s, rtt {whip['rtt_ms']:.1f} ms, "
                          f"loss {whip['loss_pct']:.1f} %")
        if receiver is not None:
            print(f"the local receiver decoded {receiver.frames(0)} frames")
        print("recorded", location)
        return 0
    finally:
        if receiver is not None:
            receiver.__exit__(None, None, None)
        for p in peers:
            p.terminate()
            p.wait(5)


if __name__ == "__main__":
    args = sys.argv[1:]
    urls = args[:3] if len(args) >= 2 else []
    rest = [float(a) for a in args[len(urls):len(urls) + 1]]
    sys.exit(main(*urls, *rest) if urls else main(None, None, None, *rest))
