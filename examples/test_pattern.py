"""Streams a test pattern for a few seconds with logging on: the startup summary, the
first-buffer line and the lifecycle, then closes cleanly."""
import logging
import sys
import time

import vantrel_video as vv

logging.basicConfig(level=logging.INFO, format="%(asctime)s %(name)s %(levelname)s %(message)s")
log = logging.getLogger("demo")


def main(seconds=3.0):
    log.info("H.264 encoder on this machine: %s", vv.h264_encoder())
    stream = vv.Stream(vv.Src.test(), vv.Sink.fake(), vv.StreamOptions(bitrate=2000))
    start = time.monotonic()
    stream.open()
    log.info("opened in %.1f ms; streaming for %.0f s", (time.monotonic() - start) * 1e3, seconds)
    stream.run(seconds)  # returns at the deadline and leaves the stream closed
    log.info("closed after %.2f s", time.monotonic() - start)
    return 0


if __name__ == "__main__":
    sys.exit(main())
