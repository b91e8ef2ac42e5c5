"""asyncio scenarios with a WHIP endpoint, run inside a private network namespace (see
netns.py).

Usage: asyncio_scenarios.py <scenario> <json args>. Each scenario prints one JSON object. The
endpoint runs in a child process of its own ("endpoint"), so that its Python work never
competes with the event loop under test for the GIL.
"""
import asyncio
import contextlib
import json
import subprocess
import sys
import time

import vantrel_video as vv

from loop_ticker import Ticker


def scenario_endpoint(args):
    """Serves an aiortc WHIP endpoint until stdin closes; prints its URL first."""
    from aiortc_whip_endpoint import AiortcWhipEndpoint
    with AiortcWhipEndpoint(answer_delay=args.get("answer_delay", 0.0)) as ep:
        print(json.dumps({"url": ep.url()}), flush=True)
        sys.stdin.read()
        return {"sessions": len(ep.sessions), "frames": [s.frames for s in ep.sessions]}


@contextlib.contextmanager
def endpoint(answer_delay):
    child = subprocess.Popen([sys.executable, __file__, "endpoint",
                              json.dumps({"answer_delay": answer_delay})],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        url = json.loads(child.stdout.readline())["url"]
        report = {}
        yield url, report
        child.stdin.close()
        report.update(json.loads(child.stdout.readlines()[-1]))
    finally:
        if child.poll() is None:
            child.kill()
        child.wait(10)


async def open_slow_whip(args):
    """open_async against an endpoint that answers late, frames for a while, close_async; then
    an open_async cancelled while the endpoint has not answered yet."""
    out = {}
    with endpoint(args["answer_delay"]) as (url, report):
        s = vv.Stream(vv.Src.test(), vv.Sink.whip(url),
                      vv.StreamOptions(resolution="320x240"))
        async with Ticker() as opening:
            t0 = time.monotonic()
            await s.open_async()
            out["open_seconds"] = time.monotonic() - t0
        await asyncio.sleep(1.0)
        async with Ticker() as closing:
            await s.close_async()
        out["ticks"] = {"opening": [opening.worst, opening.worst_wall, opening.ticks],
                        "closing": [closing.worst, closing.worst_wall, closing.ticks]}

        cancelled = vv.Stream(vv.Src.test(), vv.Sink.whip(url),
                              vv.StreamOptions(resolution="320x240"))
        task = asyncio.create_task(cancelled.open_async())
        await asyncio.sleep(1.0)
        t0 = time.monotonic()
        task.cancel()
        try:
            await task
            out["cancel"] = "opened"
        except asyncio.CancelledError:
            out["cancel"] = "cancelled"
        out["cancel_seconds"] = time.monotonic() - t0
        out["stats_after_cancel"] = cancelled.stats()
        # The late answer must find no one: nothing is published afterwards.
        await asyncio.sleep(args["answer_delay"] + 1.0)
    out["endpoint"] = report
    return out


def scenario_open_slow_whip(args):
    return asyncio.run(asyncio.wait_for(open_slow_whip(args), 90))


if __name__ == "__main__":
    result = globals()["scenario_" + sys.argv[1]](json.loads(sys.argv[2]))
    sys.stdout.flush()
    print(json.dumps(result), flush=True)
