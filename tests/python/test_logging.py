"""The log bridge: logger names, levels, per-target caching and timely delivery."""
import subprocess
import sys
import textwrap
import threading

import vantrel_video as vv
from helpers import wait_for


def test_summary_and_first_buffer_lines(records):
    s = vv.Stream(vv.Src.test(), vv.Sink.fake())
    s.open()
    # The summary is logged inside open(): it is visible when open() returns.
    summary = [r for r in records if r.getMessage().startswith("[vantrel-video]")]
    assert len(summary) == 1
    r = summary[0]
    assert r.name == "vantrel_video.stream" and r.levelname == "INFO"
    assert r.getMessage() == (
        f"[vantrel-video] src=Test sink=fake codec={vv.h264_encoder()} profile=LowLatency "
        "bitrate=4000kbps")
    first = wait_for(lambda: [x for x in records if x.getMessage() == "[Test src] Streaming"])
    s.close()
    assert len(first) == 1 and first[0].name == "vantrel_video.pipeline"


def test_summary_shows_every_sink_and_option(records, tmp_path):
    location = str(tmp_path / "out.mp4")
    opts = vv.StreamOptions(codec=vv.Codec.H265, bitrate=777,
                            encoder_profile=vv.EncoderProfile.HighQuality)
    s = vv.Stream(vv.Src.test(), [vv.Sink.file(location), vv.Sink.fake(),
                                  vv.Sink.udp_rtp("127.0.0.1", 5000)], opts)
    try:
        s.open()
        s.close()
    except RuntimeError:
        pass  # the summary comes first, whatever building does after it
    line = next(r.getMessage() for r in records if r.getMessage().startswith("[vantrel-video]"))
    assert line == (f"[vantrel-video] src=Test sink={location}, fake, udp-rtp "
                    "codec=x265enc profile=HighQuality bitrate=777kbps")


LEVEL_SCRIPT = textwrap.dedent(
    """
    import logging, sys
    import vantrel_video as vv
    seen = []
    class H(logging.Handler):
        def emit(self, record):
            seen.append((record.name, record.levelname, record.getMessage()))
    logging.getLogger("vantrel_video").addHandler(H())
    logging.getLogger("vantrel_video").setLevel(logging.WARNING)
    s = vv.Stream(vv.Src.test(), vv.Sink.fake())
    s.open(); s.close()
    # A level changed after the first record applies to the next one (pytest's caplog does so).
    logging.getLogger("vantrel_video").setLevel(logging.DEBUG)
    s.open(); s.close()
    logging.getLogger("vantrel_video").setLevel(logging.ERROR)
    s.open(); s.close()
    print(sum(1 for n, l, m in seen if m.startswith("[vantrel-video]")))
    """
)


def test_a_level_change_applies_to_the_next_record():
    out = subprocess.run([sys.executable, "-c", LEVEL_SCRIPT], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "1"


def test_no_deadlock_with_a_slow_handler_and_busy_threads(records):
    import logging
    import time

    class Slow(logging.Handler):
        def emit(self, record):
            time.sleep(0.002)  # holds the GIL-protected logging lock for a while

    slow = Slow()
    logging.getLogger("vantrel_video").addHandler(slow)
    stop = threading.Event()

    def spin():  # keeps another Python thread competing for the GIL
        while not stop.is_set():
            sum(range(1000))

    t = threading.Thread(target=spin)
    t.start()
    started = time.monotonic()
    try:
        for _ in range(10):
            s = vv.Stream(vv.Src.test(), [vv.Sink.fake(), vv.Sink.fake()])
            s.open()
            time.sleep(0.05)
            s.close()
    finally:
        stop.set()
        t.join()
        logging.getLogger("vantrel_video").removeHandler(slow)
    assert time.monotonic() - started < 30
    assert sum(r.getMessage().startswith("[vantrel-video]") for r in records) == 10


def test_a_call_returns_only_after_its_records_are_handled(records):
    import logging
    import time

    caller = threading.get_ident()
    handled = []

    class SlowElsewhere(logging.Handler):
        def emit(self, record):
            if threading.get_ident() != caller:
                time.sleep(0.2)  # gives up the GIL while holding a record of the caller's call
            handled.append(record.getMessage())

    slow = SlowElsewhere()
    logging.getLogger("vantrel_video").addHandler(slow)
    try:
        for i in range(1, 4):
            s = vv.Stream(vv.Src.test(), vv.Sink.fake())
            s.open()
            # open() logs the summary; whichever thread hands it over, it is handled by now.
            assert sum(m.startswith("[vantrel-video]") for m in handled) == i
            s.close()
    finally:
        logging.getLogger("vantrel_video").removeHandler(slow)


def test_records_name_the_thread_that_logged(records):
    opened = {}

    def open_stream():
        s = vv.Stream(vv.Src.test(), vv.Sink.fake())
        s.open()
        opened["stream"] = s

    opener = threading.Thread(target=open_stream, name="opener")
    opener.start()
    opener.join(30)
    s = opened["stream"]
    try:
        streaming = wait_for(
            lambda: [r for r in records if r.getMessage() == "[Test src] Streaming"])
    finally:
        s.close()
    summary = next(r for r in records if r.getMessage().startswith("[vantrel-video]"))
    assert (summary.threadName, summary.thread) == ("opener", opener.ident)
    # A GStreamer thread: neither a Python thread nor the bridge's dispatcher.
    assert streaming and streaming[0].thread not in (opener.ident, threading.get_ident())
    assert streaming[0].threadName not in ("vv-log", "opener", "MainThread")
