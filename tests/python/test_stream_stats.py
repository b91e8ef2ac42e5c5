"""Seeing inside a running stream: stats() snapshots and graph() as Graphviz text."""
import threading

import pytest

import vantrel_video as vv
from helpers import wait_for


def sink_states(stream):
    return [(k["index"], k["kind"], k["state"]) for k in stream.stats()["sinks"]]


def test_stats_follow_branch_recovery_and_counters():
    s = vv.Stream(vv.Src.test(), [vv.Sink.app(), vv.Sink.fake(), vv.Sink.file("/dev/full")],
                  vv.StreamOptions(reconnect=vv.ReconnectOptions(retry_delay_s=0.3,
                                                                 max_retries=1)))
    assert s.stats() == {}
    s.open()
    snapshots = []
    stop = threading.Event()

    def poll():  # snapshots are safe from any thread while the stream changes
        while not stop.is_set():
            snapshots.append(s.stats())

    poller = threading.Thread(target=poll)
    poller.start()
    try:
        assert wait_for(lambda: sink_states(s)[2][2] == "given up", 15)
        for _ in range(5):
            s.recv_frame(timeout_ms=500)
        stats = s.stats()
    finally:
        stop.set()
        poller.join()
        s.close()
    assert sink_states_of(stats) == [(0, "app", "streaming"), (1, "fake", "streaming"),
                                     (2, "file", "given up")]
    assert stats["sinks"][2]["rebuild_attempts"] == 1
    assert "rebuilding" in {snap["sinks"][2]["state"] for snap in snapshots if snap}
    assert stats["encoded_bytes"] > 0
    assert set(stats["app"]) == {"appsink"}
    assert stats["app"]["appsink"]["frames"] >= 5
    assert stats["app"]["appsink"]["bytes"] > stats["app"]["appsink"]["frames"]
    assert stats["whip"] is None
    assert s.stats() == {}


def sink_states_of(stats):
    return [(k["index"], k["kind"], k["state"]) for k in stats["sinks"]]


def test_stats_count_frames_sent_from_python():
    with vv.Stream(vv.Src.app(64, 48), vv.Sink.app()) as s:
        for _ in range(3):
            assert s.send_frame(b"\x00" * (64 * 48 * 3))
        assert wait_for(lambda: s.stats()["app"]["appsrc"]["frames"] == 3, 5)
        assert s.stats()["app"]["appsrc"]["bytes"] == 3 * 64 * 48 * 3


def test_graph_is_the_running_pipeline_as_dot():
    s = vv.Stream(vv.Src.test(), [vv.Sink.app(), vv.Sink.fake()])
    with pytest.raises(RuntimeError, match="stream not open"):
        s.graph()
    with s:
        dot = s.graph()
    assert dot.startswith("digraph")
    for name in ("src_bin", "tee_raw", "branch_0", "branch_1", "appsink"):
        assert name in dot
