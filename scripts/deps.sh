#!/usr/bin/env bash
# Installs everything the build, the tests' peers, the demo and the benchmarks need.
# Idempotent: packages already present are skipped, the virtual environment is reused.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(
  build-essential pkg-config ninja-build
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
  gstreamer1.0-x gstreamer1.0-nice gstreamer1.0-rtsp
  libcurl4-openssl-dev libgtest-dev googletest
  ffmpeg xvfb xauth x11-xserver-utils
  nftables iproute2
  python3-gi python3-gst-1.0 gir1.2-gstreamer-1.0 gir1.2-gst-plugins-base-1.0
  gir1.2-gst-rtsp-server-1.0
  janus chromium   # real WebRTC receivers for the WHIP tests: an SFU and a browser
)

# The virtual environment is made from the python3 on PATH. Debian's own interpreter (or none at
# all) needs Debian's venv module and the headers to build the extension; another interpreter
# (pyenv, a source build) brings its own.
py3=$(command -v python3 || true)
if [ -z "$py3" ] || dpkg-query -S "$(readlink -f "$py3")" >/dev/null 2>&1; then
  apt_packages+=(python3 python3-venv python3-dev)
fi

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The project's own virtual environment, from the python3 on PATH.
if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
stamp=.venv/.deps-stamp
if [ ! -f "$stamp" ] || [ requirements-dev.txt -nt "$stamp" ]; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  touch "$stamp"
fi
