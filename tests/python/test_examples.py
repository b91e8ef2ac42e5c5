"""Every example runs as written, for about a second, and does its job."""
import os
import subprocess
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


def run_example(tmp_path, name, *args, timeout=60):
    env = dict(os.environ)
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, name), *args], cwd=tmp_path,
                          env=env, capture_output=True, text=True, timeout=timeout)


# (script, arguments, what its output must show)
CASES = [
    ("record_test_pattern.py", ["clip.mp4", "1"], "codec_name=h264"),
    ("numpy_to_rtp.py", ["1.5"], "shape (240, 320, 3)"),
    ("stats_and_graph.py", ["1.5", "graph"], '"state": "'),
    ("test_pattern.py", [], ""),
    ("asyncio_frames.py", ["1.5"], 'GET /frame -> 200 {"frames": '),
]


@pytest.mark.parametrize("script,args,shows", CASES, ids=[c[0] for c in CASES])
def test_example_runs(tmp_path, script, args, shows):
    done = run_example(tmp_path, script, *args)
    assert done.returncode == 0, done.stdout + done.stderr
    assert shows in done.stdout
    if script == "stats_and_graph.py":
        assert (tmp_path / "graph.dot").read_text().startswith("digraph")


@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs a display (Xvfb)")
def test_rtp_to_window_example_shows_processed_frames(tmp_path):
    done = run_example(tmp_path, "rtp_to_window.py", "3")
    assert done.returncode == 0, done.stdout + done.stderr
    shown = int(done.stdout.split("showed ")[1].split()[0])
    assert shown >= 5  # the first key frame takes a moment; then every frame is shown


def test_rtsp_to_whip_example_publishes_and_records(tmp_path):
    import netns
    reason = netns.unavailable_reason()
    if reason:
        pytest.skip(reason)
    if subprocess.run(["/usr/bin/python3", "-c", "import gi; gi.require_version("
                       "'GstRtspServer', '1.0')"], capture_output=True).returncode != 0:
        pytest.skip("Debian's python3 with GstRtspServer is not available")
    script = os.path.join(EXAMPLES, "rtsp_to_whip.py")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [netns.PEERS, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run(["unshare", "-n", "sh", "-c", netns.PROLOGUE + 'exec "$0" "$@"',
                           sys.executable, script, "4"], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=90)
    assert done.returncode == 0, done.stdout + done.stderr
    decoded = int(done.stdout.split("the local receiver decoded ")[1].split()[0])
    assert decoded > 30
    assert "WHIP: target " in done.stdout
    assert (tmp_path / "camera.mp4").stat().st_size > 10000


def test_whep_to_numpy_example_receives_the_local_endpoints_picture(tmp_path):
    import netns
    reason = netns.unavailable_reason()
    if reason:
        pytest.skip(reason)
    script = os.path.join(EXAMPLES, "whep_to_numpy.py")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [netns.PEERS, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run(["unshare", "-n", "sh", "-c", netns.PROLOGUE + 'exec "$0" "$@"',
                           sys.executable, script, "2"], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=90)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "first frame: shape (240, 320, 3)" in done.stdout
    assert int(done.stdout.split("received ")[1].split()[0]) > 10

