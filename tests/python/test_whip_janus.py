"""Publishing over WHIP to Janus, a real SFU (VideoRoom behind a small WHIP front end), and
decoding at aiortc subscribers of the room. Each case runs in a private network namespace with
its own Janus (see netns.py and tests/peers/janus_sfu.py)."""
import os

import pytest

import netns
import peer_checks

SCRIPT = os.path.join(os.path.dirname(__file__), "whip_peer_scenarios.py")
JANUS = "/usr/bin/janus"


@pytest.fixture(autouse=True)
def namespace():
    peer_checks.require(JANUS)


@pytest.fixture(autouse=True, scope="module")
def no_leftover_janus():
    yield
    peer_checks.assert_no_leftover_peers()


def run(name, timeout=100, **args):
    return netns.run_scenario(SCRIPT, name, timeout=timeout, **args)


@pytest.mark.parametrize("loss, min_fps", [(0, 25), (10, 20)], ids=["clean", "loss10"])
@pytest.mark.timeout(120)
def test_subscriber_decodes_and_the_session_ends_cleanly(loss, min_fps):
    # With loss, one large packet in ten from the publisher to Janus is dropped: retransmissions
    # on Janus's NACKs keep the subscriber's picture going.
    r = run("janus_publish", loss=loss)
    assert r["error"] is None, r.get("janus_log")
    assert r["subscribed"]
    if loss:
        assert r["dropped_packets"] > 0
    assert r["size"] == [640, 360]
    assert r["fps"] >= min_fps, (r["fps"], r["dropped_packets"], r["whip_stats"])
    if loss:
        # stats() reads the video's own reports: its loss, and the key-frame requests Janus
        # forwards (the retransmission stream has neither).
        counts = [p["pli_count"] for p in r["polls"]]
        assert all(p["loss_pct"] > 2.0 for p in r["polls"]), r["polls"]
        assert counts == sorted(counts) and counts[-1] > 0, r["polls"]
    methods = [q["method"] for q in r["requests"]]
    assert methods == ["POST", "DELETE"], r["requests"]
    assert r["requests"][0]["authorization"] == "Bearer peer-T0ken-42"
    assert r["requests"][0]["status"] == 201
    assert r["requests"][1]["path"].startswith("/whip/session/")
    assert r["empty_after_close"], r["participants_after_close"]


@pytest.mark.timeout(120)
def test_room_bitrate_cap_lowers_the_encoder_target():
    # Janus tells the publisher the room's cap in its bandwidth estimates (REMB).
    r = run("janus_cap", cap=500, watch=8.0)
    assert r["error"] is None
    capped = [t for t, target, _ in r["series"] if target is not None and target <= 500]
    assert capped and capped[0] <= 5.0, r["series"]


@pytest.mark.timeout(120)
def test_four_subscribers_each_decode_the_full_rate():
    r = run("janus_subscribers", count=4)
    assert r["error"] is None and r["ready"]
    assert r["sizes"] == [[640, 360]] * 4
    assert all(fps >= 25 for fps in r["fps"]), r["fps"]


@pytest.mark.timeout(120)
def test_late_subscriber_gets_a_picture_within_one_key_frame_interval():
    # Key frames every 90 frames (3 s at 30 fps); the subscriber joins 4.3 s in, mid-interval.
    r = run("janus_late", keyframe_interval=90, join_after=4.3)
    assert r["error"] is None and r["first_ok"]
    assert r["after_connected"] is not None, r
    assert r["after_connected"] <= 90 / 30, r
