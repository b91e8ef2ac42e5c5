"""ICE servers for WHIP: the IceServer value (checks, secrecy) and publishing in a network where
only a TURN relay gets UDP through (coturn and nftables in a private namespace, see
tests/peers/turn_server.py).
"""
import os

import pytest

import netns
from helpers import gstreamer_version
import peer_checks
import vantrel_video as vv

SCRIPT = os.path.join(os.path.dirname(__file__), "whip_scenarios.py")
TOKEN = "pub-T0ken-xyz"


# Seen with GStreamer 1.26 (libnice 0.1.22): with relay candidates only and the TURN server named
# only after the offer, the agent has no candidate when the checks start and never uses the relay
# gathered later (the same case connects on 1.22). Trickle ICE or an ICE restart will carry it.
LATE_RELAY_ONLY = pytest.mark.xfail(
    gstreamer_version() >= (1, 26), strict=False,
    reason="GStreamer 1.26: relay-only with TURN servers named only after the offer")


@pytest.fixture
def turn_network():
    """A private namespace with coturn installed, or the test is skipped."""
    peer_checks.require("turnserver")


@pytest.fixture(autouse=True, scope="module")
def no_leftover_turnserver():
    yield
    peer_checks.assert_no_leftover_peers()


@pytest.mark.parametrize("urls, username, credential, message", [
    ("http://h", None, None, "ICE server URL 'http://h': unknown scheme (expected stun:, turn: "
                             "or turns:)"),
    (["stun:h", "turn::3478"], "u", "p", "ICE server URL 'turn::3478': missing host"),
    ("turn:h:99999", "u", "p", "ICE server URL 'turn:h:99999': bad port '99999' (1 to 65535)"),
    ("turns:h?transport=udp", "u", "p", "ICE server URL 'turns:h?transport=udp': turns runs over "
                                        "TLS on TCP: transport=udp is not possible"),
    ("turn:h", "u", None, "IceServer: TURN URL 'turn:h' needs a username and a credential"),
    ([], None, None, "IceServer: urls is empty"),
])
def test_ice_server_refuses_bad_urls_with_the_reason(urls, username, credential, message):
    with pytest.raises(ValueError) as e:
        vv.IceServer(urls, username, credential)
    assert str(e.value) == message


def test_ice_server_keeps_its_values_and_never_shows_the_credential():
    s = vv.IceServer(["stun:s.example", "turn:t.example?transport=tcp"], username="u@x",
                     credential="Sekr1t:pw")
    assert s.urls == ["stun:s.example", "turn:t.example?transport=tcp"]
    assert (s.username, s.credential) == ("u@x", "Sekr1t:pw")
    assert repr(s) == ("IceServer(urls=['stun:s.example', 'turn:t.example?transport=tcp'], "
                       "username='u@x', credential='[redacted]')")
    assert vv.IceServer("stun:s").urls == ["stun:s"]
    assert repr(vv.IceServer("stun:s")) == "IceServer(urls=['stun:s'], username=None, credential=None)"
    sink = vv.Sink.whip("http://127.0.0.1:9/whip", ice_servers=[s], relay_only=True)
    assert "Sekr1t" not in repr(sink) and "Sekr1t" not in repr(vv.Stream(vv.Src.test(), sink))


@pytest.mark.parametrize("call, message", [
    (lambda: vv.IceServer(3), "argument 'urls': 'int' object cannot be converted to 'str or "
                              "list of str'"),
    (lambda: vv.IceServer(["stun:h", 3]), "argument 'urls': 'int' object cannot be converted "
                                          "to 'str'"),
    (lambda: vv.Sink.whip("http://h/whip", ice_servers=["stun:h"]),
     "argument 'ice_servers': 'str' object cannot be converted to 'IceServer'"),
    (lambda: vv.Sink.whip("http://h/whip", ice_servers=vv.IceServer("stun:h")),
     "argument 'ice_servers': 'IceServer' object cannot be converted to 'list of IceServer'"),
])
def test_wrong_types_raise_type_error(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def assert_secrets_kept(r):
    texts = [m for _, _, _, m in r["logs"]] + [r["error"] or "", r["dumps"]]
    assert not any(r["password"] in t or TOKEN in t for t in texts)


def whip_sink(r):
    return next(k for k in r["stats"]["sinks"] if k["kind"] == "whip")


@pytest.mark.usefixtures("turn_network")
@pytest.mark.timeout(120)
def test_without_turn_nothing_connects():
    # The fixture's proof: with every direct UDP path dropped, the host pairs all fail.
    r = netns.run_scenario(SCRIPT, "turn", timeout=100, given="none")
    assert r["error"] is not None and not r["frames_ok"]
    assert r["error"] in ("WHIP negotiation failed: peer connection Failed",
                          "WHIP negotiation failed: connection timed out after 30s"), r["error"]
    assert r["dropped"] > 0
    assert " typ relay" not in r["offer"]


@pytest.mark.usefixtures("turn_network")
@pytest.mark.timeout(150)
@pytest.mark.parametrize("given, relay_only, transport", [
    ("sink", False, "udp"),
    ("sink", True, "udp"),
    ("sink", False, "tcp"),
    ("sink", True, "tcp"),
    ("sink", True, "tls"),  # turns: to the server's TLS port
    # Named only in the 201's Link headers, after the offer: our relay candidate is trickled
    # where gathering still went on, else the endpoint learns it from our checks (peer-reflexive).
    ("links", False, "udp"),
    ("links", False, "tcp"),
    pytest.param("links", True, "tcp", marks=LATE_RELAY_ONLY),
])
def test_publishes_through_the_relay(given, relay_only, transport):
    # The username and password hold ':', '@', '/' and '%': the relay is reached only when
    # they arrive at the server intact.
    r = netns.run_scenario(SCRIPT, "turn", timeout=120, given=given, relay_only=relay_only,
                           transport=transport)
    assert r["error"] is None, r["turn_log"]
    assert r["frames_ok"], r["turn_log"]
    sink = whip_sink(r)
    assert sink["local_candidate_type"] == "relay"
    assert sink["remote_candidate_type"] in ("host", "prflx")
    assert sink["candidate_transport"] == transport
    assert sink["ice_restarts"] == 0
    # Our candidates as the endpoint got them: in the offer or trickled by PATCH. A server
    # named after the offer can give a relay only to the trickle, where gathering still went on.
    sent = r["offer"] + "\n".join(r["trickled"])
    assert (" typ relay" in sent) if given == "sink" else (" typ relay" not in r["offer"])
    if relay_only:
        assert " typ host" not in sent
    else:
        assert r["dropped"] > 0  # the direct path was tried and refused
    if given == "links":
        assert any("in Link headers; 1 TURN server(s) added" in m for _, _, _, m in r["logs"])
    assert r["close_seconds"] < 0.5
    assert_secrets_kept(r)


@pytest.mark.usefixtures("turn_network")
@pytest.mark.timeout(120)
def test_a_refusal_that_repeats_the_credential_shows_it_redacted():
    r = netns.run_scenario(SCRIPT, "credential_echo", timeout=100)
    assert r["error"] == ("WHIP negotiation failed: WHIP server rejected offer: 403 Forbidden"
                          " \u2014 [redacted] / [redacted]")
    assert_secrets_kept(r)
