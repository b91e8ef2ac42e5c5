"""The H.264 encoder choice as Python sees it: the environment override, and the registry probe on
machines whose plugin set is cut down to a few real plugins (run in a child interpreter, since
GStreamer reads its plugin paths once)."""
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

import vantrel_video as vv

UNKNOWN = "[H264] ignoring unknown VANTREL_H264_ENCODER="


def pipeline_lines(records):
    return [(r.levelname, r.getMessage()) for r in records if r.name == "vantrel_video.pipeline"]


@pytest.mark.parametrize(
    "value, chosen, lines",
    [
        (None, "x264", []),
        ("openh264", "openh264", []),
        # Forced choices are not checked against the registry.
        ("mfh264", "mfh264", []),
        ("videotoolbox", "videotoolbox", []),
        ("X264", "x264", [("WARNING", UNKNOWN + "X264")]),
        (" x264", "x264", [("WARNING", UNKNOWN + " x264")]),
        ("", "x264", [("WARNING", UNKNOWN)]),
    ],
)
def test_environment_override(encoder_env, records, value, chosen, lines):
    encoder_env(value)
    assert vv.h264_encoder() == chosen
    # Delivered before the call returns, on the pipeline logger.
    assert pipeline_lines(records) == lines


def test_choice_is_not_cached(encoder_env, records):
    encoder_env("openh264")
    assert vv.h264_encoder() == "openh264"
    encoder_env("X264")
    assert vv.h264_encoder() == "x264"
    encoder_env(None)
    assert vv.h264_encoder() == "x264"
    assert pipeline_lines(records) == [("WARNING", UNKNOWN + "X264")]


def plugin_file(factory):
    """The plugin library that provides an element factory, as gst-inspect-1.0 reports it."""
    out = subprocess.run(["gst-inspect-1.0", factory], capture_output=True, text=True,
                         timeout=60).stdout
    m = re.search(r"^\s*Filename\s+(\S+)", out, re.MULTILINE)
    assert m, f"gst-inspect-1.0 does not know {factory}"
    return m.group(1)


CHILD = textwrap.dedent("""
    import json, logging
    logging.getLogger("vantrel_video").setLevel(logging.DEBUG)
    seen = []
    class Keep(logging.Handler):
        def emit(self, record):
            seen.append([record.name, record.levelname, record.getMessage()])
    logging.getLogger("vantrel_video").addHandler(Keep())
    import vantrel_video as vv
    print(json.dumps({"first": vv.h264_encoder(), "second": vv.h264_encoder(), "records": seen}))
""")


def choose_with_plugins(tmp_path, factories):
    """h264_encoder() twice in a child interpreter that sees only the plugins of `factories`."""
    plugins = tmp_path / "plugins"
    plugins.mkdir()
    for f in factories:
        path = plugin_file(f)
        shutil.copy(path, plugins / os.path.basename(path))
    env = dict(os.environ)
    env.pop("VANTREL_H264_ENCODER", None)
    env.pop("GST_PLUGIN_PATH", None)
    env.pop("GST_PLUGIN_PATH_1_0", None)
    env["GST_PLUGIN_SYSTEM_PATH_1_0"] = str(plugins)
    env["GST_REGISTRY_1_0"] = str(tmp_path / "registry.bin")
    done = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_only_openh264_installed(tmp_path):
    out = choose_with_plugins(tmp_path, ["openh264enc"])
    assert out["first"] == out["second"] == "openh264"
    line = ["vantrel_video.pipeline", "INFO", "[H264] x264enc not found, using openh264enc"]
    # Not cached: each call probes and logs again.
    assert out["records"] == [line, line]


def test_x264_wins_over_openh264(tmp_path):
    out = choose_with_plugins(tmp_path, ["openh264enc", "x264enc"])
    assert out["first"] == out["second"] == "x264"
    assert out["records"] == []


def test_no_h264_encoder_installed(tmp_path):
    out = choose_with_plugins(tmp_path, ["x265enc"])
    assert out["first"] == out["second"] == "x264"
    line = ["vantrel_video.pipeline", "WARNING",
            "[H264] no H.264 encoder available; pipeline construction will fail"]
    assert out["records"] == [line, line]
