#!/usr/bin/env bash
# Builds the module and runs the Python suite in a fresh minimal root of another Debian release
# (default: trixie, Debian 13), made here with debootstrap and removed afterwards, so that CI
# covers both supported GStreamer versions. Needs root. The root's logs are copied to
# build/debian-SUITE/ before it goes.
#
#   scripts/debian_release_suite.sh [SUITE] [TARGETS]
set -euo pipefail
cd "$(dirname "$0")/.."
suite=${1:-trixie}
targets=${2:-test-python}
[ "$(id -u)" -eq 0 ] || { echo "run as root (debootstrap, chroot)" >&2; exit 2; }

if ! command -v debootstrap >/dev/null; then
  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap
fi

base=$(mktemp -d /var/tmp/vv-debian-"$suite".XXXXXX)
logs=build/debian-$suite
cleanup() {
  # The check unmounts what it mounted; anything still mounted here is left alone, never deleted.
  if ! grep -q " $base/" /proc/mounts; then rm -rf "$base"; fi
}
trap cleanup EXIT

start=$SECONDS
debootstrap --variant=minbase "$suite" "$base/root" \
  >"$base/debootstrap.log" 2>&1 || { tail -n 20 "$base/debootstrap.log" >&2; exit 1; }
echo "debootstrap $suite: $((SECONDS - start)) s"
rc=0
bash scripts/fresh_debian_check.sh "$base/root" "$PWD" "$(git rev-parse HEAD)" "$targets" || rc=$?
rm -rf "$logs" && mkdir -p "$logs" && cp -r "$base/root/root/fresh-check/." "$logs/" || true
echo "Debian $suite: rc=$rc, $((SECONDS - start)) s in all; logs in $logs"
exit "$rc"
