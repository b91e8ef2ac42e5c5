"""Stream lifecycle: open, close, run, restart, the context manager and the error mapping."""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import vantrel_video as vv
from helpers import wait_for

NOT_OPEN = "stream not open — call open() first or use as a context manager"


def test_open_close_are_idempotent_and_reopen_builds_anew(records):
    s = vv.Stream(vv.Src.test(), vv.Sink.fake())
    s.open()
    s.open()  # no effect
    assert s.close() is None
    assert s.close() is None
    s.open()  # a new pipeline
    s.close()
    summaries = [r for r in records if r.getMessage().startswith("[vantrel-video] ")]
    assert len(summaries) == 2


def test_run_on_closed_stream_raises():
    s = vv.Stream(vv.Src.test(), vv.Sink.fake())
    with pytest.raises(RuntimeError) as e:
        s.run()
    assert str(e.value) == NOT_OPEN


@pytest.mark.parametrize("seconds", [0, 0.0, 0.3])
def test_run_with_deadline_returns_and_closes(seconds):
    s = vv.Stream(vv.Src.test(), vv.Sink.fake())
    s.open()
    start = time.monotonic()
    assert s.run(seconds) is None
    assert time.monotonic() - start < seconds + 5
    with pytest.raises(RuntimeError, match="stream not open"):
        s.recv_frame(0)


@pytest.mark.parametrize("bad", [-1, float("nan"), float("inf"), 1e30])
def test_run_refuses_bad_seconds_and_leaves_stream_open(test_stream, bad):
    with pytest.raises(ValueError, match="seconds"):
        test_stream.run(bad)
    test_stream.run(0)  # still open: closes now


@pytest.mark.parametrize("field", ["retry_delay_s", "disconnect_grace_s"])
@pytest.mark.parametrize("bad", [-0.5, float("nan"), float("-inf"), 2e19])
def test_open_refuses_bad_durations_and_stays_closed(field, bad):
    rc = vv.ReconnectOptions(**{field: bad})
    s = vv.Stream(vv.Src.test(), vv.Sink.fake(), vv.StreamOptions(reconnect=rc))
    with pytest.raises(ValueError, match=field):
        s.open()
    with pytest.raises(RuntimeError, match="stream not open"):
        s.run()


@pytest.mark.parametrize(
    "sinks, message",
    [
        ([], "sink list is empty"),
        ([vv.Sink.app(), vv.Sink.app_encoded()],
         "cannot use both Sink::App and Sink::AppEncoded in multi-sink"),
        ([vv.Sink.app_encoded(), vv.Sink.fake(), vv.Sink.app()],
         "cannot use both Sink::App and Sink::AppEncoded in multi-sink"),
        ([vv.Sink.app(), vv.Sink.app()],
         "at most one Sink::App or Sink::AppEncoded allowed in multi-sink"),
        ([vv.Sink.display(), vv.Sink.display(), vv.Sink.fake()],
         "at most one Sink::Display allowed in multi-sink"),
    ],
)
def test_sink_list_checks(sinks, message):
    s = vv.Stream(vv.Src.test(), sinks)  # constructing validates nothing
    with pytest.raises(RuntimeError) as e:
        s.open()
    assert str(e.value) == "configuration error: " + message


def test_tuple_of_sinks_is_refused():
    with pytest.raises(TypeError, match="^argument 'sink': "):
        vv.Stream(vv.Src.test(), (vv.Sink.fake(), vv.Sink.fake()))


@pytest.mark.parametrize("bad", [None, 3, "test"])
def test_src_must_be_a_src(bad):
    with pytest.raises(TypeError, match="^argument 'src': "):
        vv.Stream(bad, vv.Sink.fake())


def test_unparsable_resolution_raises_bare_parse_message():
    s = vv.Stream(vv.Src.test(), vv.Sink.fake(), vv.StreamOptions(resolution="1280x"))
    with pytest.raises(RuntimeError) as e:
        s.open()
    assert str(e.value) == "Invalid height in resolution '1280x'"


def test_options_are_copied_at_construction(records):
    opts = vv.StreamOptions(bitrate=1234)
    s = vv.Stream(vv.Src.test(), vv.Sink.fake(), opts)
    opts.bitrate = 99
    s.open()
    s.close()
    assert any("bitrate=1234kbps" in r.getMessage() for r in records)


def test_context_manager_closes_and_propagates():
    with vv.Stream(vv.Src.test(), vv.Sink.fake()) as s:
        assert isinstance(s, vv.Stream)
    with pytest.raises(RuntimeError, match="stream not open"):
        s.run()
    with pytest.raises(KeyError):
        with vv.Stream(vv.Src.test(), vv.Sink.fake()) as s2:
            raise KeyError("inside")
    with pytest.raises(RuntimeError, match="stream not open"):
        s2.run()


def test_restart_builds_a_new_pipeline(records):
    s = vv.Stream(vv.Src.test(), vv.Sink.fake())
    s.open()
    s.restart()
    s.close()
    assert sum(r.getMessage().startswith("[vantrel-video]") for r in records) == 2


def _threads():
    return threading.active_count(), len(os.listdir("/proc/self/task"))


def test_destroying_an_open_stream_stops_its_threads():
    before = len(os.listdir("/proc/self/task"))
    s = vv.Stream(vv.Src.test(), vv.Sink.fake())
    s.open()
    del s
    # The monitor and GStreamer's streaming threads go away once the pipeline is torn down.
    assert wait_for(lambda: len(os.listdir("/proc/self/task")) <= before + 1, timeout=10)


def test_failed_open_leaves_no_thread_behind():
    s = vv.Stream(vv.Src.test(), vv.Sink.fake())
    s.open()
    s.close()  # GStreamer's own process-wide threads now exist
    before = len(os.listdir("/proc/self/task"))
    bad = vv.Stream(vv.Src.camera(), vv.Sink.fake())
    with pytest.raises(RuntimeError, match="^pipeline build failed: "):
        bad.open()
    assert wait_for(lambda: len(os.listdir("/proc/self/task")) <= before, timeout=5)


CTRL_C_SCRIPT = textwrap.dedent(
    """
    import faulthandler, os, signal, threading, time
    import vantrel_video as vv
    faulthandler.dump_traceback_later(40, exit=True)  # a hang shows where, not just a time-out
    s = vv.Stream(vv.Src.test(), vv.Sink.fake())
    s.open()
    threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    start = time.monotonic()
    try:
        s.run()
    except KeyboardInterrupt as e:
        print("KI", repr(str(e)), round(time.monotonic() - start, 1))
    try:
        s.recv_frame(0)
    except RuntimeError as e:
        print("closed", str(e).startswith("stream not open"))
    """
)


def test_ctrl_c_during_run_stops_closes_and_raises():
    out = subprocess.run([sys.executable, "-c", CTRL_C_SCRIPT], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith("KI 'interrupted'")
    assert float(lines[0].split()[-1]) < 5
    assert lines[1] == "closed True"
