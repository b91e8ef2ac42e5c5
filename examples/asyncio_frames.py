"""Frames into an asyncio program: a test pattern flows into Python through `async for`, and a
small HTTP endpoint (aiohttp) answers GET /frame with the newest frame's size and capture time
while frames keep coming. Nothing blocks the event loop: opening, waiting for frames and closing
all run off it.

Usage: asyncio_frames.py [SECONDS] [PORT]
  SECONDS  how long to serve before asking the endpoint once and stopping (default 5; 0: until
           Ctrl+C)
  PORT     the HTTP port on 127.0.0.1 (default: a free one)
"""
import asyncio
import sys

from aiohttp import ClientSession, web

import vantrel_video as vv


async def main(seconds, port):
    newest = {"frames": 0}

    async def frame(_request):
        if not newest["frames"]:
            return web.json_response({"error": "no frame yet"}, status=503)
        return web.json_response(newest)

    app = web.Application()
    app.router.add_get("/frame", frame)
    runner = web.AppRunner(app)
    await runner.setup()
    await web.TCPSite(runner, "127.0.0.1", port).start()
    url = f"http://127.0.0.1:{runner.addresses[0][1]}/frame"
    print(f"serving {url}", flush=True)

    async def receive(stream):
        # Ends by itself when the stream is closed.
        async for f in stream.frames():
            newest.update(width=f.width, height=f.height, format=f.format,
                          timestamp_ns=f.timestamp_ns, frames=newest["frames"] + 1)

    options = vv.StreamOptions(resolution="640x360", overlay=True)
    try:
        async with vv.Stream(vv.Src.test(), vv.Sink.app(), options) as stream:
            receiver = asyncio.create_task(receive(stream))
            await asyncio.sleep(seconds) if seconds > 0 else await asyncio.Event().wait()
            async with ClientSession() as client, client.get(url) as reply:
                print(f"GET /frame -> {reply.status} {await reply.text()}")
        await receiver
    finally:
        await runner.cleanup()


if __name__ == "__main__":
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    try:
        asyncio.run(main(seconds, port))
    except KeyboardInterrupt:
        pass  # asyncio.run cancelled main: the stream is closed
