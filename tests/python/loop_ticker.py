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

    async def _run(self):
        loop = asyncio.get_running_loop()
        start, waited0 = loop.time(), runqueue_wait_s()
        last = last_wall = 0
        while True:
            wall = loop.time() - start
            slot = int((wall - (runqueue_wait_s() - waited0)) / self.PERIOD)
            self.worst = max(self.worst, slot - last - 1)
            self.worst_wall = max(self.worst_wall, int(wall / self.PERIOD) - last_wall - 1)
            last, last_wall = slot, int(wall / self.PERIOD)
            self.ticks += 1
            await asyncio.sleep(start + (int(wall / self.PERIOD) + 1) * self.PERIOD - loop.time())

    async def __aenter__(self):
        self._task = asyncio.create_task(self._run())
        await asyncio.sleep(0)
        return self

    async def __aexit__(self, *exc):
        self._task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await self._task
