"""An RTSP server for tests: serves one launch description at rtsp://127.0.0.1:{port}/test until
terminated. Runs under the system python3 with GstRtspServer through PyGObject.

Usage: rtsp_server.py PORT LAUNCH [--reports-on-pipeline-clock]

--reports-on-pipeline-clock: the sender reports carry the server's pipeline clock (the system's
monotonic clock) instead of NTP wall-clock time, so times derived from them stand out from the
wall clock.
"""
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def report_pipeline_clock(media):
    pipeline = media.get_element().get_parent()

    def added(_bin, element):
        factory = element.get_factory()
        if factory is not None and factory.get_name() == "rtpbin":
            element.set_property("ntp-time-source", "clock-time")

    pipeline.connect("element-added", added)


def main():
    port, launch = sys.argv[1], sys.argv[2]
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(port)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch)
    factory.set_shared(True)
    if "--reports-on-pipeline-clock" in sys.argv[3:]:
        factory.connect("media-configure", lambda _f, media: report_pipeline_clock(media))
    server.get_mount_points().add_factory("/test", factory)
    server.attach(None)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
