"""The bus monitor's outcomes on real pipelines, and the source watchdog."""
import time

import pytest

import vantrel_video as vv
from helpers import free_port, wait_for


def test_finite_source_ends_run_successfully():
    s = vv.Stream(vv.Src.custom("videotestsrc num-buffers=20 ! x264enc ! h264parse"),
                  vv.Sink.fake())
    s.open()
    start = time.monotonic()
    assert s.run(30) is None  # end of stream: no error
    assert time.monotonic() - start < 20
    assert s.close() is None  # nor afterwards


def test_close_of_a_playing_stream_returns_promptly(test_stream):
    start = time.monotonic()
    assert test_stream.close() is None
    assert time.monotonic() - start < 1.0


def test_udp_source_timeout_message_ends_successfully():
    port = free_port()
    s = vv.Stream(vv.Src.custom(f"udpsrc port={port} timeout=300000000 ! h264parse"),
                  vv.Sink.fake())
    s.open()
    assert s.run(20) is None


def test_pipeline_error_ends_the_stream_and_close_reports_it():
    s = vv.Stream(vv.Src.custom(
        "videotestsrc is-live=true ! x264enc tune=zerolatency ! identity error-after=5 ! "
        "h264parse"), vv.Sink.fake())
    s.open()
    with pytest.raises(RuntimeError) as e:
        s.run(20)
    assert str(e.value).startswith("pipeline error: [identity")
    assert "\n  debug: " in str(e.value)
    assert s.close() is None  # reported once


def test_pipeline_error_with_reconnect_rebuilds_the_stream(records):
    rc = vv.ReconnectOptions(retry_delay_s=0.1, max_retries=2)
    s = vv.Stream(vv.Src.custom(
        "videotestsrc is-live=true ! x264enc tune=zerolatency ! identity error-after=3 ! "
        "h264parse"), vv.Sink.fake(), vv.StreamOptions(reconnect=rc))
    s.open()
    assert wait_for(lambda: sum(r.getMessage() == "[stream] reconnected" for r in records) >= 2,
                    timeout=20)
    s.close()  # each failure was recovered: nothing to report
    text = [r.getMessage() for r in records]
    errors = [r for r in records if r.getMessage().startswith("[stream] pipeline error: [identity")]
    assert errors and errors[0].levelname == "ERROR"
    assert "[stream] reconnecting in 0.1s (attempt 1)" in text
    assert "[stream] max reconnect attempts reached, giving up" not in text


def test_max_retries_zero_gives_up_at_once(records):
    rc = vv.ReconnectOptions(retry_delay_s=5, max_retries=0)
    s = vv.Stream(vv.Src.custom(
        "videotestsrc is-live=true ! x264enc tune=zerolatency ! identity error-after=3 ! "
        "h264parse"), vv.Sink.fake(), vv.StreamOptions(reconnect=rc))
    s.open()
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="^configuration error: max reconnect attempts"):
        s.run(30)
    assert time.monotonic() - start < 5  # no delay was slept
    text = [r.getMessage() for r in records]
    assert "[stream] max reconnect attempts reached, giving up" in text
    assert not [t for t in text if t.startswith("[stream] reconnecting in")]


@pytest.mark.timeout(60)
def test_watchdog_ends_a_silent_live_stream(records):
    s = vv.Stream(vv.Src.udp_rtp(free_port()), vv.Sink.fake())
    s.open()
    start = time.monotonic()
    with pytest.raises(RuntimeError) as e:
        s.run(40)
    elapsed = time.monotonic() - start
    assert str(e.value) == ("pipeline error: [pipeline] Source timed out — no data received\n"
                            "  debug: none")
    assert 10 < elapsed < 16
    warn = [r for r in records if r.getMessage() == "No data from source for 10s"]
    assert len(warn) == 1 and warn[0].name == "vantrel_video.pipeline"


def test_close_during_a_long_reconnect_delay_returns_quickly(records):
    rc = vv.ReconnectOptions(retry_delay_s=30)
    s = vv.Stream(vv.Src.custom(
        "videotestsrc is-live=true ! x264enc tune=zerolatency ! identity error-after=3 ! "
        "h264parse"), vv.Sink.fake(), vv.StreamOptions(reconnect=rc))
    s.open()
    assert wait_for(lambda: any(r.getMessage() == "[stream] reconnecting in 30.0s (attempt 1)"
                                for r in records), timeout=10)
    start = time.monotonic()
    assert s.close() is None  # a stop during the delay is not an error
    assert time.monotonic() - start < 1.0
    assert not any(r.getMessage() == "[stream] reconnected" for r in records)


def test_unreachable_whip_endpoint_fails_open():
    s = vv.Stream(vv.Src.test(), vv.Sink.whip("http://127.0.0.1:9/whip"))
    with pytest.raises(RuntimeError) as e:
        s.open()
    assert str(e.value).startswith("WHIP negotiation failed: ")
