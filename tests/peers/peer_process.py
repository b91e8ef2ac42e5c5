"""Peer processes (Janus, Chromium) that never outlive the test that started them.

Each peer runs in its own process group, dies with the Python process that started it
(PR_SET_PDEATHSIG) and carries VV_PEER_RUN in its environment, so that a check at the end of a
test module finds any peer that was left behind by this run and by no other.
"""
import ctypes
import os
import signal
import subprocess
import time
import uuid

RUN_TAG = "VV_PEER_RUN"
_PR_SET_PDEATHSIG = 1


def run_tag():
    """This test run's tag, made once and inherited by every child process."""
    tag = os.environ.get(RUN_TAG)
    if not tag:
        tag = uuid.uuid4().hex
        os.environ[RUN_TAG] = tag
    return tag


def _die_with_parent():
    # Runs in the child between fork and exec: a SIGKILL of the starting process (a test
    # time-out) takes the peer down too.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class PeerProcess:
    """A peer process in its own process group; stop() kills the whole group and reaps it.

    Start it from a thread that lives as long as the peer should: the parent-death signal
    follows the starting thread, not the process.
    """

    def __init__(self, argv, log_path, env=None):
        run_tag()
        # A peer is nobody's code under test: the sanitizer runtimes preloaded into the test
        # process (make sanitize) must not reach it; Chromium does not even start with them.
        env = dict(os.environ if env is None else env)
        for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            env.pop(name, None)
        self.log_path = log_path
        self._log = open(log_path, "wb")
        self.proc = subprocess.Popen(argv, stdout=self._log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=env, start_new_session=True,
                                     preexec_fn=_die_with_parent)

    def alive(self):
        return self.proc.poll() is None

    def log_tail(self, chars=4000):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")[-chars:]
        except OSError:
            return ""

    def stop(self):
        """Kills the process group (the peer's helpers too) and reaps the leader."""
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        self._log.close()


def leftover_peers(tag=None):
    """(pid, command line) of live processes tagged with this run's tag (or `tag`)."""
    want = f"{RUN_TAG}={tag or run_tag()}".encode()
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if want not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
            with open(f"/proc/{pid}/stat", "rb") as f:
                if f.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                    continue
        except OSError:
            continue
        if cmd.startswith(("janus", "/usr/bin/janus", "/usr/lib/chromium/chromium",
                           "/usr/bin/turnserver")):
            found.append((int(pid), cmd))
    return found


def wait_gone(tag=None, timeout=10.0):
    """Leftover peers after waiting up to `timeout` for them to exit (empty when all gone)."""
    deadline = time.monotonic() + timeout
    while True:
        left = leftover_peers(tag)
        if not left or time.monotonic() >= deadline:
            return left
        time.sleep(0.1)
