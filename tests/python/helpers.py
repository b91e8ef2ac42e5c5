"""Shared helpers for the Python tests: bounded waits and graph-dump reading."""
import glob
import os
import re
import time


def wait_for(predicate, timeout=10.0, interval=0.02):
    """Polls predicate until it returns a truthy value or the time-out passes."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def read_dump(directory, state, kind="Test"):
    """The text of the newest graph dump "pipeline-{kind}-{state}" in directory."""
    files = sorted(glob.glob(os.path.join(directory, f"*pipeline-{kind}-{state}.dot")),
                   key=os.path.getmtime)
    assert files, f"no pipeline-{kind}-{state} dump in {directory}"
    with open(files[-1], encoding="utf-8") as f:
        return f.read()


def element_names(dot_text):
    """Names of the elements in a graph dump, from their node labels."""
    return set(re.findall(r'label="[A-Za-z0-9]+\\n([^\\"]+)\\n', dot_text)) | set(
        re.findall(r'label="[A-Za-z0-9]+\\n([^\\"]+)"', dot_text))
