#!/usr/bin/env bash
# Installs everything the build, the tests' peers, the demo and the benchmarks need; with
# --fuzz also clang and its runtimes (libFuzzer, the sanitizers) for `make fuzz`.
# Idempotent: packages already present are skipped, the virtual environment is reused.
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz=0
for arg in "$@"; do
  case "$arg" in
    --fuzz) fuzz=1 ;;
    *) echo "usage: $0 [--fuzz]" >&2; exit 2 ;;
  esac
done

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
  chromium         # a real WebRTC receiver for the WHIP tests: a browser
  coturn           # a TURN server for the WHIP tests' TURN-only network
)
# Installed where the release packages them (Debian 13 has no janus): their tests skip otherwise.
optional_packages=(
  janus            # a real WebRTC receiver for the WHIP tests: an SFU
)

# The virtual environment is made from the python3 on PATH. Debian's own interpreter (or none at
# all) needs Debian's venv module and the headers to build the extension; another interpreter
# (pyenv, a source build) brings its own.
py3=$(command -v python3 || true)
if [ -z "$py3" ] || dpkg-query -S "$(readlink -f "$py3")" >/dev/null 2>&1; then
  apt_packages+=(python3 python3-venv python3-dev)
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
export DEBIAN_FRONTEND=noninteractive
updated=0
apt_update() {
  [ "$updated" -eq 1 ] || $sudo_cmd apt-get update -q
  updated=1
}

# Debian's default clang and the runtime package of its major version: libclang-rt-N-dev
# where the release has one (Debian 12: libclang-rt-14-dev), else libclang-common-N-dev, which
# held the runtimes before they were split out. Asked of apt, never assumed.
if [ "$fuzz" -eq 1 ]; then
  apt_packages+=(clang)
  if installed clang; then
    clang_depends=$(dpkg-query -W -f='${Depends}' clang)
  else
    apt_update
    clang_depends=$(apt-cache show --no-all-versions clang | sed -n 's/^Depends: //p')
  fi
  clang_major=$(sed -n 's/^clang-\([0-9][0-9]*\).*/\1/p' <<<"$clang_depends" | head -n 1)
  if [ -z "$clang_major" ]; then
    echo "deps: cannot tell the major version of Debian's clang ($clang_depends)" >&2
    exit 1
  fi
  runtime="libclang-rt-$clang_major-dev"
  if ! installed "$runtime"; then
    apt_update
    apt-cache show --no-all-versions "$runtime" >/dev/null 2>&1 ||
      runtime="libclang-common-$clang_major-dev"
  fi
  apt_packages+=("$runtime")
fi

missing=()
for p in "${apt_packages[@]}"; do
  installed "$p" || missing+=("$p")
done
[ "${#missing[@]}" -eq 0 ] || apt_update
# An optional package is looked for in the package lists as they are (fresh when something was
# missing): a release without it costs no update at every run.
for p in "${optional_packages[@]}"; do
  installed "$p" && continue
  candidate=$(apt-cache policy "$p" 2>/dev/null | sed -n 's/^ *Candidate: //p')
  if [ -n "$candidate" ] && [ "$candidate" != "(none)" ]; then
    missing+=("$p")
  else
    echo "deps: $p is not packaged for this release; its tests will be skipped" >&2
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  apt_update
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
