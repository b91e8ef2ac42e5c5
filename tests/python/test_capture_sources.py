"""Camera and screen capture on a system without the Media Foundation and Direct3D 11 elements:
the camera is a device of GStreamer's device monitor, the screen an X11 screen (ximagesrc)."""
import os
import shutil
import subprocess

import pytest

import vantrel_video as vv

SYSTEM_PYTHON = "/usr/bin/python3"  # has GStreamer's Python bindings (python3-gi)
COUNT_CAMERAS = """
import gi
gi.require_version('Gst', '1.0')
from gi.repository import Gst
Gst.init(None)
monitor = Gst.DeviceMonitor.new()
monitor.add_filter('Video/Source', None)
print(len(monitor.get_devices()))
"""


def factory_exists(name):
    return subprocess.run(["gst-inspect-1.0", name], capture_output=True).returncode == 0


def video_capture_device_count():
    out = subprocess.run([SYSTEM_PYTHON, "-c", COUNT_CAMERAS], capture_output=True, text=True,
                         check=True, timeout=30)
    return int(out.stdout.strip())


needs_x11_capture = pytest.mark.skipif(
    factory_exists("d3d11screencapturesrc") or not os.environ.get("DISPLAY"),
    reason="X11 screen capture needs no Direct3D 11 capture and a DISPLAY")
needs_device_monitor = pytest.mark.skipif(
    factory_exists("mfvideosrc"), reason="mfvideosrc exists here")


@pytest.fixture
def root_colour():
    """Paints the root window of the display a solid colour; restores the default after."""
    xsetroot = shutil.which("xsetroot")
    assert xsetroot, "xsetroot (x11-xserver-utils) is needed to draw on the test display"

    def paint(colour):
        subprocess.run([xsetroot, "-solid", colour], check=True, timeout=10)

    yield paint
    subprocess.run([xsetroot, "-def"], check=False, timeout=10)


def share_of_pixels(frame, rgb, tolerance=8):
    data = frame.data
    n = frame.width * frame.height
    step = max(1, n // 5000)  # a few thousand pixels spread over the whole frame
    hits = total = 0
    for i in range(0, n, step):
        px = data[3 * i: 3 * i + 3]
        total += 1
        hits += all(abs(a - b) <= tolerance for a, b in zip(px, rgb))
    return hits / total


@needs_x11_capture
@pytest.mark.parametrize("colour, rgb", [("#ff0000", (255, 0, 0)), ("#00c0ff", (0, 192, 255))])
def test_screen_capture_shows_what_is_on_screen(root_colour, colour, rgb):
    root_colour(colour)
    with vv.Stream(vv.Src.display(0), vv.Sink.app("RGB")) as s:
        frame = None
        for _ in range(50):
            frame = s.recv_frame(timeout_ms=200)
            if frame is not None and share_of_pixels(frame, rgb) > 0.99:
                break
        assert frame is not None, "no frame captured"
        out = subprocess.run(["xrandr", "--screen", "0", "--current"], capture_output=True,
                             text=True, timeout=10).stdout
        assert f"current {frame.width} x {frame.height}," in out  # the whole screen
        assert frame.timestamp_ns > 0
        # The pointer may cover a few pixels; everything else is the root colour.
        assert share_of_pixels(frame, rgb) > 0.99


@needs_x11_capture
def test_screen_capture_of_a_missing_screen_is_a_build_error():
    display = os.environ["DISPLAY"]
    with pytest.raises(RuntimeError) as e:
        vv.Stream(vv.Src.display(7), vv.Sink.fake()).open()
    assert str(e.value).startswith(
        f"pipeline build failed: Cannot capture screen 7 of X display '{display}': ")


@pytest.mark.skipif(factory_exists("d3d11screencapturesrc"),
                    reason="d3d11screencapturesrc exists here")
@pytest.mark.parametrize("display, text", [
    (None, "No X display for screen capture (DISPLAY is not set)"),
    (":4321", "Cannot capture screen 0 of X display ':4321': "),
])
def test_screen_capture_without_a_display_is_a_build_error(monkeypatch, display, text):
    if display is None:
        monkeypatch.delenv("DISPLAY", raising=False)
    else:
        monkeypatch.setenv("DISPLAY", display)
    with pytest.raises(RuntimeError) as e:
        vv.Stream(vv.Src.display(), vv.Sink.fake()).open()
    assert str(e.value).startswith("pipeline build failed: " + text)


@needs_device_monitor
@pytest.mark.parametrize("past_last", [0, 3])
def test_camera_past_the_last_device_names_index_and_count(past_last):
    count = video_capture_device_count()
    index = count + past_last
    with pytest.raises(RuntimeError) as e:
        vv.Stream(vv.Src.camera(index, "640x480"), vv.Sink.fake()).open()
    plural = "" if count == 1 else "s"
    assert str(e.value) == (f"pipeline build failed: No video capture device at index {index} "
                            f"({count} video capture device{plural} found)")
