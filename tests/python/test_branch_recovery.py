"""A failing sink branch is removed at once while the others keep streaming, and is rebuilt
under the reconnect policy with the attempt limit holding. The failing sink is real: a file
sink writing to /dev/full fails with "No space left" on its first write."""
import time

import pytest

import vantrel_video as vv
from helpers import messages, wait_for


def frames_for(stream, seconds):
    count, end = 0, time.monotonic() + seconds
    while time.monotonic() < end:
        if stream.recv_frame(timeout_ms=200) is not None:
            count += 1
    return count


def test_failed_branch_is_removed_and_the_others_keep_streaming(records):
    s = vv.Stream(vv.Src.test(), [vv.Sink.app(), vv.Sink.file("/dev/full")])
    s.open()
    try:
        assert wait_for(lambda: messages(records, "[stream] branch 1 error, removing: "), 10)
        assert frames_for(s, 1.5) > 10
        time.sleep(0.5)
        assert len(messages(records, "[stream] branch 1 error, removing: ")) == 1
    finally:
        s.close()  # no error: the stream itself never failed


def test_rebuild_attempts_are_bounded_by_max_retries(records):
    rc = vv.ReconnectOptions(retry_delay_s=0.2, max_retries=2)
    s = vv.Stream(vv.Src.test(), [vv.Sink.app(), vv.Sink.file("/dev/full")],
                  vv.StreamOptions(reconnect=rc))
    s.open()
    try:
        assert wait_for(lambda: messages(records, "[stream] branch 1: max reconnect attempts"), 20)
        assert frames_for(s, 1.0) > 5  # the application branch kept streaming throughout
        time.sleep(1.0)  # nothing else may start after the give-up
        assert len(messages(records, "[stream] branch 1 error, removing: ")) == 1
        assert messages(records, "[stream] branch 1: reconnecting in ") == [
            "[stream] branch 1: reconnecting in 0.2s (attempt 1)",
            "[stream] branch 1: reconnecting in 0.2s (attempt 2)"]
        assert len(messages(records, "[stream] branch 1: reconnect failed: ")) == 2
        assert len(messages(records, "[stream] branch 1: max reconnect attempts reached")) == 1
    finally:
        s.close()


def test_close_during_a_long_retry_delay_returns_quickly(records):
    rc = vv.ReconnectOptions(retry_delay_s=30)
    s = vv.Stream(vv.Src.test(), [vv.Sink.app(), vv.Sink.file("/dev/full")],
                  vv.StreamOptions(reconnect=rc))
    s.open()
    assert wait_for(lambda: messages(records, "[stream] branch 1: reconnecting in 30.0s"), 10)
    start = time.monotonic()
    s.close()
    assert time.monotonic() - start < 2
    time.sleep(0.3)
    assert not messages(records, "[stream] branch 1: reconnected")


def test_single_sink_failure_ends_the_stream_with_its_error():
    s = vv.Stream(vv.Src.test(), vv.Sink.file("/dev/full"))
    s.open()
    with pytest.raises(RuntimeError) as e:
        s.run(20)
    assert str(e.value).startswith("pipeline error: [")
