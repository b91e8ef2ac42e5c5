"""A plain HTTP endpoint (standard library only) that plays a WHIP server's failure modes.

Paths, for POST:
  /reject/<code>[?body=<text>]   answers <code> with that body
  /truncated/<code>              announces a 100-byte body, sends 10 bytes and closes
  /echo-auth                     403 whose body repeats the bearer token
  /empty                         201 with an empty body
  /notsdp                        201 with a body that is not SDP
  /redirect/<n>                  307 to /redirect/<n-1>, and /redirect/0 answers 403 "redirected"
  /loop                          307 to itself
  /silent                        reads the request and never answers
  /created                       201 with Location: /session/<id> and a small body
  /created-abs                   201 with an absolute Location on this server
  /created-at?location=<url>     201 with that Location and a body that is not SDP (the
                                 negotiation fails after the server created its session)
  /redirect-to?to=<url>          307 to that URL (on another origin, say)
For DELETE: /session/<id> answers 200; /session/slow-<id> waits 5 s first.
GET (or POST) /_requests returns every recorded request as JSON (method, path, client port,
headers, body). Connections are kept open between requests (HTTP/1.1).

Run as a program it prints "PORT <n>" and serves until killed.
"""
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class _Handler(BaseHTTPRequestHandler):
    server_version = "plain-whip/1"
    protocol_version = "HTTP/1.1"  # connections stay open between requests, as servers keep them

    def log_message(self, *args):  # quiet
        pass

    def _record(self, body):
        self.server.requests.append({
            "method": self.command, "path": self.path, "port": self.client_address[1],
            "headers": {k: v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace")})

    def _reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/_requests":
            self._reply(200, json.dumps(self.server.requests).encode(),
                        [("Content-Type", "application/json")])
        else:
            self._reply(404)

    def do_DELETE(self):
        self._record(b"")
        if self.path.startswith("/session/slow-"):
            self.server.stopping.wait(5)
        self._reply(200)

    def do_PATCH(self):  # recorded, and refused: this server takes no trickled candidates
        length = int(self.headers.get("Content-Length") or 0)
        self._record(self.rfile.read(length) if length else b"")
        self._reply(405, headers=[("Allow", "POST, DELETE")])

    def do_POST(self):
        if self.path == "/_requests":
            return self.do_GET()
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self._record(body)
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        query = urllib.parse.parse_qs(url.query)
        head = parts[0]
        if head == "reject":
            text = query.get("body", [""])[0].encode()
            self._reply(int(parts[1]), text, [("Content-Type", "text/plain; charset=utf-8")])
        elif head == "truncated":
            self.send_response(int(parts[1]))
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
        elif head == "echo-auth":
            token = (self.headers.get("Authorization") or "").removeprefix("Bearer ")
            self._reply(403, f"bad token {token}".encode())
        elif head == "empty":
            self._reply(201, b"", [("Content-Type", "application/sdp")])
        elif head == "notsdp":
            self._reply(201, b"<html>hello</html>", [("Content-Type", "text/html")])
        elif head == "redirect":
            n = int(parts[1])
            if n == 0:
                self._reply(403, b"redirected")
            else:
                self._reply(307, headers=[("Location", f"/redirect/{n - 1}")])
        elif head == "loop":
            self._reply(307, headers=[("Location", "/loop")])
        elif head == "silent":
            self.server.stopping.wait(60)
        elif head == "created":
            self._reply(201, b"x", [("Location", "../session/abc"),
                                    ("Content-Type", "application/sdp")])
        elif head == "created-at":
            self._reply(201, b"not an answer", [("Location", query["location"][0]),
                                                ("Content-Type", "application/sdp")])
        elif head == "redirect-to":
            self._reply(307, headers=[("Location", query["to"][0])])
        elif head == "created-abs":
            host, port = self.server.server_address[:2]
            self._reply(201, b"x", [("Location", f"http://{host}:{port}/session/slow-1")])
        else:
            self._reply(404)


class PlainWhipServer:
    """The endpoint on 127.0.0.1 in a background thread; `requests` lists what arrived."""

    def __init__(self, host="127.0.0.1", port=0, ssl_context=None):
        self.httpd = ThreadingHTTPServer((host, port), _Handler)
        self.scheme = "http"
        if ssl_context is not None:  # https, with the context's certificate
            self.httpd.socket = ssl_context.wrap_socket(self.httpd.socket, server_side=True)
            self.scheme = "https"
        self.httpd.daemon_threads = True
        self.httpd.requests = []
        self.httpd.stopping = threading.Event()
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    @property
    def requests(self):
        return self.httpd.requests

    def url(self, path):
        host, port = self.httpd.server_address[:2]
        return f"{self.scheme}://{host}:{port}{path}"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()


if __name__ == "__main__":
    server = PlainWhipServer(port=int(sys.argv[1]) if len(sys.argv) > 1 else 0)
    with server:
        print("PORT", server.httpd.server_address[1], flush=True)
        try:
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            pass
