"""WHIP signalling against a plain HTTP endpoint: the request, rejections, redirects, time-outs.

Every negotiation runs inside a private network namespace (see netns.py); one scenario run
covers all cases and the tests read its results.
"""
import os

import pytest

import netns

SCRIPT = os.path.join(os.path.dirname(__file__), "whip_scenarios.py")
TOKEN = "s3cr3t-T0ken"
PREFIX = "WHIP negotiation failed: "
DASH = " \u2014 "

REJECTIONS = [
    ("no_token", "WHIP server rejected offer: 403 Forbidden" + DASH + "denied"),
    ("token", "WHIP server rejected offer: 401 Unauthorized" + DASH + "who are you"),
    ("not_found", "WHIP server rejected offer: 404 Not Found" + DASH + "no such stream"),
    ("teapot", "WHIP server rejected offer: 418 I'm a teapot" + DASH),
    ("unknown_status", "WHIP server rejected offer: 599 <unknown status code>" + DASH + "odd"),
    ("utf8_body", "WHIP server rejected offer: 503 Service Unavailable" + DASH + "\u00fcberlastet"),
    ("unreadable_body", "WHIP server rejected offer: 500 Internal Server Error" + DASH),
    ("echoed_token", "WHIP server rejected offer: 403 Forbidden" + DASH + "bad token [redacted]"),
    ("redirects", "WHIP server rejected offer: 403 Forbidden" + DASH + "redirected"),
    ("redirect_loop", "Maximum (10) redirects followed"),
    ("empty_answer", "WHIP server answer is not SDP: the response body is empty"),
    ("not_sdp", "WHIP server answer is not SDP: it does not start with a version line"),
    ("silent", "Operation timed out after 10000 milliseconds with 0 bytes received"),
    ("refused", "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"),
]


@pytest.fixture(scope="module")
def outcome():
    reason = netns.unavailable_reason()
    if reason:
        pytest.skip(reason)
    return netns.run_scenario(SCRIPT, "signalling", timeout=240,
                              cases=[name for name, _ in REJECTIONS])


@pytest.mark.timeout(300)
@pytest.mark.parametrize("case, message", REJECTIONS, ids=[c for c, _ in REJECTIONS])
def test_failure_message(outcome, case, message):
    error = outcome[case]["error"]
    if case in ("silent", "refused"):
        # The client's own transport text; its millisecond figures vary a little.
        assert error.startswith(PREFIX + message.split(" after ")[0] + " after "), error
    else:
        assert error == PREFIX + message


@pytest.mark.timeout(300)
def test_one_post_with_the_offer_and_headers(outcome):
    for case, token in (("no_token", None), ("token", TOKEN)):
        (req,) = outcome[case]["requests"]  # one POST per negotiation
        assert req["method"] == "POST"
        assert req["headers"]["Content-Type"] == "application/sdp"
        assert req["headers"].get("Authorization") == (f"Bearer {token}" if token else None)
        body = req["body"]
        assert body.startswith("v=0")
        # Caps reached the sink pad before the offer: the codec parameters are there.
        fmtp = [line for line in body.splitlines() if line.startswith("a=fmtp:96 ")]
        assert fmtp and "packetization-mode=1" in fmtp[0] and "profile-level-id=" in fmtp[0]
        # The offer goes out at once with the candidates known by then (the rest would follow
        # by PATCH to an endpoint that took them), and says so.
        candidates = [line for line in body.splitlines() if line.startswith("a=candidate:")]
        assert any(f" {a} " in c for c in candidates for a in netns.ADDRESSES), candidates
        assert "a=ice-options:trickle" in body.splitlines()


@pytest.mark.timeout(300)
def test_redirects_are_followed_with_the_offer_and_a_loop_ends_after_ten(outcome):
    hops = outcome["redirects"]["requests"]
    assert [r["path"] for r in hops] == ["/redirect/3", "/redirect/2", "/redirect/1", "/redirect/0"]
    assert all(r["method"] == "POST" and r["body"].startswith("v=0") for r in hops)
    assert all(r["headers"].get("Authorization") == f"Bearer {TOKEN}" for r in hops)
    assert len(outcome["redirect_loop"]["requests"]) == 11  # the first request and 10 redirects


@pytest.mark.timeout(300)
def test_silent_endpoint_times_out_after_ten_seconds(outcome):
    assert 9.8 <= outcome["silent"]["seconds"] <= 12.0


@pytest.mark.timeout(300)
def test_token_never_shown(outcome):
    errors = [v["error"] or "" for k, v in outcome.items() if not k.startswith("_")]
    for text in errors + outcome["_logs"] + [outcome["_dumps"]]:
        assert TOKEN not in text
    assert outcome["_dumps"], "no graph dump was written"
    # Debug lines are among those checked: one of them comes with every offer.
    assert outcome["_logs"].count(
        "[WHIP] ICE consent checks on until the receiver's first RTCP") >= len(REJECTIONS)
