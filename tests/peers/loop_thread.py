"""What the asynchronous peer fixtures share: an asyncio loop of their own in a daemon thread,
called into from the test's thread, and an aiohttp application served on a host and port."""
import asyncio
import threading

from aiohttp import web


class LoopThread:
    """An asyncio loop running in a daemon thread until stop()."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self.loop.run_forever, daemon=True)

    def start(self):
        self._thread.start()

    def call(self, coro, timeout=20):
        """Runs a coroutine on the loop and returns its result."""
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def stop(self, last=None, timeout=10):
        """Runs the coroutine `last` (best effort: the peer's process goes next anyway), then
        stops the loop and waits for its thread."""
        if not self._thread.is_alive():
            if last is not None:
                last.close()  # never started: nothing to run it on
            return
        if last is not None:
            try:
                self.call(last, timeout=timeout)
            except Exception:  # noqa: BLE001 - best effort at the end of a test
                pass
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(10)


async def serve(app, host, port):
    """Serves `app` on host:port (0: any free port); returns its runner and the port."""
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, host, port)
    await site.start()
    return runner, site._server.sockets[0].getsockname()[1]
