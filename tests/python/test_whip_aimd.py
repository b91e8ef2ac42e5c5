"""The encoder bitrate follows the receiver's loss reports: 25 % of the media packets dropped
with nftables in a private network namespace lowers the target within a few seconds, and it
climbs back by 100 kbit/s per poll once the loss is gone. (The receiver counts what
retransmissions repair as received: a 10 % drop reports about 5 %, on the threshold.)
"""
import os
import re

import pytest

import netns

SCRIPT = os.path.join(os.path.dirname(__file__), "whip_scenarios.py")
SUMMARY = re.compile(r"\[WHIP\] actual=(\d+)kbps target=(\d+)kbps rtt=[\d.]+ms jitter=[\d.]+ms "
                     r"loss=([\d.]+)% pli\+(\d+)$")
DECREASE = re.compile(r"\[AIMD\] (?:pli\+\d+ )?loss=[\d.]+% \u2192 (\d+) \u2192 (\d+) kbps$")


@pytest.mark.timeout(120)
def test_loss_lowers_the_bitrate_and_recovery_climbs_back():
    reason = netns.unavailable_reason()
    if reason:
        pytest.skip(reason)
    bitrate = 2000
    r = netns.run_scenario(SCRIPT, "aimd", timeout=100, bitrate=bitrate, clean_before=4,
                           loss_seconds=8, clean_after=9, percent=25)
    assert r["error"] is None
    polls = [(t, *map(float, SUMMARY.match(m).groups())) for t, _, _, m in r["logs"]
             if SUMMARY.match(m)]
    decreases = [(t, int(a), int(b)) for t, _, lv, m in r["logs"] if (d := DECREASE.match(m))
                 for a, b in [d.groups()] if lv == "INFO"]
    on, off = r["loss_on"], r["loss_off"]

    # Clean start: the target sits at the configured bitrate.
    assert all(target == bitrate for t, _, target, loss, _ in polls if t < on)
    # Loss: the first decrease comes within 3 s, to 85 % of the target, never more than one
    # per 3 s.
    assert decreases and on < decreases[0][0] <= on + 3.0
    assert decreases[0][1:] == (bitrate, int(bitrate * 0.85))
    assert all(b[0] - a[0] >= 2.9 for a, b in zip(decreases, decreases[1:]))
    assert any(loss > 5.0 for t, _, _, loss, _ in polls if on < t <= off)
    # The encoder's output follows the lowered target.
    before = [actual for t, actual, *_ in polls if 1.5 < t < on]
    late_loss = [actual for t, actual, *_ in polls if off - 3 < t <= off]
    assert sum(late_loss) / len(late_loss) < 0.9 * sum(before) / len(before)
    # Recovery: +100 per poll up to the ceiling once the receiver reports no loss (a poll that
    # brings no new receiver report keeps the target where it is).
    after = [(target, loss, plis) for t, _, target, loss, plis in polls if t > off]
    clean = [(prev[0], cur[0]) for prev, cur in zip(after, after[1:]) if cur[1] == 0 and cur[2] == 0]
    assert all(b in (a, min(a + 100, bitrate)) for a, b in clean), after
    # It climbs: three steps, or as many as the ceiling is away when the loss ends.
    steps_to_ceiling = -(-(bitrate - int(after[0][0])) // 100)
    assert sum(1 for a, b in clean if b > a) >= min(3, steps_to_ceiling), after


@pytest.mark.timeout(120)
def test_with_retransmissions_the_video_streams_own_reports_count():
    # 10 % of the media packets lost and a key-frame request every second: retransmissions flow,
    # and their stream gets receiver reports of its own. stats() and the bitrate rule must read
    # the video's.
    reason = netns.unavailable_reason()
    if reason:
        pytest.skip(reason)
    r = netns.run_scenario(SCRIPT, "loss_with_plis", timeout=100, percent=10, polls=12)
    assert r["error"] is None
    polls = r["polls"][2:]  # the first reports under loss
    counts = [p["pli_count"] for p in polls]
    assert counts == sorted(counts) and counts[-1] >= r["plis_sent"] - 4 > 0, r
    # The video's loss, never the retransmission stream's (0 %, or what it lost itself).
    assert sum(1 for p in polls if p["loss_pct"] > 2.0) >= len(polls) * 0.8, polls
    lines = [m for _, _, lv, m in r["logs"] if lv == "INFO" and m.startswith("[AIMD] pli+")]
    assert lines, [m for _, _, _, m in r["logs"] if m.startswith("[AIMD]")]
