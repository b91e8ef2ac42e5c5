"""Publishing over WHIP to a headless Chromium: a page answers the offer and shows the track.
One browser serves every case of this module (it takes a third of a gigabyte), inside one
private network namespace (see netns.py and tests/peers/chromium_receiver.py)."""
import os

import pytest

import netns
import peer_checks

SCRIPT = os.path.join(os.path.dirname(__file__), "whip_peer_scenarios.py")
CHROMIUM = "/usr/lib/chromium/chromium"
SIZES = {"640x360": (640, 360), "1280x720": (1280, 720)}
CANDIDATES = ("host", "none")
FRAME_CASES = [f"{size}/{c}" for size in SIZES for c in CANDIDATES]


@pytest.fixture(scope="module")
def results():
    peer_checks.require(CHROMIUM)
    r = netns.run_scenario(SCRIPT, "chromium", timeout=280, close=True, overlay=True, filler=True,
                           frames=[case.split("/") for case in FRAME_CASES])
    yield r
    peer_checks.assert_no_leftover_peers()


@pytest.mark.timeout(300)
@pytest.mark.parametrize("case", FRAME_CASES)
def test_browser_decodes_every_frame_at_its_size(results, case):
    r = results[case]
    assert r["error"] is None and r["connected"], r
    size, candidates = case.split("/")
    # "none": the answer carries no candidate and the connection comes up through the
    # browser's connectivity checks towards the offer's candidates.
    assert (r["answer_candidates"] > 0) == (candidates == "host")
    stats = r["stats"]
    assert (stats["frameWidth"], stats["frameHeight"]) == SIZES[size]
    assert (r["info"]["videoWidth"], r["info"]["videoHeight"]) == SIZES[size]
    assert stats["framesDecoded"] >= 60, stats  # 3 s at 30 fps, with room for start-up
    assert r["info"]["frames"] >= 30  # pictures reached the page's video element
    # Every frame is decodable as it comes, the key frame sent at connect included: a frame the
    # decoder rejects (parameter sets marked as a picture of their own, say) counts as dropped
    # and makes the browser ask for a key frame at once, both together. Each alone has another
    # cause on this loaded 2-core machine: a frame shown too late counts as dropped (at most one
    # in fifty); a key frame that arrived before the browser's side of the DTLS handshake was
    # done is asked for again (once).
    requests = stats["pliCount"] + stats.get("firCount", 0)
    assert requests <= 1, stats
    assert not (requests and stats["framesDropped"]), stats
    assert stats["framesDropped"] <= stats["framesDecoded"] // 50, stats


@pytest.mark.timeout(300)
@pytest.mark.parametrize("case", FRAME_CASES)
def test_browser_sees_each_frames_capture_time(results, case):
    r = results[case]
    assert r["error"] is None and r["connected"], r
    assert r["sync_sources"], "no synchronization source"
    assert all(s["captureTimestamp"] is not None for s in r["sync_sources"]), r["sync_sources"]
    for m in r["capture_matches"]:
        # A test source's capture time is the wall clock at capture, the same clock the page
        # reads: the frame arrived after it, and within far less than a second here. A capture
        # time in another base (running time, RTP clock, a missed epoch) is off by far more.
        assert 0 <= m["latency_ms"] < 1000, m
        # It names a frame the application sink received too (30 fps: frames 33 ms apart).
        assert m["nearest_app_frame_ms"] is not None and m["nearest_app_frame_ms"] <= 10, m


@pytest.mark.timeout(300)
def test_close_ends_the_browsers_connection_without_the_servers_help(results):
    # The endpoint ignores the DELETE: only what the publisher sends on close() (RTCP BYE, the
    # DTLS close) tells the browser that the session is over.
    # The browser shows a close alert as its DTLS transport's state ("closed"); its peer
    # connection's own state stays "connected" by the rules that combine the transports' states.
    r = results["close"]
    assert r["error"] is None and r["frames_ok"]
    assert r["deletes"] == 1
    assert r["dtls_left_connected_after"] is not None, r["dtls"]
    assert r["dtls_left_connected_after"] <= 1.0, r["dtls"]
    assert r["dtls"][-1][1] == "closed", r["dtls"]


@pytest.mark.timeout(300)
def test_access_units_ending_in_filler_data_are_decoded(results):
    # The marker bit ends each access unit on its last packet, the filler data's: without it
    # the browser assembles no frame at all.
    r = results["filler"]
    assert r["error"] is None and r["connected"], r
    # 4 s at 30 fps, with room for start-up: the key-frame requests of the first second reach
    # no encoder here (the frames come from Python), so the first picture waits for the
    # producer's next key frame (one a second).
    assert r["stats"]["framesDecoded"] >= 60, r["stats"]
    assert r["stats"]["framesDropped"] <= r["stats"]["framesDecoded"] // 50, r["stats"]


@pytest.mark.timeout(300)
def test_overlay_shows_a_running_clock(results):
    r = results["overlay"]
    assert r["error"] is None and r["frames_ok"]
    # The overlay's text breaks up the flat bars under it; the control region holds only bars.
    assert r["text_share"] >= 0.10, r
    assert r["control_text_share"] < 0.01, r
    # 1.2 s apart, every clock on the picture shows another time: the overlay's own and the
    # source's time line under it. The control region does not change.
    assert r["overlay_clock_changed"] >= 0.02, r
    assert r["source_clock_changed"] >= 0.02, r
    assert r["control_changed"] < 0.01, r
