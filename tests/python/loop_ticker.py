"""A 100 Hz ticker coroutine that tells how long the event loop was held up."""
import asyncio
import contextlib
import threading


def runqueue_wait_s():
    """Seconds this thread has waited for a CPU while runnable (0 where the kernel does not
    say): time other threads and processes took, not time the event loop was held up."""
    try:
        with open(f"/proc/self/task/{threading.get_native_id()}/schedstat") as f:
            return int(f.read().split()[1]) / 1e9
    except (OSError, IndexError, ValueError):
        return 0.0


class Ticker:
    """A 100 Hz ticker on the running loop. `worst` is the longest run of ticks it missed in a
    row on the loop's own clock, which stands still while other threads and processes keep the
    loop thread from a CPU (test machines are shared); `worst_wall` counts that time too."""
    PERIOD = 0.01

    def __init__(self):
        self.worst = 0
        self.worst_wall = 0
        self.ticks = 0

    def _start(self):
        self._loop = asyncio.get_running_loop()
        self._t0, self._waited0 = self._loop.time(), runqueue_wait_s()
        self._last = self._last_wall = 0

    def _tick(self):
        """Counts the ticks missed since the last one; the wall-clock slot now."""
        wall = self._loop.time() - self._t0
        slot = int((wall - (runqueue_wait_s() - self._waited0)) / self.PERIOD)
        wall_slot = int(wall / self.PERIOD)
        self.worst = max(self.worst, slot - self._last - 1)
        self.worst_wall = max(self.worst_wall, wall_slot - self._last_wall - 1)
        self._last, self._last_wall = slot, wall_slot
        return wall_slot

    async def _run(self):
        while True:
            slot = self._tick()
            self.ticks += 1
            await asyncio.sleep(self._t0 + (slot + 1) * self.PERIOD - self._loop.time())

    async def __aenter__(self):
        self._start()
        self._task = asyncio.create_task(self._run())
        await asyncio.sleep(0)
        return self

    async def __aexit__(self, *exc):
        # The time since the last tick counts too: a loop held up to the end never ticked again.
        self._tick()
        self._task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await self._task
