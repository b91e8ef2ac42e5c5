"""What the encoder settings do to the encoded stream, read back by ffprobe from a written file:
no B-frames in any profile (every frame leaves in capture order), and key frames exactly every
`keyframe_interval` frames."""
import json
import subprocess

import pytest

import vantrel_video as vv

PROFILES = [vv.EncoderProfile.LowLatency, vv.EncoderProfile.Balanced,
            vv.EncoderProfile.HighQuality]

# (encoder override, codec); None: the default H.264 encoder.
ENCODERS = [
    pytest.param(None, vv.Codec.H264, id="x264"),
    pytest.param("openh264", vv.Codec.H264, id="openh264"),
    pytest.param(None, vv.Codec.H265, id="x265"),
]


def encode_to_file(path, codec, profile, keyframe_interval, seconds=2.0):
    s = vv.Stream(vv.Src.test(), vv.Sink.file(str(path)),
                  vv.StreamOptions(codec=codec, resolution="160x120", fps=25,
                                   keyframe_interval=keyframe_interval,
                                   encoder_profile=profile))
    s.open()
    s.run(seconds)


def frames_of(path):
    """(picture type, key frame?, pts, dts) of every frame, in decoding order."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_frames", "-show_entries",
         "frame=pict_type,key_frame,pkt_dts,pts", "-of", "json", str(path)],
        capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return [(f["pict_type"], f["key_frame"], f.get("pts"), f.get("pkt_dts"))
            for f in json.loads(out.stdout)["frames"]]


@pytest.mark.parametrize("override, codec", ENCODERS)
@pytest.mark.parametrize("profile", PROFILES, ids=lambda p: str(p).split(".")[-1])
def test_no_b_frames_and_frames_leave_in_capture_order(tmp_path, encoder_env, override,
                                                        codec, profile):
    encoder_env(override)
    path = tmp_path / "clip.mp4"
    encode_to_file(path, codec, profile, keyframe_interval=30)
    frames = frames_of(path)
    assert len(frames) >= 30
    assert [t for t, _, _, _ in frames if t == "B"] == []
    # Without reordering, decoding order is presentation order.
    pts = [p for _, _, p, _ in frames]
    assert pts == sorted(pts)
    assert all(p == d for _, _, p, d in frames if p is not None and d is not None)


@pytest.mark.parametrize("override, codec", ENCODERS)
@pytest.mark.parametrize("interval", [7, 12])
def test_key_frames_come_exactly_every_interval(tmp_path, encoder_env, override, codec,
                                                interval):
    encoder_env(override)
    path = tmp_path / "clip.mp4"
    encode_to_file(path, codec, vv.EncoderProfile.LowLatency, keyframe_interval=interval)
    frames = frames_of(path)
    assert len(frames) >= 3 * interval
    keys = [i for i, (_, key, _, _) in enumerate(frames) if key]
    assert keys == list(range(0, len(frames), interval))
    assert all(frames[i][0] == "I" for i in keys)
