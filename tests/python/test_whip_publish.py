"""Publishing to an independent WHIP endpoint (aiortc): decoding there, key frame on connect,
several WHIP sinks, and a receiver that goes away while an application sink keeps receiving.

Each case runs in a private network namespace (see netns.py).
"""
import os

import pytest

import netns
from helpers import gstreamer_version

SCRIPT = os.path.join(os.path.dirname(__file__), "whip_scenarios.py")
TOKEN = "pub-T0ken-xyz"
LOSS_LINES = ("[WHIP] Connection Closed, reconnecting", "[WHIP] Connection Failed, reconnecting",
              "[WHIP] ICE failed, reconnecting")
LOSS_PREFIX = "[WHIP] Connection lost"


# Each case runs in a private network namespace, or is skipped where none can be made.
pytestmark = pytest.mark.usefixtures("private_namespace")


def log_texts(result, level=None):
    return [m for _, _, lv, m in result["logs"] if level is None or lv == level]


def summaries(result):
    return [m for m in log_texts(result) if m.startswith("[WHIP] actual=")]


@pytest.mark.timeout(120)
def test_publishes_decodable_video_with_a_key_frame_on_connect():
    # With 100 s between key frames and a receiver that sends no PLI, only a key frame sent
    # because the receiver connected lets it decode within the generous waits below.
    r = netns.run_scenario(SCRIPT, "publish", timeout=100, keyframe_interval=3000,
                           run_seconds=2.5, send_pli=False)
    assert r["error"] is None
    assert r["frames_ok"]
    (session,) = r["sessions"]
    assert session["first_frame_after_connect"] < 10
    assert session["authorization"] == f"Bearer {TOKEN}"
    assert "a=fmtp:96 packetization-mode=1" in session["offer"]
    logs = log_texts(r)
    assert logs.count("[WHIP] ICE connecting...") == 1 and logs.count("[WHIP] Connected") == 1
    # open() returns once connected.
    assert session["connected_after_open"] <= r["open_seconds"] + 0.05
    assert len(summaries(r)) >= 2  # the statistics thread polls once a second
    assert all(m.endswith(" pli+0") for m in summaries(r))
    assert r["close_seconds"] < 0.5
    assert r["deleted"] == [True]
    assert "webrtcbin_0" in r["dumps"] and TOKEN not in r["dumps"]
    assert not any(TOKEN in m for m in logs)


@pytest.mark.timeout(120)
def test_publishes_frames_sent_from_python():
    r = netns.run_scenario(SCRIPT, "publish_from_app", timeout=100, seconds=4)
    assert r["error"] is None
    assert r["open_seconds"] < 1.0  # it does not wait for frames that only Python can send
    assert r["frames_ok"], log_texts(r)
    assert log_texts(r).count("[WHIP] Connected") == 1
    assert r["stats"]["app"]["appsrc"]["frames"] == r["sent"] > 60
    assert r["stats"]["whip"] is not None and r["stats"]["whip"]["target_kbps"] > 0
    assert r["deleted"] == [True] and r["close_seconds"] < 0.5


@pytest.mark.timeout(120)
def test_without_congestion_control_no_statistics_thread():
    r = netns.run_scenario(SCRIPT, "publish", timeout=100, congestion_control=False,
                           run_seconds=2.5)
    assert r["error"] is None and r["frames_ok"]
    assert summaries(r) == []
    assert not any(m.startswith("[AIMD]") for m in log_texts(r))


@pytest.mark.timeout(120)
def test_two_whip_sinks_are_negotiated_one_after_the_other():
    r = netns.run_scenario(SCRIPT, "publish", timeout=100, sinks=2, run_seconds=3)
    assert r["error"] is None and r["frames_ok"]
    first, second = r["sessions"]
    assert second["posted_after_open"] >= first["connected_after_open"]
    assert log_texts(r).count("[WHIP] Connected") == 2
    assert r["deleted"] == [True, True]
    # Only the first sink is polled: one summary line per second, not two.
    assert 2 <= len(summaries(r)) <= 5


# How the receiver goes, what the module says first, and how soon at the latest. "close": it
# closes its peer connection; "drop": it falls silent on the network, and a receiver reporting
# about once a second is lost after the bound RTCP allows (6.2 s, plus 1 s of transit);
# "silent": one that never sends RTCP falls silent, and the ICE agent's consent checks notice.
VANISHING = [
    ("close", LOSS_PREFIX, 8.5),
    ("drop", LOSS_PREFIX, 8.5),
    pytest.param("silent", "[WHIP] ICE failed, reconnecting", 10.5, marks=pytest.mark.xfail(
        gstreamer_version() >= (1, 26), strict=False,
        reason="GStreamer 1.26: the ICE agent's consent checks were seen ending the silent path "
               "only after about 30 s, or not within 85 s; the cause is not found yet")),
]


@pytest.mark.timeout(200)
@pytest.mark.parametrize("how, first_line, within_s", VANISHING)
def test_a_receiver_that_vanishes_is_noticed_in_seconds_and_the_branch_rebuilt(how, first_line,
                                                                               within_s):
    r = netns.run_scenario(SCRIPT, "receiver_vanishes", timeout=180, how=how)
    assert r["error"] is None and r["first_ok"]
    if how == "silent":
        assert r["report_age"] is None  # it really sent no RTCP
    else:
        assert r["report_age"] is not None and r["report_age"] < 5
    logs = log_texts(r)
    lost = [m for m in logs if m.startswith(LOSS_PREFIX) or m in LOSS_LINES or
            m.startswith("[WHIP] disconnected for ")]
    assert lost and lost[0].startswith(first_line), lost
    assert r["loss_after"] is not None and r["loss_after"] < within_s, r["loss_after"]
    errors = [m for m in logs if m.startswith("[stream] branch 1 error, removing: [webrtcbin_1] ")]
    assert len(errors) == 1
    if how != "silent":
        assert len(lost) == 1
        assert errors[0].split("] ", 2)[2].split("\n")[0] == "WHIP connection lost"
    assert r["rebuilt"] and r["sessions"] == 2 and r["second_frames"] >= 30
    assert r["first_deleted"]
    assert "[stream] branch 1: reconnected" in logs
    assert logs.count("[WHIP] Connected") == 2
    # The application sink kept receiving while the WHIP branch was down and rebuilt.
    assert r["app_max_gap"] < 0.5


@pytest.mark.timeout(200)
def test_receivers_that_report_seldom_are_not_lost():
    # Every 6 s is within what RTCP allows without any declaration; every 10 s with
    # "a=rtcp-fb:* trr-int 10000" in the answer.
    rows = [{"name": "every_6s", "interval": 6.0, "seconds": 22},
            {"name": "trr_int_10s", "interval": 10.0, "trr_int": 10000, "seconds": 32}]
    r = netns.run_scenario(SCRIPT, "report_intervals", timeout=180, rows=rows)
    for row in rows:
        case = r[row["name"]]
        assert case["error"] is None and case["declared"], case
        assert case["lost"] == [] and case["sessions"] == 1, case


@pytest.mark.timeout(150)
def test_ordinary_loss_is_no_lost_receiver():
    r = netns.run_scenario(SCRIPT, "steady_loss", timeout=140, seconds=60, percent=10)
    assert r["error"] is None
    logs = log_texts(r)
    assert not [m for m in logs if m.startswith(LOSS_PREFIX) or m in LOSS_LINES]
    assert r["sessions"] == 1 and r["frames"] > 600


def offer_lines(offer, prefix):
    return [line for line in offer.splitlines() if line.startswith(prefix)]


OFFER_PROPERTIES = [
    # A publisher only sends.
    ("sendonly", lambda o: offer_lines(o, "a=sendonly") and not offer_lines(o, "a=sendrecv")),
    # Receivers' NACKs are answered from a retransmission stream.
    ("nack", lambda o: "a=rtcp-fb:96 nack" in o.splitlines()),
    ("rtx", lambda o: any(line.endswith(" rtx/90000") for line in offer_lines(o, "a=rtpmap:"))
     and any("apt=96" in line for line in offer_lines(o, "a=fmtp:"))
     and offer_lines(o, "a=ssrc-group:FID ")),
    # Feedback that needs a header extension is offered only with that extension.
    ("transport_cc_consistent", lambda o: bool(offer_lines(o, "a=rtcp-fb:96 transport-cc")) ==
     any("transport-wide-cc" in line for line in offer_lines(o, "a=extmap:"))),
    # The capture time in the form a browser reads.
    ("abs_capture_time", lambda o: "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/"
     "abs-capture-time" in o.splitlines()),
]


@pytest.fixture(scope="module")
def published_offer():
    r = netns.run_scenario(SCRIPT, "publish", timeout=100, run_seconds=0)
    assert r["error"] is None
    return r["sessions"][0]["offer"]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("name, holds", OFFER_PROPERTIES, ids=[n for n, _ in OFFER_PROPERTIES])
def test_offer_property(published_offer, name, holds):
    assert holds(published_offer), published_offer


def fingerprints(offer):
    return sorted(line.split(":", 1)[1] for line in offer_lines(offer, "a=fingerprint:"))


@pytest.mark.timeout(120)
def test_streams_of_one_process_share_one_dtls_certificate():
    # The process's certificate is made once (beside the first stream's build) and every later
    # webrtcbin presents the same one.
    r = netns.run_scenario(SCRIPT, "publish_twice", timeout=100)
    assert r["errors"] == [None, None]
    first, second = r["offers"]
    assert fingerprints(first) and fingerprints(first) == fingerprints(second)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("delay", [0.0, 0.02, 0.2])
def test_process_exits_cleanly_right_after_its_first_whip_open(delay):
    # The interpreter leaves while the first stream's one-time DTLS set-up may still be running.
    r = netns.run_scenario(SCRIPT, "exit_while_opening", timeout=40, delay=delay)
    assert r["opener_done"]
