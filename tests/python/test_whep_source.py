"""The WHEP source against an aiortc endpoint: the picture it sends arrives as numpy, an encoded
sink gets the H.264 as it came, a refusal is a clear error from open(), a lost server is followed
by a new session, and close() ends the session promptly in every state.

Each case runs in a private network namespace (see netns.py).
"""
import os

import pytest

import netns
import vantrel_video as vv

SCRIPT = os.path.join(os.path.dirname(__file__), "whep_scenarios.py")

pytestmark = pytest.mark.usefixtures("private_namespace")


def run(name, timeout=150, **args):
    return netns.run_scenario(SCRIPT, name, timeout=timeout, **args)


def close_to(measured, expected, tolerance=25):
    return all(abs(m - e) <= tolerance for m, e in zip(measured, expected))


def test_arguments_are_checked_like_the_whip_sinks():
    with pytest.raises(TypeError):
        vv.Src.whep(5)
    with pytest.raises(ValueError):
        vv.Src.whep("http://127.0.0.1:1/whep", token="a\0b")
    with pytest.raises(TypeError):
        vv.Src.whep("http://127.0.0.1:1/whep", ice_servers="turn:x")
    vv.Src.whep("http://127.0.0.1:1/whep", token="t", stun_server="stun://127.0.0.1:3478",
                ice_servers=[vv.IceServer("turn:127.0.0.1:3478", "u", "p")], relay_only=True)


@pytest.mark.timeout(150)
def test_frames_arrive_as_numpy_with_the_senders_picture_and_close_deletes_the_session():
    token = "whep-S3cret-T0ken"
    r = run("frames", token=token)
    assert r["error"] is None, r["logs"][-20:]
    assert r["shape"] == [240, 320, 3]
    left, right = r["halves"]
    assert close_to(left, r["expected"][0]) and close_to(right, r["expected"][1]), r["halves"]
    # Arrival time at the latest (nothing better is offered): now-ish, not zero.
    assert abs(r["now_ns"] - r["timestamp_ns"]) < 5e9
    # The offer receives, with the feedback and extensions a browser's receiver offers.
    offer = r["offer"]
    for line in ("a=recvonly", "H264/90000", "VP8/90000", "nack pli", "transport-cc",
                 "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time", "rtx/90000"):
        assert line in offer, line
    methods = [(m, p) for m, p, _ in r["requests"]]
    assert methods == [("POST", "/whep"), ("DELETE", "/whep/session/1")]
    assert all(auth == f"Bearer {token}" for _, _, auth in r["requests"])
    assert r["close_s"] < 0.5
    assert not any(token in str(line) for line in r["logs"])


@pytest.mark.timeout(150)
def test_an_encoded_sink_gets_the_received_h264_as_it_came():
    r = run("encoded")
    assert r["error"] is None
    assert r["units"] == 10
    assert 5 in r["nal_types"] and 7 in r["nal_types"]  # an IDR picture with its SPS


@pytest.mark.timeout(150)
def test_a_refusal_is_a_clear_error_from_open_without_the_token():
    token = "refused-T0ken"
    r = run("refused", status=403, token=token)
    assert r["error"].startswith("WHIP negotiation failed: "), r["error"]
    assert "403" in r["error"] and token not in r["error"]
    assert r["seconds"] < 10
    assert not any(token in str(line) for line in r["logs"])


@pytest.mark.timeout(200)
@pytest.mark.parametrize("how", ["vanish", "stall"])
def test_a_lost_server_is_followed_by_a_new_session_and_frames_again(how):
    r = run("server_lost", timeout=190, how=how)
    assert r["error"] is None
    assert r["before"] and r["after"], r["logs"][-30:]
    assert r["sessions"] >= 2
    left, right = r["after_halves"]
    assert close_to(left, [220, 30, 30]) and close_to(right, [30, 30, 220])
    # The old session was ended before the new one; the current one on close.
    assert r["deleted"][0] == "/whep/session/1"
    assert r["deleted_after_close"][-1] == f"/whep/session/{r['sessions']}"
    assert r["close_s"] < 0.5


@pytest.mark.timeout(200)
def test_close_is_prompt_while_negotiating_streaming_and_waiting_to_retry():
    r = run("close_prompt", timeout=190)
    assert r["negotiating"] < 0.5 and r["streaming"] < 0.5 and r["retry_delay"] < 0.5, r
    assert r["negotiating_open_error"] is not None
    assert r["streaming_deletes"] >= 1


@pytest.mark.timeout(120)
def test_frames_carry_the_senders_clock_once_its_reports_come():
    # aiortc stamps no capture time; its sender reports say its clock is 40 s behind ours.
    r = run("sender_clock", offset_s=-40.0, seconds=8)
    assert r["error"] is None and r["frames"], r
    sources = [source for source, _ in r["frames"]]
    assert set(sources) <= {"arrival", "sender_report"}, set(sources)
    # Arrival times until the first report, the sender's clock from then on.
    first = sources.index("sender_report")
    assert all(x == "sender_report" for x in sources[first:])
    assert all(abs(offset) < 1.0 for _, offset in r["frames"][:first])
    assert all(-41.0 < offset < -39.0 for _, offset in r["frames"][first:]), r["frames"][first:]

