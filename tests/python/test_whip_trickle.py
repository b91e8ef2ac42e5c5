"""Trickle ICE by PATCH: candidates after the offer go to endpoints that take them, with the
session's entity tag and token; an endpoint that refuses keeps its session and gets the complete
offer from then on; close() stays prompt while a PATCH waits for its answer.

Each case runs in a private network namespace (see netns.py).
"""
import os

import pytest

import netns

SCRIPT = os.path.join(os.path.dirname(__file__), "whip_trickle_scenarios.py")
TOKEN = "Bearer tr1ckle-T0ken"

pytestmark = pytest.mark.usefixtures("private_namespace")


def ice_credentials(sdp):
    lines = sdp.splitlines()
    return (next(x for x in lines if x.startswith("a=ice-ufrag:")),
            next(x for x in lines if x.startswith("a=ice-pwd:")))


def claims_trickle(offer):
    return any(x.startswith("a=ice-options:") and "trickle" in x.split(":", 1)[1].split()
               for x in offer.splitlines())


@pytest.fixture(scope="module")
def trickled():
    return netns.run_scenario(SCRIPT, "trickle", timeout=240,
                              endpoints=["announced", "unannounced", "refused",
                                         "announced_refused"])


@pytest.mark.timeout(300)
@pytest.mark.parametrize("endpoint, if_match", [("announced", True), ("unannounced", False)])
def test_candidates_after_the_offer_go_by_patch(trickled, endpoint, if_match):
    first, second = trickled[endpoint]
    for run in (first, second):
        assert run["error"] is None and run["frames_ok"], run
        (session,) = run["sessions"]  # one POST: the trickled offer was kept
        assert claims_trickle(session["offer"])
        patches = session["patches"]
        assert patches, "no PATCH"
        for p in patches:
            assert p["content_type"] == "application/trickle-ice-sdpfrag"
            assert p["if_match"] == (session["etag"] if if_match else None)
            assert p["authorization"] == TOKEN
            # Each fragment names the offer's ICE session and its media section.
            assert ice_credentials(p["body"]) == ice_credentials(session["offer"])
            assert "\r\na=mid:video0\r\n" in p["body"]
        assert patches[-1]["body"].endswith("a=end-of-candidates\r\n")
        assert sum("a=end-of-candidates" in p["body"] for p in patches) == 1
        assert session["end_of_candidates"]
        offered = [x[2:] for x in session["offer"].splitlines() if x.startswith("a=candidate:")]
        # Every candidate reached the endpoint, in the offer or by PATCH, and none twice.
        every = offered + session["remote_candidates"]
        assert len(every) == len(set(every))
        for address in netns.ADDRESSES:
            assert any(f" {address} " in c and " UDP " in c for c in every), every


@pytest.mark.timeout(300)
@pytest.mark.parametrize("endpoint", ["refused", "announced_refused"])
def test_an_endpoint_refusing_patch_keeps_its_session_and_then_gets_the_complete_offer(
        trickled, endpoint):
    first, second = trickled[endpoint]
    # The refused session is kept: the endpoint learns our addresses from our checks.
    assert first["error"] is None and first["frames_ok"], first
    (session,) = first["sessions"]
    assert claims_trickle(session["offer"]) and len(session["patches"]) == 1
    assert session["deletes"] == 1  # only close()'s
    # Remembered: the next publish sends the complete offer at once, and no PATCH.
    assert second["error"] is None and second["frames_ok"], second
    (session,) = second["sessions"]
    assert not claims_trickle(session["offer"]) and session["patches"] == []
    offered = [x for x in session["offer"].splitlines() if x.startswith("a=candidate:")]
    for address in netns.ADDRESSES:
        assert any(f" {address} " in c and " UDP " in c for c in offered), offered
    assert "[WHIP] trickle ICE PATCH answered 405 Method Not Allowed" in trickled["logs"]


@pytest.mark.timeout(120)
def test_close_is_prompt_while_a_patch_waits():
    r = netns.run_scenario(SCRIPT, "close_during_trickle", timeout=90)
    assert r["patch_seen"]
    assert r["close_seconds"] < 1.0  # the PATCH is answered only after 5 s
    assert r["open_returned"]
    assert r["error"] == "stream closed while opening"
