"""Private network namespaces for WebRTC tests.

The ICE agent binds to real interfaces and offers no loopback candidate while another
interface is up, so WebRTC peers meet inside a namespace the test run creates itself: `lo` up
plus a veth pair whose two addresses exist only there. Nothing can leave the namespace.
A scenario script runs in a child process inside it and prints one JSON object as its last line.
"""
import functools
import json
import os
import subprocess
import sys
import threading
import time

ADDRESSES = ("10.99.0.1", "10.99.0.2")

PROLOGUE = (
    "set -e; ip link set lo up; "
    "ip link add vv0 type veth peer name vv1; "
    f"ip addr add {ADDRESSES[0]}/24 dev vv0; ip addr add {ADDRESSES[1]}/24 dev vv1; "
    "ip link set vv0 up; ip link set vv1 up; "
)

# Drops one in ten large UDP packets (media; ICE checks and RTCP are small) leaving the namespace's
# sockets, and the command that takes the rule away again.
LOSS_ON = ("nft add table inet vvloss; "
           "nft add chain inet vvloss out '{ type filter hook output priority 0; }'; "
           "nft add rule inet vvloss out meta l4proto udp meta length gt 300 "
           "numgen random mod 10 0 drop")
LOSS_OFF = "nft delete table inet vvloss"

# Drops every UDP packet leaving the namespace's sockets (media, RTCP and ICE checks; HTTP goes
# on): a peer that vanishes from the network.
DROP_ON = ("nft add table inet vvdrop; "
           "nft add chain inet vvdrop out '{ type filter hook output priority 0; }'; "
           "nft add rule inet vvdrop out meta l4proto udp drop")
DROP_OFF = "nft delete table inet vvdrop"

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(os.path.dirname(HERE), "peers")


@functools.lru_cache(maxsize=None)
def unavailable_reason():
    """None when a private namespace with a veth pair can be made here, else why not."""
    try:
        r = subprocess.run(["unshare", "-n", "sh", "-c", PROLOGUE + "true"],
                           capture_output=True, text=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"cannot create a private network namespace: {e}"
    if r.returncode != 0:
        return f"cannot create a private network namespace: {r.stderr.strip() or r.returncode}"
    return None


def run_scenario(script, name, timeout, mounts=False, **args):
    """Runs `script` with the scenario name and JSON arguments in a fresh namespace; with
    `mounts`, in a private mount namespace too (the scenario may bind-mount files there)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [HERE, PEERS] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    cmd = ["unshare", "-n"] + (["-m"] if mounts else []) + [
        "sh", "-c", PROLOGUE + 'exec "$0" "$@"', sys.executable, script, name, json.dumps(args)]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)
    lines = [line for line in r.stdout.splitlines() if line.startswith("{")]
    assert r.returncode == 0 and lines, (
        f"scenario {name} failed (rc {r.returncode})\nstdout:\n{r.stdout[-4000:]}\n"
        f"stderr:\n{r.stderr[-6000:]}")
    return json.loads(lines[-1])


def loss(on, percent=10, all_udp=False):
    """Switches the packet loss rule of the current namespace (call inside a scenario): `percent`
    of the large UDP packets (media), or of every UDP packet with `all_udp`."""
    rule = LOSS_ON.replace("numgen random mod 10 0", f"numgen random mod 100 lt {percent}")
    if all_udp:
        rule = rule.replace(" meta length gt 300", "")
    subprocess.run(["sh", "-c", rule if on else LOSS_OFF], check=True,
                   capture_output=True, timeout=10)


def drop_udp(on):
    """Drops every UDP packet of the current namespace, or stops dropping them."""
    subprocess.run(["sh", "-c", DROP_ON if on else DROP_OFF], check=True,
                   capture_output=True, timeout=10)


def drop_first_syn(port):
    """Drops the next connection attempt (SYN) to TCP `port` of the current namespace, once:
    a background thread removes the rule as soon as it has dropped one. Returns that thread;
    once joined, the rule is gone and its `dropped` tells whether a SYN was dropped."""
    table = f"vvsyn{port}"
    subprocess.run(["sh", "-c", f"nft add table inet {table}; nft add chain inet {table} in "
                    f"'{{ type filter hook input priority 0; }}'; nft add rule inet {table} in "
                    f"tcp dport {port} tcp flags syn / syn,ack counter drop"],
                   check=True, capture_output=True, timeout=10)

    def lift():
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            listing = subprocess.run(["nft", "list", "table", "inet", table],
                                     capture_output=True, text=True, timeout=10).stdout
            if "packets 0 " not in listing:
                thread.dropped = True
                break
            time.sleep(0.005)
        subprocess.run(["nft", "delete", "table", "inet", table], capture_output=True, timeout=10)

    thread = threading.Thread(target=lift)
    thread.dropped = False
    thread.start()
    return thread

