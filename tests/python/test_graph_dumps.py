"""Pipeline topology, read from the graph dumps written while a stream starts."""
import pytest

import vantrel_video as vv
from helpers import read_dump


def open_and_dump(dump_dir, sinks, options=None, src=None):
    s = vv.Stream(src or vv.Src.test(), sinks, options)
    s.open()
    try:
        return read_dump(dump_dir, "NULL"), read_dump(dump_dir, "PLAYING")
    finally:
        s.close()


@pytest.mark.parametrize("options", [None, vv.StreamOptions(overlay=True, fps=10,
                                                            resolution="320x240",
                                                            flip=vv.FlipMode.Vertical)])
def test_single_fake_sink_links_directly(dump_dir, options):
    null, playing = open_and_dump(dump_dir, vv.Sink.fake(), options)
    for dot in (null, playing):
        assert "pipeline" in dot and "src_bin" in dot and "sink_bin_0" in dot
        assert "tee_" not in dot and "branch_" not in dot and "encoder" not in dot
        assert "videoconvert" not in dot  # no processing stage for a fake sink


def test_one_element_list_is_a_single_sink(dump_dir):
    _, playing = open_and_dump(dump_dir, [vv.Sink.fake()])
    assert "sink_bin_0" in playing and "tee_" not in playing and "branch_" not in playing


def test_raw_and_fake_branches_share_tee_raw(dump_dir):
    _, playing = open_and_dump(dump_dir, [vv.Sink.app(), vv.Sink.fake()])
    assert "tee_raw" in playing and "branch_0" in playing and "branch_1" in playing
    assert "tee_enc" not in playing and "encode_queue" not in playing
    assert "name=\\\"encoder\\\"" not in playing and "\\nencoder\\n" not in playing


def test_mixed_sinks_share_one_low_latency_encoder(dump_dir):
    opts = vv.StreamOptions(encoder_profile=vv.EncoderProfile.HighQuality)
    _, playing = open_and_dump(dump_dir, [vv.Sink.app(), vv.Sink.udp_rtp("127.0.0.1", 45999)],
                               opts)
    for name in ("tee_raw", "encode_queue", "tee_enc", "branch_0", "branch_1", "encoder"):
        assert name in playing, name
    if vv.h264_encoder() == "x264":
        # The shared encoder runs with the encoder-only config: LowLatency's preset.
        assert "speed-preset=ultrafast" in playing
