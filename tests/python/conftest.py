"""Fixtures shared by the Python tests."""
import glob
import logging
import os
import tempfile

import pytest

# GStreamer reads the dump directory once, when it initialises: set it before any test runs.
_DUMPS = tempfile.mkdtemp(prefix="vv-dumps-")
os.environ["GST_DEBUG_DUMP_DOT_DIR"] = _DUMPS

import vantrel_video as vv  # noqa: E402


@pytest.fixture
def dump_dir():
    """The graph-dump directory, emptied for this test."""
    for f in glob.glob(os.path.join(_DUMPS, "*.dot")):
        os.remove(f)
    return _DUMPS


@pytest.fixture
def records():
    """Every record of the module's loggers, captured at debug level."""
    captured = []

    class Collect(logging.Handler):
        def emit(self, record):
            captured.append(record)

    handler = Collect(level=logging.DEBUG)
    root = logging.getLogger("vantrel_video")
    old_level = root.level
    root.setLevel(logging.DEBUG)
    root.addHandler(handler)
    yield captured
    root.removeHandler(handler)
    root.setLevel(old_level)


@pytest.fixture
def test_stream():
    """An open test-pattern stream into a discarding sink, closed afterwards."""
    s = vv.Stream(vv.Src.test(), vv.Sink.fake())
    s.open()
    yield s
    s.close()
