"""coturn as a TURN server, and a network where only relayed UDP gets through.

`TurnServer` starts Debian's `turnserver` in the foreground (never as a daemon) from a private
config: one static long-term user, a listening port (TURN over UDP and TCP), a TLS port with a
self-signed certificate made for the run (TURN over TLS), a small relay port range on a namespace
address, no DTLS, no CLI, its database in the config folder. It dies with the process that started
it (see peer_process.py).

`TurnOnly` adds nftables rules to the current namespace that drop every UDP packet except those
to or from the TURN port and the relay range: publisher and receiver can then meet only through
the relay. TCP (HTTP, TURN over TCP) goes on. The rules sit on the input hook, as a network
dropping packets would (an output drop fails the sender's sendto() instead).

    with TurnServer() as turn, TurnOnly(turn):
        ...  # only turn.url("udp") / turn.url("tcp") with turn.username / turn.password connect

Use them only inside a namespace made by netns.py.
"""
import os
import shutil
import socket
import subprocess
import tempfile
import time

from peer_process import PeerProcess

TURNSERVER = "/usr/bin/turnserver"
HOST = "10.99.0.2"              # a namespace address (see netns.ADDRESSES)
PORT = 3478
TLS_PORT = 5349
RELAY_PORTS = (15000, 15099)    # outside the ephemeral range, so no peer's own socket matches
# Characters that must be percent-encoded in a URI's user information, on both sides of ':'.
USERNAME = "pub@vv/1%x"
PASSWORD = "p:w@d/Sekr1t"
REALM = "vantrel.test"

_CONFIG = """listening-ip={host}
relay-ip={host}
listening-port={port}
tls-listening-port={tls_port}
cert={folder}/cert.pem
pkey={folder}/key.pem
min-port={min_port}
max-port={max_port}
realm={realm}
lt-cred-mech
fingerprint
user={user}:{password}
userdb={folder}/turndb
pidfile={folder}/turnserver.pid
no-dtls
no-cli
no-multicast-peers
log-file=stdout
simple-log
verbose
"""


class TurnServer:
    """A private coturn in the current namespace. Context manager."""

    def __init__(self, host=HOST, port=PORT, relay_ports=RELAY_PORTS, username=USERNAME,
                 password=PASSWORD, ready_timeout=10):
        self.host = host
        self.port = port
        self.relay_ports = relay_ports
        self.username = username
        self.password = password
        self.ready_timeout = ready_timeout
        self.process = None
        self._folder = None

    def url(self, transport="udp"):
        """The server's URL for `transport`: "udp", "tcp" or "tls"."""
        if transport == "tls":
            return f"turns:{self.host}:{TLS_PORT}?transport=tcp"
        return f"turn:{self.host}:{self.port}?transport={transport}"

    def link_header(self, transport="udp"):
        """The Link header value a WHIP endpoint names this server with."""
        def quoted(text):
            return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'
        return (f"<{self.url(transport)}>; rel=\"ice-server\"; username={quoted(self.username)}; "
                f"credential={quoted(self.password)}; credential-type=\"password\"")

    def log_tail(self, chars=4000):
        return self.process.log_tail(chars) if self.process else ""

    def __enter__(self):
        self._folder = tempfile.mkdtemp(prefix="vv-turn-")
        try:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                            "-subj", "/CN=turn.vantrel.test", "-days", "1",
                            "-keyout", os.path.join(self._folder, "key.pem"),
                            "-out", os.path.join(self._folder, "cert.pem")],
                           check=True, capture_output=True, timeout=30)
            conf = os.path.join(self._folder, "turnserver.conf")
            with open(conf, "w", encoding="utf-8") as f:
                f.write(_CONFIG.format(host=self.host, port=self.port, tls_port=TLS_PORT,
                                       min_port=self.relay_ports[0],
                                       max_port=self.relay_ports[1], realm=REALM,
                                       user=self.username, password=self.password,
                                       folder=self._folder))
            self.process = PeerProcess([TURNSERVER, "-c", conf],
                                       os.path.join(self._folder, "turnserver.log"))
            self._wait_ready()
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        if self.process:
            self.process.stop()
        if self._folder:
            shutil.rmtree(self._folder, ignore_errors=True)

    def _wait_ready(self):
        # Ready once its TCP listener takes connections (it opens UDP and TCP together).
        deadline = time.monotonic() + self.ready_timeout
        while time.monotonic() < deadline:
            if not self.process.alive():
                raise RuntimeError(f"turnserver exited:\n{self.log_tail()}")
            try:
                with socket.create_connection((self.host, self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"turnserver not ready after {self.ready_timeout}s:\n{self.log_tail()}")


TABLE = "vvturnonly"


class TurnOnly:
    """Drops all UDP but the TURN server's port and relay range while active. Context manager."""

    def __init__(self, turn):
        self.turn = turn

    def rules(self):
        low, high = self.turn.relay_ports
        allowed = f"{{ {self.turn.port}, {low}-{high} }}"
        return [f"add table inet {TABLE}",
                f"add chain inet {TABLE} in {{ type filter hook input priority 0; }}",
                f"add rule inet {TABLE} in udp dport {allowed} accept",
                f"add rule inet {TABLE} in udp sport {allowed} accept",
                f"add rule inet {TABLE} in meta l4proto udp counter drop"]

    def dropped(self):
        """Packets the drop rule has matched so far."""
        out = subprocess.run(["nft", "list", "table", "inet", TABLE], capture_output=True,
                             text=True, timeout=10).stdout
        for line in out.splitlines():
            if "counter packets" in line and "drop" in line:
                return int(line.split("counter packets")[1].split()[0])
        return 0

    def __enter__(self):
        subprocess.run(["nft", "-f", "-"], input="\n".join(self.rules()) + "\n", text=True,
                       check=True, capture_output=True, timeout=10)
        return self

    def __exit__(self, *exc):
        subprocess.run(["nft", "delete", "table", "inet", TABLE], capture_output=True, timeout=10)
