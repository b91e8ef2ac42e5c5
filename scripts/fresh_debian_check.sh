#!/usr/bin/env bash
# Proves the README's two commands on a fresh Debian root (e.g. made with
# `debootstrap --variant=minbase bookworm ROOT`): a fresh clone of the given branch runs
# `make demo` and then `make test` inside the root, as root, with a clean environment and only
# what `make deps` installs (plus make itself). Logs and times go to ROOT/root/fresh-check/.
# TARGETS (default "demo test") are the make targets run in turn; the exit code is non-zero when
# any of them failed. REV is a branch or commit of the repository (default: this checkout's HEAD).
#
#   scripts/fresh_debian_check.sh ROOT GIT_URL_OR_PATH [REV] [TARGETS]
set -euo pipefail
root=$(realpath "$1")
repo=$2
rev=${3:-$(git -C "$(dirname "$0")/.." rev-parse HEAD)}
targets=${4:-demo test}
[ -x "$root/bin/sh" ] || { echo "no Debian root at $root" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "run as root (chroot)" >&2; exit 2; }

mounted=()
bind() { # bind SRC DEST [ro]
  mkdir -p "$root$2"
  mountpoint -q "$root$2" && return
  mount --bind "$1" "$root$2"
  [ "${3:-}" = ro ] && mount -o remount,bind,ro "$root$2"
  mounted+=("$root$2")
}
cleanup() {
  for ((i=${#mounted[@]}-1; i>=0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
}
trap cleanup EXIT

# The root as a mount point of its own: tests that unshare the mount namespace make "/" private,
# which needs "/" to be a mount.
mountpoint -q "$root" || { mount --bind "$root" "$root"; mounted+=("$root"); }
mkdir -p "$root/proc" "$root/sys"
mountpoint -q "$root/proc" || { mount -t proc proc "$root/proc"; mounted+=("$root/proc"); }
mountpoint -q "$root/sys" || { mount -t sysfs sys "$root/sys"; mounted+=("$root/sys"); }
bind /dev /dev
bind /dev/pts /dev/pts
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

# This machine's package client settings (pip), and the local package folders they name.
for f in /etc/pip.conf /root/.config/pip/pip.conf; do
  [ -f "$f" ] && { mkdir -p "$root$(dirname "$f")"; cp "$f" "$root$f"; }
done
[ -d /etc/xdg/pip ] && { mkdir -p "$root/etc/xdg"; cp -r /etc/xdg/pip "$root/etc/xdg/"; }
for d in /opt/pypi /opt/pypi-more /opt/wheels; do [ -d "$d" ] && bind "$d" "$d" ro; done
# The machine's CA bundle, for pip, before and after Debian's ca-certificates package arrives.
cp /etc/ssl/certs/ca-certificates.crt "$root/root/host-ca.crt" 2>/dev/null || true

work=/root/vantrel
rm -rf "$root$work"
git clone -q "$repo" "$root$work"
git -C "$root$work" checkout -q "$rev"
out=$root/root/fresh-check
mkdir -p "$out"

run() { # run NAME COMMAND...
  local name=$1; shift
  local start=$SECONDS rc=0
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${pip_cert:+PIP_CERT=$pip_cert} \
    /bin/sh -c "cd $work && $*" >"$out/$name.log" 2>&1 || rc=$?
  local t=$((SECONDS - start))
  printf '%s: rc=%d time=%dm%02ds\n' "$name" "$rc" $((t / 60)) $((t % 60)) | tee -a "$out/summary"
  [ "$rc" -eq 0 ] || failed=1
  return 0
}
failed=0

: >"$out/summary"
pip_cert=""
[ -f "$root/root/host-ca.crt" ] && pip_cert=/root/host-ca.crt
grep -h PRETTY_NAME "$root/etc/os-release" | tee -a "$out/summary"
run make-install "apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q make"
for target in $targets; do run "$target" "make $target"; done
echo "python3: $(chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin sh -c 'command -v python3; python3 --version')" \
  | tee -a "$out/summary"
for target in $targets; do
  echo "--- make $target: last lines"
  tail -n 15 "$out/$target.log"
done | tee -a "$out/summary"
exit "$failed"
