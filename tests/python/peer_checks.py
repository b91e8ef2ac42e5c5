"""Shared by the tests that use real receivers (Janus, Chromium): the namespace precondition and
the check that no peer process of this run is left behind."""
import shutil
import sys

import pytest

import netns

sys.path.insert(0, netns.PEERS)
import peer_process  # noqa: E402

peer_process.run_tag()  # inherited by every scenario process, and so by every peer


def require(*programs):
    """Skips the test unless a namespace can be made here and every program is installed."""
    reason = netns.unavailable_reason()
    if reason:
        pytest.skip(reason)
    for p in programs:
        if not shutil.which(p):
            pytest.skip(f"{p} is not installed (make deps installs it where this Debian release "
                        "packages it)")


def assert_no_leftover_peers():
    left = peer_process.wait_gone(timeout=10)
    assert not left, f"peer processes left behind: {left}"
