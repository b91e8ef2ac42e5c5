#!/usr/bin/env bash
# Runs a command with a virtual X display when none is set, so window sinks can really run.
set -euo pipefail
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null 2>&1; then
  # A number is free when neither its socket file nor its lock exists here and no server holds
  # its abstract socket, which chroots and containers sharing this network namespace also see.
  for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    grep -q "@/tmp/.X11-unix/X$n\$" /proc/net/unix 2>/dev/null && continue
    disp=":$n"; break
  done
  Xvfb "$disp" -screen 0 1280x720x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
  for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X${disp#:}" ] && break; sleep 0.1; done
  export DISPLAY="$disp"
fi
"$@"
