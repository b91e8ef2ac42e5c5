"""Looks inside a running stream: prints its statistics once a second and writes its pipeline
as a Graphviz graph (rendered to SVG when Graphviz's `dot` is installed).

    python examples/stats_and_graph.py [seconds] [out-prefix]
"""
import json
import shutil
import subprocess
import sys
import time

import vantrel_video as vv


def main(seconds=3.0, prefix="stream_graph"):
    sinks = [vv.Sink.app(), vv.Sink.fake(), vv.Sink.file("/dev/full")]  # the last one fails
    options = vv.StreamOptions(reconnect=vv.ReconnectOptions(retry_delay_s=0.5, max_retries=2))
    with vv.Stream(vv.Src.test(), sinks, options) as stream:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            stream.recv_frame(timeout_ms=1000)
            print(json.dumps(stream.stats(), sort_keys=True))
        dot = stream.graph()
    with open(prefix + ".dot", "w", encoding="utf-8") as f:
        f.write(dot)
    print("graph written to", prefix + ".dot")
    if shutil.which("dot"):
        subprocess.run(["dot", "-Tsvg", prefix + ".dot", "-o", prefix + ".svg"], check=True)
        print("rendered to", prefix + ".svg")
    return 0


if __name__ == "__main__":
    args = sys.argv[1:]
    sys.exit(main(float(args[0]) if args else 3.0, *(args[1:2])))
