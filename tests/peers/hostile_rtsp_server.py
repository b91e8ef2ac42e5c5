"""A misbehaving RTSP server for tests: it answers a client's handshake properly, relays the RTP
packets that a sender (gst-launch-1.0) sends to MEDIA_PORT, and then misbehaves. Clients are
served one at a time.

Usage: hostile_rtsp_server.py PORT MEDIA_PORT MODE SECONDS

MODE (the first session that plays only; later sessions are served properly, so a reconnecting
client recovers):
  garbage  SECONDS after PLAY, writes random bytes on the RTSP connection, then goes on relaying
  close    SECONDS after PLAY, closes the RTSP connection and stops relaying

Media goes to the client over UDP (client_port) or, when the client asks for it (rtspt://),
interleaved on the RTSP connection. Plain Python, no GStreamer: runs under any python3.
"""
import os
import re
import select
import socket
import sys
import time

SDP = ("v=0\r\n"
       "o=- 1 1 IN IP4 127.0.0.1\r\n"
       "s=hostile\r\n"
       "c=IN IP4 127.0.0.1\r\n"
       "t=0 0\r\n"
       "m=video 0 RTP/AVP 96\r\n"
       "a=rtpmap:96 H264/90000\r\n"
       "a=control:stream=0\r\n")


class Client:
    def __init__(self, conn, media):
        self.conn = conn
        self.media = media  # UDP socket receiving the sender's RTP
        self.inbox = b""
        self.udp = None  # (socket, client address) for UDP transport
        self.interleaved = None  # RTP channel for TCP transport
        self.playing_since = None

    def reply(self, cseq, extra="", body=""):
        head = f"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\n{extra}"
        if body:
            head += f"Content-Length: {len(body)}\r\n"
        self.conn.sendall((head + "\r\n" + body).encode())

    def handle(self, request):
        lines = request.split("\r\n")
        method, url = lines[0].split(" ")[:2]
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        cseq = headers.get("cseq", "0")
        if method == "OPTIONS":
            self.reply(cseq, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n")
        elif method == "DESCRIBE":
            base = url if url.endswith("/") else url + "/"
            self.reply(cseq, f"Content-Base: {base}\r\nContent-Type: application/sdp\r\n", SDP)
        elif method == "SETUP":
            transport = headers.get("transport", "")
            ports = re.search(r"client_port=(\d+)", transport)
            if "RTP/AVP/TCP" in transport or not ports:
                channel = re.search(r"interleaved=(\d+)", transport)
                self.interleaved = int(channel.group(1)) if channel else 0
                answer = (f"RTP/AVP/TCP;unicast;interleaved={self.interleaved}-"
                          f"{self.interleaved + 1}")
            else:
                sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                sock.bind(("127.0.0.1", 0))
                self.udp = (sock, ("127.0.0.1", int(ports.group(1))))
                server_port = sock.getsockname()[1]
                answer = (f"RTP/AVP;unicast;client_port={ports.group(1)}-"
                          f"{int(ports.group(1)) + 1};server_port={server_port}-{server_port + 1}")
            self.reply(cseq, f"Transport: {answer}\r\nSession: 12345678;timeout=60\r\n")
        elif method == "PLAY":
            self.reply(cseq, "Session: 12345678\r\nRange: npt=0-\r\n")
            self.playing_since = time.monotonic()
        else:  # GET_PARAMETER keep-alives, TEARDOWN and anything else
            self.reply(cseq, "Session: 12345678\r\n")

    def read_requests(self):
        data = self.conn.recv(65536)
        if not data:
            return False
        self.inbox += data
        while True:
            if self.inbox.startswith(b"$"):  # the client's interleaved RTCP
                if len(self.inbox) < 4:
                    break
                size = 4 + int.from_bytes(self.inbox[2:4], "big")
                if len(self.inbox) < size:
                    break
                self.inbox = self.inbox[size:]
                continue
            end = self.inbox.find(b"\r\n\r\n")
            if end < 0:
                break
            head = self.inbox[:end].decode(errors="replace")
            length = re.search(r"(?i)content-length:\s*(\d+)", head)
            total = end + 4 + (int(length.group(1)) if length else 0)
            if len(self.inbox) < total:
                break
            self.inbox = self.inbox[total:]
            self.handle(head)
        return True

    def relay(self, packet):
        if self.playing_since is None:
            return
        if self.udp:
            self.udp[0].sendto(packet, self.udp[1])
        elif self.interleaved is not None:
            self.conn.sendall(b"$" + bytes([self.interleaved]) + len(packet).to_bytes(2, "big") +
                              packet)


def serve(conn, media, mode, seconds):
    """One client's session; returns when the client or the server ends it, telling whether it
    misbehaved."""
    client = Client(conn, media)
    misbehaved = False
    try:
        while True:
            ready, _, _ = select.select([conn, media], [], [], 0.05)
            if conn in ready and not client.read_requests():
                return misbehaved  # the client went away
            if media in ready:
                client.relay(media.recv(65536))
            if (mode != "none" and not misbehaved and client.playing_since is not None
                    and time.monotonic() - client.playing_since >= seconds):
                misbehaved = True
                if mode == "garbage":
                    conn.sendall(os.urandom(8192))
                else:
                    return True  # close: the connection and the media end here
    except OSError:
        return misbehaved  # the client reset the connection
    finally:
        conn.close()
        if client.udp:
            client.udp[0].close()


def main():
    port, media_port, mode, seconds = (int(sys.argv[1]), int(sys.argv[2]), sys.argv[3],
                                       float(sys.argv[4]))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(4)
    media = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    media.bind(("127.0.0.1", media_port))
    # Only the first session that plays misbehaves (connections that only probe the port do
    # not count): a client that reconnects is served properly.
    while True:
        conn, _ = listener.accept()
        if serve(conn, media, mode, seconds):
            mode = "none"


if __name__ == "__main__":
    main()
