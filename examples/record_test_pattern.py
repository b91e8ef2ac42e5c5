"""Records a test pattern with its time overlay to a QuickTime file, then reads the file back
with ffprobe (when it is installed).

    python examples/record_test_pattern.py [out.mp4] [seconds]
"""
import shutil
import subprocess
import sys

import vantrel_video as vv


def main(location="test_pattern.mp4", seconds=3.0):
    options = vv.StreamOptions(overlay=True, resolution="640x360", fps=30, bitrate=1500)
    stream = vv.Stream(vv.Src.test(), vv.Sink.file(location), options)
    stream.open()
    stream.run(seconds)  # closes at the deadline: end of stream first, so the file is complete
    if shutil.which("ffprobe"):
        info = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                               "stream=codec_name,width,height:format=duration", "-of",
                               "default=noprint_wrappers=1", location],
                              capture_output=True, text=True, check=False)
        print(info.stdout.strip())
    print("wrote", location)
    return 0


if __name__ == "__main__":
    sys.exit(main(*(sys.argv[1:2] or ["test_pattern.mp4"]),
                  *(float(a) for a in sys.argv[2:3])))
