"""WHIP sessions that end cleanly whatever the endpoint does: redaction that always ends, the
token only for its own origin, a server session deleted once on every failure after its 2xx, a
retry limit that applies to frames from Python, a late first frame, open() cancelled by close()
or Ctrl+C, and close() of a file next to a WHIP sink.

Each case runs in a private network namespace (see netns.py).
"""
import os

import pytest

import netns

SCRIPT = os.path.join(os.path.dirname(__file__), "whip_session_scenarios.py")
PREFIX = "WHIP negotiation failed: "
DENIED = "WHIP server rejected offer: 403 Forbidden \u2014 denied"


# Each case runs in a private network namespace, or is skipped where none can be made.
pytestmark = pytest.mark.usefixtures("private_namespace")


def run(name, timeout=120, **args):
    return netns.run_scenario(SCRIPT, name, timeout=timeout, **args)


@pytest.mark.timeout(120)
def test_tokens_inside_the_redaction_mark_are_redacted_and_the_call_ends():
    # Each of these once made the redaction rescan its own "[redacted]" forever.
    tokens = ["d", "e", "act", "redacted", "[redacted]"]
    r = run("redaction", tokens=tokens)
    for token in tokens:
        assert r[token]["error"] == PREFIX + DENIED.replace(token, "[redacted]"), token
        assert r[token]["seconds"] < 10, token


@pytest.mark.timeout(120)
def test_the_token_goes_only_to_the_endpoints_origin():
    token = "0rigin-T0ken"
    r = run("token_origins", token=token)

    def auth(request):
        return request["headers"].get("Authorization")

    def deletes(case, where):
        return [q for q in r[case]["requests"][where] if q["method"] == "DELETE"]

    def patches(case, where):  # trickled candidates, under the DELETE's rule
        return [q for q in r[case]["requests"][where] if q["method"] == "PATCH"]

    for case, where in (("location_other_host", "other_host"),
                        ("location_other_port", "other_port")):
        (post,) = r[case]["requests"]["home"]
        assert auth(post) == f"Bearer {token}"
        (delete,) = deletes(case, where)   # the session is still ended on its own server ...
        assert auth(delete) is None        # ... without the token
        assert all(auth(q) is None for q in patches(case, where))
    # A POST redirected to another host arrives there without the token, and so does the DELETE
    # of the session that host created.
    hops = r["redirect_other_host"]["requests"]
    assert auth(hops["home"][0]) == f"Bearer {token}"
    assert [q["method"] for q in hops["other_host"] if q["method"] != "PATCH"] == [
        "POST", "DELETE"]
    assert all(auth(q) is None for q in hops["other_host"])
    # On the endpoint's own origin the DELETE carries it.
    (delete,) = deletes("location_same_origin", "home")
    assert delete["path"] == "/session/4" and auth(delete) == f"Bearer {token}"
    assert all(auth(q) == f"Bearer {token}" for q in patches("location_same_origin", "home"))


@pytest.mark.timeout(120)
def test_an_https_endpoint_never_lets_the_token_travel_over_http():
    token = "tls-0nly-T0ken"
    r = netns.run_scenario(SCRIPT, "https_origins", timeout=100, mounts=True, token=token)

    def auth(request):
        return request["headers"].get("Authorization")

    # A session URL on plain http is ended there, without the token (and trickled candidates
    # go there without it too).
    case = r["location_http"]
    assert [q["method"] for q in case["home"]] == ["POST"] and auth(case["home"][0])
    assert [(q["method"], q["path"], auth(q)) for q in case["plain"] if q["method"] != "PATCH"] == [
        ("DELETE", "/session/5", None)]
    assert all(auth(q) is None for q in case["plain"])
    # A redirect from https to http is not followed at all.
    case = r["redirect_to_http"]
    assert case["plain"] == [] and case["error"].startswith(PREFIX)
    # Over https, on its own origin, the DELETE carries the token.
    case = r["location_same_origin"]
    assert [(q["method"], q["path"], auth(q)) for q in case["home"] if q["method"] != "PATCH"] == [
        ("POST", "/created-at?location=/session/7", f"Bearer {token}"),
        ("DELETE", "/session/7", f"Bearer {token}")]
    assert all(auth(q) == f"Bearer {token}" for q in case["home"])


@pytest.mark.timeout(150)
@pytest.mark.parametrize("case, error", [
    ("answer_not_sdp", "WHIP server answer is not SDP: it does not start with a version line"),
    ("certificate_mismatch",
     "the receiver's DTLS certificate does not match the fingerprint in its answer"),
    ("peer_connection_failed", "peer connection Failed"),
    ("answer_declines", "WHIP server answer declines the video (port 0)"),
    ("close_during_connection", "stream closed while opening"),
])
def test_a_session_abandoned_after_its_2xx_is_deleted_once(case, error):
    r = run("session_after_2xx", case=case)
    expected = error if case == "close_during_connection" else PREFIX + error
    assert r["error"] == expected
    if case == "answer_not_sdp":
        assert r["deletes"] == ["/session/77"]
    else:
        assert r["deletes"] == [1]
    if case == "close_during_connection":
        assert r["close_seconds"] < 1.5
    if case == "certificate_mismatch":
        # The holder of the wrong certificate completed its handshake, but got no media.
        assert r["rtp_packets"] == [0] and r["frames"] == [0]


@pytest.mark.timeout(120)
def test_the_delete_survives_a_lost_syn_and_close_stays_prompt():
    # close() needs a new connection for the DELETE, and its first SYN is lost: TCP would send it
    # again only after a second, so the module tries a new connection sooner.
    r = run("session_after_2xx", case="delete_syn_lost")
    assert r["error"] is None and r["syn_dropped"]
    assert r["deletes"] == [1]
    assert r["close_seconds"] < 1.0, r


@pytest.fixture(scope="module")
def answer_shapes():
    return run("answer_shapes", timeout=150, shapes=[
        "plain", "sha224_first", "other_certificate_first", "renumbered",
        "abs_capture_time_as_id_1", "no_location", "declines_rtx"])


@pytest.mark.timeout(200)
@pytest.mark.parametrize("shape", ["plain", "sha224_first", "other_certificate_first",
                                   "abs_capture_time_as_id_1", "no_location", "declines_rtx"])
def test_answers_that_are_sent_to(answer_shapes, shape):
    r = answer_shapes[shape]
    assert r["error"] is None and r["frames"] > 30, r
    # Only the header extensions the answer accepted, each once per packet.
    for ids in r["extension_ids"]:
        assert set(ids) <= set(r["declared_ids"]) and len(ids) == len(set(ids)), (ids, r)
    if shape == "abs_capture_time_as_id_1":
        assert sum(1 for ids in r["extension_ids"] if ids == [1]) > 10
    # A session the server gives no URL for cannot be ended: said once.
    assert len(r["warnings"]) == (1 if shape == "no_location" else 0), r["warnings"]
    assert r["deletes"] == (0 if shape == "no_location" else 1)
    # NACKs without a retransmission stream are answered in the media stream: said once.
    assert r["rtx_in_answer"] == (shape != "declines_rtx"), r
    assert len(r["nack_warnings"]) == (1 if shape == "declines_rtx" else 0), r["nack_warnings"]


@pytest.mark.timeout(200)
def test_a_receiver_that_declines_rtx_still_gets_its_lost_packets():
    # 10 % media loss for 8 s. Unanswered NACKs once cost half the frames (113 of 241 decoded).
    r = run("loss_recovery", timeout=180, shapes=["plain", "declines_rtx"], seconds=8)
    plain, declined = r["plain"], r["declines_rtx"]
    assert plain["error"] is None and declined["error"] is None, r
    assert declined["decoded"] >= 0.8 * plain["decoded"] > 0, r
    sent_again = [int(m.split(": ")[1].split()[0]) for m in declined["logs"]
                  if m.startswith("[WHIP] lost packets sent again in the stream: ")]
    assert sent_again and sent_again[0] > 0, r


@pytest.mark.timeout(200)
def test_an_answer_under_other_payload_types_is_refused_with_a_clear_error(answer_shapes):
    r = answer_shapes["renumbered"]
    assert r["error"] == PREFIX + (
        "WHIP server answer uses payload type 100 for H264/90000, which the offer numbers 96: "
        "this publisher sends only under the offer's payload types")
    assert r["rtp_packets"] == 0 and r["deletes"] == 1


@pytest.mark.timeout(150)
def test_frames_from_python_to_a_refusing_endpoint_give_up_after_the_retry_limit():
    r = run("app_source_refused", max_retries=2)
    # The first negotiation and one per allowed attempt, then nothing more.
    assert r["posts"] == 3, r["logs"]
    assert r["run_error"] == "configuration error: max reconnect attempts reached"
    assert r["run_seconds"] < 25
    messages = [m for _, _, _, m in r["logs"]]
    assert [m for m in messages if m.startswith("[stream] reconnecting in ")] == [
        "[stream] reconnecting in 0.3s (attempt 1)", "[stream] reconnecting in 0.3s (attempt 2)"]
    assert "[stream] max reconnect attempts reached, giving up" in messages


@pytest.mark.timeout(150)
@pytest.mark.parametrize("source, delay", [("app", 6.0), ("udp", 7.0)])
def test_a_late_first_frame_is_waited_for(source, delay):
    r = run("late_first_frame", source=source, delay=delay)
    assert r["error"] is None
    assert r["decoded"] and r["sessions"] == 1


@pytest.mark.timeout(120)
@pytest.mark.parametrize("by", ["close", "sigint"])
def test_open_is_cancelled_by_close_or_ctrl_c(by):
    r = run("open_cancelled", by=by)
    if by == "close":
        assert r["error"] == "stream closed while opening"
        assert r["close_seconds"] < 1.0
    else:
        assert r["error"] == "KeyboardInterrupt"
    assert r["open_seconds"] < 2.0  # the endpoint answers only after 3 s
    assert r["frames"] == 0
    assert r["second_close"] is None


@pytest.mark.timeout(120)
def test_close_of_a_file_beside_a_whip_sink_waits_for_the_file_alone():
    r = run("file_and_whip", seconds=2.0)
    assert r["error"] is None
    assert r["close_seconds"] < 1.0
    assert r["probe_rc"] == 0, r["probe_err"]
    assert int(r["frames"]) >= 30  # about 2 s at 30 fps, and the file is complete


@pytest.mark.timeout(120)
def test_close_ends_the_session_on_the_media_path_when_the_server_keeps_it():
    r = run("close_on_media_path")
    assert r["error"] is None and r["frames_ok"]
    assert r["deletes"] == 1
    assert r["track_ended_after"] is not None and r["track_ended_after"] < 1.0, r
