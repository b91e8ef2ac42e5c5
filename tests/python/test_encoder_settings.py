"""What the encoder settings do to the encoded stream: no B-frames in any profile (every frame
leaves in capture order) and key frames exactly every `keyframe_interval` frames, read back by
ffprobe from a written file; and a byte rate that follows `bitrate`."""
import json
import subprocess
import time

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


NOISE_FPS, NOISE_FRAMES = 25, 75


def make_noise_clip(path, codec):
    """A 160x120 clip of random noise in the stream codec: no encoder can squeeze it below the
    rate it is given, so the encoded byte rate shows the target."""
    x265 = codec == vv.Codec.H265
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"nullsrc=s=160x120:r={NOISE_FPS},geq=lum='random(1)*255':cb='random(2)*255'"
                    ":cr=128", "-frames:v", str(NOISE_FRAMES),
                    "-c:v", "libx265" if x265 else "libx264", "-preset", "ultrafast", "-crf", "20",
                    "-bf", "0", "-pix_fmt", "yuv420p",
                    *(["-x265-params", "log-level=error"] if x265 else []), str(path)],
                   check=True, timeout=60)


def encoded_kbps(clip, codec, bitrate):
    """Kilobits per second of the access units the stream's encoder makes of the clip."""
    s = vv.Stream(vv.Src.file(str(clip)), vv.Sink.app_encoded(),
                  vv.StreamOptions(codec=codec, bitrate=bitrate))
    seconds = NOISE_FRAMES / NOISE_FPS
    total, units = 0, 0
    s.open()
    try:
        # The file plays at its own rate; an encoder may skip frames to keep to a low rate.
        deadline = time.monotonic() + seconds + 3
        while units < NOISE_FRAMES and time.monotonic() < deadline:
            u = s.recv_encoded(timeout_ms=200)
            if u is not None:
                total, units = total + len(u.data), units + 1
    finally:
        s.close()
    assert units > 0
    return total * 8 / seconds / 1000


@pytest.mark.parametrize("override, codec", ENCODERS)
def test_bitrate_sets_the_encoded_byte_rate(tmp_path, encoder_env, override, codec):
    encoder_env(override)
    clip = tmp_path / "noise.mp4"
    make_noise_clip(clip, codec)
    low, high = encoded_kbps(clip, codec, 150), encoded_kbps(clip, codec, 1500)
    # Near each target (a unit mix-up is a factor of 1000), and clearly apart.
    assert low <= 2.5 * 150, (low, high)
    assert high >= 0.5 * 1500, (low, high)
    assert high >= 4 * low, (low, high)
