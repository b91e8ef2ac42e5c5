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
from helpers import Peer  # noqa: E402
import netns  # noqa: E402

# Loggers and their levels are cached on each target's first record: enable everything before
# any stream runs so that tests can look at every record.
logging.getLogger("vantrel_video").setLevel(logging.DEBUG)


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
    logger = logging.getLogger("vantrel_video")
    logger.addHandler(handler)
    yield captured
    logger.removeHandler(handler)


@pytest.fixture
def test_stream():
    """An open test-pattern stream into a discarding sink, closed afterwards."""
    s = vv.Stream(vv.Src.test(), vv.Sink.fake())
    s.open()
    yield s
    s.close()


@pytest.fixture
def encoder_env(monkeypatch):
    """Sets VANTREL_H264_ENCODER for the test (None unsets it)."""
    def set_value(value):
        if value is None:
            monkeypatch.delenv("VANTREL_H264_ENCODER", raising=False)
        else:
            monkeypatch.setenv("VANTREL_H264_ENCODER", value)
    return set_value


@pytest.fixture
def peers():
    """Starts peer processes (argv lists); each is stopped when the test ends."""
    started = []

    def start(argv):
        p = Peer(argv)
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()


@pytest.fixture
def private_namespace():
    """Skips the test where no private network namespace can be made (see netns.py)."""
    reason = netns.unavailable_reason()
    if reason:
        pytest.skip(reason)
