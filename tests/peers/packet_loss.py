"""Packet loss towards one receiver, with nftables inside the current network namespace.

The rule drops `percent` % of the large UDP packets (media; ICE checks and most RTCP are small)
arriving for the given address and destination ports, so that only a publisher's media to that
receiver is hit, not what the receiver forwards to its subscribers. It sits on the input hook:
a drop on the output hook would fail the sender's sendto() with EPERM, which real loss never does.

    with PacketLoss(10, address="10.99.0.2", ports=(20000, 20999)):
        ...  # one packet in ten to Janus's media ports is dropped

Call it only inside a namespace made for the test (see netns.py).
"""
import subprocess

TABLE = "vvpeerloss"


def _nft(*commands):
    subprocess.run(["nft", "-f", "-"], input="\n".join(commands) + "\n", text=True, check=True,
                   capture_output=True, timeout=10)


def loss_rule(percent, address=None, ports=None, min_length=300):
    """The nft rule text (without table and chain) for the given drop."""
    if not 0 < percent <= 100:
        raise ValueError(f"percent must be in (0, 100], not {percent}")
    match = ["meta l4proto udp"]
    if address:
        match.append(f"ip daddr {address}")
    if ports:
        low, high = ports if isinstance(ports, (tuple, list)) else (ports, ports)
        match.append(f"udp dport {low}-{high}" if low != high else f"udp dport {low}")
    match.append(f"meta length gt {min_length}")
    # numgen draws 0..9999 per packet: percent with two decimals.
    share = int(round(percent * 100))
    return " ".join(match) + f" numgen random mod 10000 lt {share} counter drop"


class PacketLoss:
    """Drops a share of the packets to a receiver while active (context manager or on/off)."""

    def __init__(self, percent, address=None, ports=None):
        self.rule = loss_rule(percent, address, ports)
        self.active = False

    def on(self):
        if not self.active:
            _nft(f"add table inet {TABLE}",
                 f"add chain inet {TABLE} in {{ type filter hook input priority 0; }}",
                 f"add rule inet {TABLE} in {self.rule}")
            self.active = True

    def off(self):
        if self.active:
            _nft(f"delete table inet {TABLE}")
            self.active = False

    def dropped(self):
        """Packets dropped so far by the rule (read from a counter on it)."""
        out = subprocess.run(["nft", "list", "table", "inet", TABLE], capture_output=True,
                             text=True, timeout=10)
        for word, nxt in zip(out.stdout.split(), out.stdout.split()[1:]):
            if word == "packets":
                return int(nxt)
        return 0

    def __enter__(self):
        self.on()
        return self

    def __exit__(self, *exc):
        self.off()
