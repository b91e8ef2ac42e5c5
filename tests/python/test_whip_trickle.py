"""Trickle ICE by PATCH: candidates after the offer go to endpoints that take them, with the
session's entity tag and token; endpoints that refuse get the complete offer, and the sink
remembers that; close() stays prompt while a PATCH waits for its answer.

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
def test_an_endpoint_refusing_patch_gets_the_complete_offer_and_is_remembered(trickled):
    first, second = trickled["refused"]
    assert first["error"] is None and first["frames_ok"], first
    trickled_session, complete = first["sessions"]
    # One PATCH told: the session holding the incomplete offer was ended, a new one opened.
    assert len(trickled_session["patches"]) == 1 and trickled_session["deletes"] == 1
    assert trickled_session["frames"] == 0
    for run_session in (complete, second["sessions"][0]):
        assert not claims_trickle(run_session["offer"])
        assert run_session["patches"] == []
        offered = [x for x in run_session["offer"].splitlines() if x.startswith("a=candidate:")]
        for address in netns.ADDRESSES:
            assert any(f" {address} " in c and " UDP " in c for c in offered), offered
    # The second publish went straight to the complete offer.
    assert second["error"] is None and second["frames_ok"] and len(second["sessions"]) == 1
    assert "[WHIP] trickle ICE PATCH answered 405 Method Not Allowed" in trickled["logs"]


@pytest.mark.timeout(300)
def test_an_announced_patch_refused_keeps_the_session(trickled):
    first, second = trickled["announced_refused"]
    # The offer's first candidates were enough here; the sink trickles there no more.
    assert first["error"] is None and first["frames_ok"] and len(first["sessions"]) == 1
    assert len(first["sessions"][0]["patches"]) == 1
    (session,) = second["sessions"]
    assert second["frames_ok"] and not claims_trickle(session["offer"])
    assert session["patches"] == []


@pytest.mark.timeout(120)
def test_close_is_prompt_while_a_patch_waits():
    r = netns.run_scenario(SCRIPT, "close_during_trickle", timeout=90)
    assert r["patch_seen"]
    assert r["close_seconds"] < 1.0  # the PATCH is answered only after 5 s
    assert r["open_returned"]
    assert r["error"] == "stream closed while opening"
