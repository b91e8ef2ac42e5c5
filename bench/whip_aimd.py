"""AIMD reaction under injected loss: seconds from loss onset (25 % of media packets dropped by
nftables in a private network namespace; retransmissions repair part of it, so the receiver
reports well above the 5 % threshold) to the first bitrate decrease (goal <= 3 s), and the
recovery slope of the target once the loss ends (rule: +100 kbit/s per one-second poll).
"""
import os
import re
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "python")]

import netns  # noqa: E402

SCRIPT = os.path.join(ROOT, "tests", "python", "whip_scenarios.py")
SUMMARY = re.compile(r"\[WHIP\] actual=(\d+)kbps target=(\d+)kbps .* loss=([\d.]+)% pli\+(\d+)$")
RUNS = 3
BITRATE = 2000


def one_run():
    r = netns.run_scenario(SCRIPT, "aimd", timeout=120, bitrate=BITRATE, clean_before=4,
                           loss_seconds=8, clean_after=10, percent=25)
    on, off = r["loss_on"], r["loss_off"]
    first = next(t for t, _, _, m in r["logs"] if m.startswith("[AIMD]") and t > on)
    polls = [(t, int(SUMMARY.match(m).group(2))) for t, _, _, m in r["logs"] if SUMMARY.match(m)]
    low_t, low = min(((t, v) for t, v in polls if t > off), key=lambda p: p[1])
    climb = [(t, v) for t, v in polls if t > low_t and v > low]
    top_t, top = next(((t, v) for t, v in climb if v == BITRATE), climb[-1])
    # The slope from the lowest target back up to the ceiling (or the last poll).
    slope = (top - low) / (top_t - low_t) if top_t > low_t else float("nan")
    return first - on, slope, low


def main():
    reason = netns.unavailable_reason()
    if reason:
        print(f"skipped: {reason}")
        return
    reactions, slopes, lows = zip(*(one_run() for _ in range(RUNS)))
    print(f"loss onset -> first decrease, {RUNS} runs: "
          + ", ".join(f"{x:.2f}" for x in reactions)
          + f" s (median {statistics.median(reactions):.2f} s; goal <= 3 s)")
    print(f"recovery slope after the loss ends: "
          + ", ".join(f"{x:.0f}" for x in slopes)
          + f" kbit/s per s (median {statistics.median(slopes):.0f}; rule 100 per 1 s poll, "
            f"ratio {statistics.median(slopes) / 100:.2f})")
    print(f"lowest target reached from {BITRATE} kbit/s: " + ", ".join(map(str, lows)))


if __name__ == "__main__":
    main()
